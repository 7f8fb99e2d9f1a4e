// A self-signed certificate for 127.0.0.1 and localhost (P-256, valid from an hour ago for a day),
// made fresh on each call, for TLS servers in tests; clients trust cert_pem as their only root.
#pragma once

#include <string>

namespace tavren::testsupport {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};
TestCertificate MakeTestCertificate();

}  // namespace tavren::testsupport
