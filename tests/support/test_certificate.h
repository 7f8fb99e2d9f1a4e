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

// A certificate authority of its own for tests that check who issued a server's certificate.
struct TestAuthority {
  std::string cert_pem;
  std::string key_pem;
};
TestAuthority MakeTestAuthority();
// A server certificate issued by `ca` for the subjectAltName list given ("DNS:localhost,IP:127.0.0.1").
TestCertificate IssueTestCertificate(const TestAuthority& ca, const std::string& subjectAltNames);

}  // namespace tavren::testsupport
