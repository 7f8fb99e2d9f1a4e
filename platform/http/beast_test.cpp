/*
 * Runs the HTTP client against small servers on the loopback interface and compares both what the
 * caller gets and the bytes the server or proxy received. Plain TCP servers play back fixed
 * replies, whole or cut off, to cover framing, limits, time-outs, stops and proxies. The TLS tests
 * use certificates from an authority created for the run, which the client finds through
 * environment variables. Those variables and the proxy ones belong to the whole process, so the
 * fixtures clear or set them before the client is called.
 */
#include "platform/http/beast.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "platform/base/encoding.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/raw_https_server.h"
#include "tests/support/raw_stream_server.h"
#include "tests/support/test_certificate.h"

namespace tavren::http {
namespace {

using namespace std::chrono_literals;
using testsupport::RawStreamServer;
using ::testing::HasSubstr;

std::string Local(const RawStreamServer& s, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(s.Port()) + path;
}

// Serves `reply` verbatim to every request, then closes the connection.
std::unique_ptr<RawStreamServer> Replying(std::string reply) {
  // The handler owns a copy of the reply, since it runs after this function has returned. An empty
  // reply gives a connection closed without a byte.
  return RawStreamServer::Tcp([reply](RawStreamServer::Conn& c) { c.Write(reply); });
}

// Proxy variables of the environment would send these loopback requests elsewhere; the tests that
// want them set them.
class BeastTest : public ::testing::Test {
 protected:
  // Runs before each test, so it also removes the http_proxy and no_proxy that EnvironmentProxy
  // leaves set.
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
      ::unsetenv(v);
  }
};

// The received request is compared as a whole, so a changed header order, an extra header or a
// different length breaks the test.
TEST_F(BeastTest, PostSendsExactlyTheRequestAndReturnsTheAnswer) {
  auto server = Replying("HTTP/1.1 201 Created\r\nX-Answer: yes\r\nContent-Length: 5\r\n\r\nhello");
  Request req;
  req.method = "POST";
  req.url = Local(*server, "/base/api/client/token?x=1");
  req.headers = {{"Content-Type", "application/json"}, {"X-CSRF-Token", "abc"}};
  req.body = R"({"a":1})";
  req.timeout = 10s;
  auto r = BeastPerform(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "hello");
  // The server sent X-Answer; the lookup must ignore case.
  EXPECT_EQ(r->Header("x-answer"), "yes");
  EXPECT_EQ(r->statusLine, "HTTP/1.1 201 Created");
  EXPECT_EQ(r->contentLength, 5);
  const std::string port = std::to_string(server->Port());
  ASSERT_EQ(server->Requests().size(), 1u);
  // Host and Accept come first, then the caller's headers in their order. Content-Length is last
  // because it is computed once the others are in place; the body {"a":1} has 7 bytes.
  EXPECT_EQ(server->Requests()[0],
            "POST /base/api/client/token?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                "\r\nAccept: */*\r\nContent-Type: application/json\r\nX-CSRF-Token: abc\r\nContent-Length: 7\r\n\r\n"
                R"({"a":1})");
}

// What the caller gets for each way a server can frame, or fail to finish, its reply.
TEST_F(BeastTest, ReplyFraming) {
  // Twenty bytes serve the limit cases: allowed with maxBody 20, refused with 19 or 10. In the
  // chunked case the size line reads 14, which is 20 in hexadecimal.
  const std::string twenty(20, 'z');
  struct Case {
    const char* name;
    std::string method;
    std::string reply;
    // The limit is 1 << 20, or 1 MiB, where the case is not about it.
    size_t maxBody;
    int status;  // 0: an error containing `error`
    std::string body;
    std::string error;
  } cases[] = {
      // clang-format off
      {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 1 << 20, 200, "abc", ""},
      {"chunked", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       1 << 20, 200, "abcde", ""},
      {"until close", "GET", "HTTP/1.1 500 Oops\r\n\r\nabc", 1 << 20, 500, "abc", ""},
      {"HEAD with a length and no body", "HEAD", "HTTP/1.1 404 No\r\nContent-Length: 10\r\n\r\n", 1 << 20, 404, "",
       ""},
      {"redirect returned, not followed", "GET", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
       1 << 20, 302, "", ""},
      {"interim reply skipped", "GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", 1 << 20, 204,
       "", ""},
      {"body at the limit", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + twenty, 20, 200, twenty, ""},
      {"no reply", "GET", "", 1 << 20, 0, "", "EOF: the server closed the connection without a reply"},
      {"head cut short", "GET", "HTTP/1.1 200 OK\r\nContent-Len", 1 << 20, 0, "", "the reply was cut short"},
      {"head without its blank line", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", 1 << 20, 0, "",
       "the reply was cut short"},
      {"HEAD head cut short", "HEAD", "HTTP/1.1 200 OK\r\n", 1 << 20, 0, "", "the reply was cut short"},
      {"body shorter than its length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 1 << 20, 0, "",
       "the reply was cut short"},
      {"chunked body unfinished", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", 1 << 20,
       0, "", "the reply was cut short"},
      {"body over the limit by its length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + twenty, 19, 0,
       "", "reply body exceeds 19 bytes"},
      {"body over the limit until close", "GET", "HTTP/1.1 200 OK\r\n\r\n" + twenty, 10, 0, "",
       "reply body exceeds 10 bytes"},
      {"chunked body over the limit", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n" + twenty + "\r\n0\r\n\r\n", 10, 0, "",
       "reply body exceeds 10 bytes"},
      {"not HTTP", "GET", "SSH-2.0-OpenSSH\r\n\r\n", 1 << 20, 0, "", "malformed HTTP response"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Replying(c.reply);
    Request req;
    // The method is part of the framing: the same head with Content-Length 10 and no body is
    // complete for HEAD and cut short for GET.
    req.method = c.method;
    req.url = Local(*server, "/ping");
    req.timeout = 10s;
    req.maxBody = c.maxBody;
    auto r = BeastPerform(req);
    if (c.status == 0) {
      ASSERT_FALSE(r.ok()) << "status " << r->status << " body " << r->body;
      EXPECT_EQ(r.error().kind(), ErrorKind::kIO);
      EXPECT_THAT(r.error().message(), HasSubstr(c.error));
      // Derived from the expected text, so that ErrIncomplete is required in the cut-off cases and
      // forbidden in the others, such as a body over the limit or a reply that is not HTTP.
      const bool incomplete =
          c.error.find("EOF") != std::string::npos || c.error.find("cut short") != std::string::npos;
      EXPECT_EQ(r.error().Is(ErrIncomplete()), incomplete) << r.error().message();
      EXPECT_EQ(r.error().Is(ErrBodyTooLarge()), c.error.find("exceeds") != std::string::npos);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
      // The Location comes back as sent, still relative.
      if (c.status == 302) EXPECT_EQ(r->redirectURL, "/elsewhere");
    }
    EXPECT_EQ(server->Requests().size(), 1u);  // one request, whatever the answer
  }
}

TEST_F(BeastTest, RefusedConnectionAndBadInput) {
  int port = 0;
  {
    // The server gets a port and gives it up at the end of the block, which leaves a port number
    // where a connection should be refused.
    auto gone = Replying("");
    port = gone->Port();
  }
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/ping";
  req.timeout = 10s;
  auto r = BeastPerform(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kIO);
  // The message names the dialled address, here the target's own as no proxy is set.
  EXPECT_THAT(r.error().message(), HasSubstr("dial tcp 127.0.0.1:" + std::to_string(port) + ": "));

  // One fault for each request: a scheme the client does not speak, a space in the method, a line
  // break in a header value and a space in a header name. They are refused before any name is
  // looked up, so the host x need not exist.
  struct Bad {
    std::string method, url;
    Headers headers;
  } bads[] = {{"GET", "ftp://x/", {}},
              {"GE T", "http://x/", {}},
              {"GET", "http://x/", {{"X-A", "1\r\nX-B: 2"}}},
              {"GET", "http://x/", {{"X A", "1"}}}};
  for (const auto& bad : bads) {
    Request breq;
    breq.method = bad.method;
    breq.url = bad.url;
    breq.headers = bad.headers;
    auto b = BeastPerform(breq);
    ASSERT_FALSE(b.ok()) << bad.url;
    // kInvalid, not kIO, shows that the request's own checks refused it and not the network.
    EXPECT_EQ(b.error().kind(), ErrorKind::kInvalid) << b.error().message();
  }
}

TEST_F(BeastTest, IPv6Literal) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  // Port 0 lets the system choose; the URL below asks the acceptor for the number it got.
  asio::ip::tcp::endpoint ep(asio::ip::make_address("::1"), 0);
  // Opening and binding report through ec, so a machine without an IPv6 loopback skips the test
  // and does not fail it.
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  // Listening starts before the client runs, so its connection is queued even if the thread has
  // not reached accept yet.
  acceptor.listen();
  std::string head;
  // BeastPerform blocks this thread, so the server side needs one of its own. It works on the
  // locals by reference and must be joined before they go.
  std::thread serve([&] {
    asio::ip::tcp::socket s(io);
    acceptor.accept(s);
    asio::streambuf buf;
    asio::read_until(s, buf, "\r\n\r\n");
    // Copies what was read, which may go beyond the blank line, as read_until can take in more
    // than it was asked for.
    head.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    asio::write(s, asio::buffer(testsupport::RawReply(200, "six")));
  });
  Request req;
  req.url = "http://[::1]:" + std::to_string(acceptor.local_endpoint().port()) + "/ping";
  req.timeout = 10s;
  auto r = BeastPerform(req);
  // Joining comes before head is read, as the other thread writes it.
  serve.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "six");
  // The brackets belong in the Host header too, or the port could not be told from the address.
  EXPECT_THAT(head, HasSubstr("\r\nHost: [::1]:" + std::to_string(acceptor.local_endpoint().port()) + "\r\n"));
}

// A server that takes the request and never answers: the total time-out ends the wait. (The time-out
// is short so the test is quick; nothing here measures how fast it fires.)
TEST_F(BeastTest, SilentServerTimesOut) {
  // Atomic because the server's handler sets it while the test's thread waits inside BeastPerform.
  std::atomic<bool> got{false};
  auto server = RawStreamServer::Tcp([&](RawStreamServer::Conn& c) {
    got = true;
    c.WaitUntilClosed();
  });
  Request req;
  req.url = Local(*server, "/ping");
  req.timeout = 300ms;
  req.connectTimeout = 10s;  // the connection is up at once: only the total limit applies
  auto r = BeastPerform(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);
  // The 300 ms limit ends before the 10 s one, so it is the one named.
  EXPECT_EQ(r.error().message(), "request timed out after 300 ms");
  // Shows that the request had arrived, so the wait for the reply was cut off and not the
  // connection.
  EXPECT_TRUE(got);
}

// A TCP listener that never speaks TLS: the handshake belongs to the connection phase and its limit.
TEST_F(BeastTest, SilentHandshakeHitsTheConnectTimeout) {
  // TCP connects, but the client's first handshake message gets no answer. The connect limit must
  // therefore stay armed after the TCP connection is up.
  auto server = RawStreamServer::Tcp([](RawStreamServer::Conn& c) { c.WaitUntilClosed(); });
  Request req;
  req.method = "HEAD";
  req.url = "https://127.0.0.1:" + std::to_string(server->Port()) + "/";
  req.timeout = 30s;
  req.connectTimeout = 300ms;
  auto r = BeastPerform(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);
  // The 300 ms connect limit ends well before the total of 30 s, so the message speaks of the
  // connection, not the request.
  EXPECT_EQ(r.error().message(), "connection timed out after 300 ms");
}

TEST_F(BeastTest, StopAbortsTheRequest) {
  std::atomic<bool> got{false};
  auto server = RawStreamServer::Tcp([&](RawStreamServer::Conn& c) {
    got = true;
    c.WaitUntilClosed();
  });
  std::stop_source stop;
  Request req;
  req.url = Local(*server, "/ping");
  // Waits until the server has the request, so the stop meets a call in progress. The jthread is
  // declared after the flag and the stop source it uses, so it is joined before they are
  // destroyed.
  std::jthread stopper([&] {
    while (!got) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  auto r = BeastPerform(req, stop.get_token());  // no time-out: only the stop ends it
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kCanceled);
  EXPECT_EQ(r.error().message(), "context canceled");

  // Stopped before it starts: nothing is sent.
  auto before = BeastPerform(req, stop.get_token());
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().kind(), ErrorKind::kCanceled);
  // Still the one request of the first call: a stop source stays stopped, and the second call
  // returned without connecting.
  EXPECT_EQ(server->Requests().size(), 1u);
}

// An http target through a proxy: the proxy is asked for the absolute URL with its credentials, and
// the target's name is left to the proxy to resolve.
TEST_F(BeastTest, HttpThroughProxyAsksForTheAbsoluteURL) {
  // An ordinary replying server can act as the proxy, because an http request through a proxy is
  // sent to it directly, without a tunnel.
  auto proxy = Replying(testsupport::RawReply(200, "pong"));
  Request req;
  // Names under .invalid are reserved and do not resolve, so a good answer shows that the client
  // did not look the target up itself.
  req.url = "http://relay.invalid:8080/ping";
  req.proxy = "http://127.0.0.1:" + std::to_string(proxy->Port());
  req.proxyUser = "user";
  req.proxyPassword = "pw";
  req.timeout = 10s;
  auto r = BeastPerform(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "pong");
  ASSERT_EQ(proxy->Requests().size(), 1u);
  // The credentials appear as Basic with the Base64 form of user:pw, placed after Accept.
  EXPECT_EQ(proxy->Requests()[0],
            "GET http://relay.invalid:8080/ping HTTP/1.1\r\nHost: relay.invalid:8080\r\nAccept: "
            "*/*\r\nProxy-Authorization: Basic " +
                base::Base64Encode(std::string("user:pw")) + "\r\n\r\n");
}

TEST_F(BeastTest, ProxyThatRefusesTheTunnel) {
  auto proxy = Replying("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  Request req;
  req.url = "https://ctl.invalid/api";
  // Without a scheme in front, the value is still taken as a proxy address.
  req.proxy = "127.0.0.1:" + std::to_string(proxy->Port());
  req.timeout = 10s;
  auto r = BeastPerform(req);
  ASSERT_FALSE(r.ok());
  // The proxy's own status and reason must reach the caller, to tell a refusal from a broken
  // connection.
  EXPECT_THAT(r.error().message(), HasSubstr("proxy refused connection: 407 Proxy Authentication Required"));
  ASSERT_EQ(proxy->Requests().size(), 1u);
  // The URL has no port, so CONNECT carries https's default, 443. This is all the proxy gets:
  // after the refusal no TLS is started.
  EXPECT_EQ(proxy->Requests()[0], "CONNECT ctl.invalid:443 HTTP/1.1\r\nHost: ctl.invalid:443\r\n\r\n");
}

// No proxy given: the environment's rules decide (as for every HTTP client on the machine); an empty
// proxy is a direct connection whatever they say.
TEST_F(BeastTest, EnvironmentProxy) {
  auto proxy = Replying(testsupport::RawReply(200, "via proxy"));
  auto target = Replying(testsupport::RawReply(200, "direct"));
  ::setenv("http_proxy", ("127.0.0.1:" + std::to_string(proxy->Port())).c_str(), 1);
  struct Case {
    const char* name;
    // Unset and empty differ: nullopt follows the environment, an empty string goes direct.
    std::optional<std::string> proxy;
    std::string noProxy;
    std::string body;
  } cases[] = {
      // clang-format off
      {"environment", std::nullopt, "", "via proxy"},
      {"environment, exempted", std::nullopt, "localhost,127.0.0.0/8", "direct"},
      {"direct", std::string(), "", "direct"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The two servers answer with different bodies, so the body alone tells which route the
    // request took.
    SCOPED_TRACE(c.name);
    ::setenv("no_proxy", c.noProxy.c_str(), 1);
    Request req;
    req.url = Local(*target, "/ping");
    req.proxy = c.proxy;
    req.timeout = 10s;
    auto r = BeastPerform(req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, c.body);
  }
  // Counted over all three cases: only the first may go through the proxy.
  ASSERT_EQ(proxy->Requests().size(), 1u);
  // The proxy gets the full URL in the request line, where the target itself would get just the
  // path.
  EXPECT_THAT(proxy->Requests()[0], ::testing::StartsWith("GET " + Local(*target, "/ping") + " HTTP/1.1\r\n"));
}

// A reader of the body gets it piece by piece, however long, and can stop it.
TEST_F(BeastTest, BodyReader) {
  // 200 << 10 is 204800 bytes. At up to 16384 bytes a piece, the reader is called at least 13
  // times. The reply has no length, so it ends at the close.
  const std::string big(200 << 10, 'b');
  auto server = Replying("HTTP/1.1 200 OK\r\n\r\n" + big);
  Request req;
  req.url = Local(*server, "/ping");
  req.timeout = 10s;
  req.maxBody = 10;  // applies to kept bodies only
  std::string got;
  int status = 0;
  req.onBody = [&](const Head& h, std::string_view piece) {
    status = h.status;
    // Each piece is a view into the client's read buffer, which the next read overwrites, so it
    // has to be copied here.
    got.append(piece);
    return true;
  };
  auto r = BeastPerform(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got, big);
  // What goes to the reader is not kept in the response as well.
  EXPECT_TRUE(r->body.empty());

  // Returning false on the first piece ends the call with an error, although the server's reply
  // was complete.
  req.onBody = [](const Head&, std::string_view) { return false; };
  EXPECT_FALSE(BeastPerform(req).ok());
}

TEST_F(BeastTest, RefusesWhatItDoesNotDo) {
  // Each function changes one setting of an otherwise valid request. The last one differs from the
  // rest: limiting the protocols to https is allowed, but the http URL then falls outside them.
  std::vector<std::function<void(Request&)>> sets = {
      [](Request& r) { r.unixSocket = "/run/x.sock"; }, [](Request& r) { r.connectTo = "127.0.0.1:1"; },
      [](Request& r) { r.followRedirects = true; },     [](Request& r) { r.caFile = "/tmp/ca.pem"; },
      [](Request& r) { r.decodeContent = true; },       [](Request& r) { r.protocols = "https"; },
  };
  for (const auto& set : sets) {
    Request req;
    req.url = "http://127.0.0.1:1/";
    set(req);
    auto r = BeastPerform(req);
    ASSERT_FALSE(r.ok());
    // The check must come before the connection: trying port 1 would normally end in kIO.
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalid) << r.error().message();
  }
}

// TLS against servers whose certificates a test authority issued; the client trusts only that
// authority, through the default trust store's own override (SSL_CERT_FILE).
class BeastTlsTest : public BeastTest {
 protected:
  // Runs once for the suite. The new authority's certificate goes into a temporary file named by
  // SSL_CERT_FILE, and SSL_CERT_DIR points to a missing directory so that the system's own
  // certificates are not trusted as well.
  static void SetUpTestSuite() {
    ca_ = new testsupport::TestAuthority(testsupport::MakeTestAuthority());
    // An array, not a string literal, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/http-beast-ca-XXXXXX";
    // Only the new file's name is needed; the descriptor is closed and the content is written
    // through a stream.
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    caFile_ = path;
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // client reads it.
    std::ofstream(caFile_) << ca_->cert_pem;
    ::setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    ::unlink(caFile_.c_str());
    // The authority is made with new in SetUpTestSuite and shared by the suite's tests, so it is
    // freed here, after the last of them.
    delete ca_;
  }
  static testsupport::TestAuthority* ca_;
  static std::string caFile_;
};
testsupport::TestAuthority* BeastTlsTest::ca_ = nullptr;
std::string BeastTlsTest::caFile_;

TEST_F(BeastTlsTest, Verification) {
  // Its certificate is not in the trust file, so whatever it issues must be refused while
  // verification is on.
  const auto other = testsupport::MakeTestAuthority();
  struct Case {
    const char* name;
    testsupport::TestCertificate cert;
    std::string host;
    bool skipVerify;
    bool ok;
    // Empty where the host is an address, because server name indication carries names only.
    std::string sni;  // what the server saw
  } cases[] = {
      // clang-format off
      {"name in the certificate", IssueTestCertificate(*ca_, "DNS:localhost"), "localhost", false, true, "localhost"},
      {"address in the certificate", IssueTestCertificate(*ca_, "IP:127.0.0.1"), "127.0.0.1", false, true, ""},
      {"other name", IssueTestCertificate(*ca_, "DNS:other.test"), "localhost", false, false, "localhost"},
      {"address not in the certificate", IssueTestCertificate(*ca_, "DNS:localhost"), "127.0.0.1", false, false, ""},
      {"name only as an address", IssueTestCertificate(*ca_, "IP:127.0.0.1"), "localhost", false, false, "localhost"},
      {"other authority", IssueTestCertificate(other, "DNS:localhost"), "localhost", false, false, "localhost"},
      {"self-signed", testsupport::MakeTestCertificate(), "localhost", false, false, "localhost"},
      {"other authority, verification off", IssueTestCertificate(other, "DNS:other.test"), "localhost", true, true,
       "localhost"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RawHttpsServer server(
        [](const std::string&, const testsupport::RawHttpsServer::Write& w) { w(testsupport::RawHead(200, 2) + "ok"); },
        c.cert);
    Request req;
    // The server sends the body "ok" whatever the method; for HEAD the client stops after the
    // head, so only the status is checked.
    req.method = "HEAD";
    req.url = "https://" + c.host + ":" + std::to_string(server.Port()) + "/";
    req.timeout = 10s;
    req.verifyTLS = !c.skipVerify;
    auto r = BeastPerform(req);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(server.Requests(), 1);
      // The name is sent even with verification off, as a server may need it to choose its
      // certificate.
      EXPECT_EQ(server.LastServerName(), c.sni);
    } else {
      ASSERT_FALSE(r.ok());
      // The wrapped error and the start of the message are checked both, as a handshake that fails
      // for another reason must not pass for a refused certificate.
      EXPECT_TRUE(r.error().Is(ErrTLSVerify())) << r.error().message();
      EXPECT_THAT(r.error().message(), HasSubstr("certificate verify failed: "));
      EXPECT_EQ(server.Requests(), 0);  // nothing was sent to a server the check refused
    }
  }
}

TEST_F(BeastTlsTest, RepliesEndedByADroppedConnection) {
  // The server drops the connection without TLS's close: a body that runs until the close is
  // complete, one with a length it did not reach is not.
  const auto cert = IssueTestCertificate(*ca_, "DNS:localhost");
  // The three bodies are all abc; what differs is the promise made by the head. With a length of 3
  // the reply is complete before the drop is noticed, with 10 it lacks seven bytes, and with no
  // length the drop itself ends it.
  struct Case {
    const char* name;
    std::string reply;
    bool ok;
  } cases[] = {
      // clang-format off
      {"until close", "HTTP/1.1 200 OK\r\n\r\nabc", true},
      {"full length", testsupport::RawHead(200, 3) + "abc", true},
      {"short of its length", testsupport::RawHead(200, 10) + "abc", false},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RawHttpsServer server(
        [&](const std::string&, const testsupport::RawHttpsServer::Write& w) { w(c.reply); }, cert);
    Request req;
    req.method = "POST";
    req.url = "https://localhost:" + std::to_string(server.Port()) + "/api/client/token";
    req.body = "{}";
    req.timeout = 10s;
    auto r = BeastPerform(req);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->body, "abc");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message(), HasSubstr("the reply was cut short"));
      // Callers can tell a cut-off reply from other I/O errors by this, so it must hold over TLS
      // as it does over plain TCP.
      EXPECT_TRUE(r.error().Is(ErrIncomplete()));
    }
  }
}

