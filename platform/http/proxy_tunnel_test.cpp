/*
 * Runs OpenProxyTunnel against a local server that plays the proxy with a canned answer. Each case
 * connects a socket, runs the coroutine to its end on a private io_context, then compares the
 * request bytes the server recorded and the TunnelAnswer the caller got. Answers that arrive whole
 * end in a status; those that are missing, cut short or over the head limit end in an error code.
 */
#include "platform/http/proxy_tunnel.h"

#include <gtest/gtest.h>

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/base/encoding.h"
#include "tests/support/raw_stream_server.h"

namespace tavren::http {
namespace {

namespace asio = boost::asio;
using testsupport::RawStreamServer;

// The CONNECT request as the proxy receives it, and what the caller learns from each kind of answer.
TEST(ProxyTunnel, AsksForTheTunnelAndReadsTheAnswer) {
  // The "credentials" row has a colon inside the password, so the encoded text must be exactly
  // user:p:w. In "head over the bound" the padding alone is 200 bytes against a limit of 64. Rows
  // that want an error expect status 0, since OpenProxyTunnel returns before it sets the status.
  struct Case {
    const char* name;
    std::string host;
    std::string user, password;
    std::string answer;  // what the proxy writes back before it closes
    uint32_t headLimit;
    std::string wantRequest;
    bool wantError;  // a write or read error (ec), not a refusal
    int wantStatus;
    bool wantOpened;
  } cases[] = {
      // clang-format off
      {"opened", "ctl.example", "", "", "HTTP/1.1 200 Connection established\r\n\r\n", 8192,
       "CONNECT ctl.example:443 HTTP/1.1\r\nHost: ctl.example:443\r\n\r\n", false, 200, true},
      {"credentials", "ctl.example", "user", "p:w", "HTTP/1.1 200 OK\r\n\r\n", 8192,
       "CONNECT ctl.example:443 HTTP/1.1\r\nHost: ctl.example:443\r\nProxy-Authorization: Basic " +
           base::Base64Encode(std::string("user:p:w")) + "\r\n\r\n",
       false, 200, true},
      {"IPv6 target in brackets", "2001:db8::1", "", "", "HTTP/1.1 200 OK\r\n\r\n", 8192,
       "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n", false, 200, true},
      {"refused", "ctl.example", "", "", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
       8192, "CONNECT ctl.example:443 HTTP/1.1\r\nHost: ctl.example:443\r\n\r\n", false, 407, false},
      {"closed without an answer", "ctl.example", "", "", "", 8192,
       "CONNECT ctl.example:443 HTTP/1.1\r\nHost: ctl.example:443\r\n\r\n", true, 0, false},
      {"answer cut in its head", "ctl.example", "", "", "HTTP/1.1 200 Conn", 8192,
       "CONNECT ctl.example:443 HTTP/1.1\r\nHost: ctl.example:443\r\n\r\n", true, 0, false},
      {"head over the bound", "ctl.example", "", "", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(200, 'a') + "\r\n\r\n",
       64, "CONNECT ctl.example:443 HTTP/1.1\r\nHost: ctl.example:443\r\n\r\n", true, 0, false},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The handler refers to tc, which outlives the server: proxyServer is local to one pass of the
    // loop.
    auto proxyServer = RawStreamServer::Tcp([&](RawStreamServer::Conn& c) { c.Write(tc.answer); });
    ProxyURL proxy;
    proxy.host = "127.0.0.1";
    proxy.port = proxyServer->Port();
    proxy.username = tc.user;
    proxy.password = tc.password;

    // Declared before the socket, so the socket is destroyed first; it must not outlive its
    // io_context.
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    boost::system::error_code ec;
    // A blocking connect is enough here, and it has to come first: OpenProxyTunnel expects a
    // connection already open to the proxy.
    sock.connect({asio::ip::make_address("127.0.0.1"), proxy.port}, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::optional<TunnelAnswer> got;
    // Nothing runs until io.run(). The coroutine takes sock, proxy and tc.host by reference, so
    // they must live until that call returns.
    asio::co_spawn(io, OpenProxyTunnel(sock, proxy, tc.host, 443, tc.headLimit),
                   [&](std::exception_ptr e, TunnelAnswer a) {
                     // An exception leaves got empty, which the assertion after the run reports.
                     if (!e) got = a;
                   });
    // Returns once the coroutine has finished, as the context has no other work.
    io.run();

    ASSERT_TRUE(got);
    ASSERT_EQ(proxyServer->Requests().size(), 1u);
    EXPECT_EQ(proxyServer->Requests()[0], tc.wantRequest);
    EXPECT_EQ(bool(got->ec), tc.wantError) << got->ec.message();
    EXPECT_EQ(got->status, tc.wantStatus);
    EXPECT_EQ(got->Opened(), tc.wantOpened);
    // Only the "refused" row gets here, hence the fixed 407 text.
    if (!tc.wantError && !tc.wantOpened) {
      Error refusal = got->Refusal(ErrorKind::kUnavailable);
      EXPECT_EQ(refusal.message(), "proxy refused connection: 407 Proxy Authentication Required");
      EXPECT_EQ(refusal.kind(), ErrorKind::kUnavailable);
    }
  }
}

}  // namespace
}  // namespace tavren::http
