/*
 * Serves HTTPS on one background thread: accept, handshake, read the request head, record it, let
 * the handler write raw bytes, then drop the socket. The constructor finishes the certificate and
 * listening setup before starting the thread, and the destructor raises the stop flag before
 * waking and joining it. The recorded head and server name are guarded by a mutex, while the
 * request count and stop flag are atomic.
 */
#include "tests/support/raw_https_server.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "tests/support/test_certificate.h"

namespace tavren::testsupport {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct RawHttpsServer::Impl {
  Handler handler;
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::string certPem;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> requests{0};
  std::thread thread;
  mutable std::mutex mu;
  std::string lastHead;
  std::string lastServerName;

  // A connection that fails the handshake or ends before its blank line is skipped without being
  // counted or recorded.
  void Serve() {
    while (!stopping) {
      tcp::socket sock(io);
      boost::system::error_code ec;
      acceptor.accept(sock, ec);
      // The flag is tested again after accept because the destructor's wake-up connection succeeds
      // too and must not be served.
      if (ec || stopping) return;
      asio::ssl::stream<tcp::socket> stream(std::move(sock), tls);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      asio::streambuf buf;
      asio::read_until(stream, buf, "\r\n\r\n", ec);
      if (ec) continue;
      // read_until may read past the blank line, so this can hold the start of a body; lastHead is
      // cut to end just after the blank line.
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      {
        std::lock_guard g(mu);
        lastHead = head.substr(0, head.find("\r\n\r\n") + 4);
        // Null when the client sent no name. The text belongs to the TLS session, so it is copied
        // while the stream is alive.
        const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        lastServerName = sni ? sni : "";
      }
      std::string target;
      // The target lies between the first two spaces: "GET /a?b=1 HTTP/1.1" gives "/a?b=1".
      // Without a second space it stays empty and the handler still runs.
      if (auto sp = head.find(' '); sp != std::string::npos) {
        auto sp2 = head.find(' ', sp + 1);
        if (sp2 != std::string::npos) target = head.substr(sp + 1, sp2 - sp - 1);
      }
      // Counted before the handler runs, so a test can see a request whose answer is still being
      // held.
      ++requests;
      // Refers to the local stream, so a handler must not keep this function after it returns.
      Write write = [&stream](std::string_view data) {
        boost::system::error_code wec;
        asio::write(stream, asio::buffer(data.data(), data.size()), wec);
        return !wec;
      };
      // An exception leaving the thread would terminate the process; here it only ends the
      // connection.
      try {
        handler(target, write);
      } catch (...) {
      }
      // Closes the TCP layer directly, so no TLS close_notify is sent. Errors are ignored, as the
      // client may have gone first.
      stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      stream.next_layer().close(ec);
    }
  }
};

RawHttpsServer::RawHttpsServer(Handler handler) : RawHttpsServer(std::move(handler), MakeTestCertificate()) {}

RawHttpsServer::RawHttpsServer(Handler handler, const TestCertificate& cert) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->certPem = cert.cert_pem;
  impl_->tls.use_certificate_chain(asio::buffer(cert.cert_pem));
  impl_->tls.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  // Port 0 lets the system pick a free port, which local_endpoint reports after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->thread = std::thread([this] { impl_->Serve(); });
}

RawHttpsServer::~RawHttpsServer() {
  impl_->stopping = true;
  // Wake the blocking accept with a connection of our own.
  boost::system::error_code ec;
  tcp::socket poke(impl_->io);
  poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  // Waits for a running handler to return, so a test holding a transfer must release it before
  // destroying the server.
  impl_->thread.join();
}

std::string RawHttpsServer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + path;
}
uint16_t RawHttpsServer::Port() const { return impl_->port; }
std::string RawHttpsServer::CertificatePem() const { return impl_->certPem; }
int RawHttpsServer::Requests() const { return impl_->requests; }
std::string RawHttpsServer::LastHead() const {
  std::lock_guard g(impl_->mu);
  return impl_->lastHead;
}
std::string RawHttpsServer::LastServerName() const {
  std::lock_guard g(impl_->mu);
  return impl_->lastServerName;
}

std::string RawHead(int status, int64_t length) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
  // A length of 0 is still written; only a negative one omits the header. It is not tied to the
  // bytes sent, so a test can announce 100 and send 10.
  if (length >= 0) h += "Content-Length: " + std::to_string(length) + "\r\n";
  return h + "\r\n";
}

}  // namespace tavren::testsupport