TEST_F(BeastTlsTest, HttpsThroughConnectProxy) {
  testsupport::RawHttpsServer server(
      [](const std::string&, const testsupport::RawHttpsServer::Write& w) { w(testsupport::RawHead(200, 2) + "ok"); },
      IssueTestCertificate(*ca_, "DNS:localhost"));
  // Unlike the replying servers used as proxies above, this one must pass the bytes on, since a
  // TLS session with the real server runs through it.
  testsupport::ConnectProxy proxy;
  Request req;
  req.url = "https://localhost:" + std::to_string(server.Port()) + "/x";
  req.proxy = proxy.URL();
  req.timeout = 10s;
  auto r = BeastPerform(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "ok");
  // The TLS session is with the target, so the name sent is the target's and not the proxy's.
  EXPECT_EQ(server.LastServerName(), "localhost");
  // Inside the tunnel the request line has the plain path, not the absolute URL, as the server
  // sees an ordinary direct request.
  EXPECT_THAT(server.LastHead(), HasSubstr("GET /x HTTP/1.1\r\nHost: localhost:" + std::to_string(server.Port())));
  // The proxy sees the CONNECT line with host and port, and neither the path nor a second request.
  EXPECT_THAT(proxy.RequestLines(),
              ::testing::ElementsAre("CONNECT localhost:" + std::to_string(server.Port()) + " HTTP/1.1"));
}

}  // namespace
}  // namespace tavren::http
