// A scripted HTTPS server on 127.0.0.1 for tests that need the bytes of an answer under control: a
// body cut short, an answer without a length, a transfer held mid-way until the test lets it go.
// Connections are served one at a time on the server's thread; the handler writes the raw answer
// (status line, headers, body) and the connection closes when it returns (without a TLS close, like
// a dropped connection).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/test_certificate.h"

namespace tavren::testsupport {

class RawHttpsServer {
 public:
  // Writes raw bytes to the client; false once the client has gone.
  using Write = std::function<bool(std::string_view)>;
  // Called with the request target ("/path?query") for each request.
  using Handler = std::function<void(const std::string& target, const Write& write)>;

  explicit RawHttpsServer(Handler handler);
  // Serves with the given certificate (e.g. one issued by a test authority).
  RawHttpsServer(Handler handler, const TestCertificate& certificate);
  ~RawHttpsServer();
  RawHttpsServer(const RawHttpsServer&) = delete;
  RawHttpsServer& operator=(const RawHttpsServer&) = delete;

  // "https://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path) const;
  uint16_t Port() const;
  // The certificate in PEM, for the client's trust store.
  std::string CertificatePem() const;
  int Requests() const;
  // The head of the last request (up to its blank line) and the server name the client sent in its
  // TLS hello (empty when it sent none).
  std::string LastHead() const;
  std::string LastServerName() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// "HTTP/1.1 <status> X\r\n" with Content-Length (unless length < 0) and Connection: close.
std::string RawHead(int status, int64_t length);

}  // namespace tavren::testsupport
