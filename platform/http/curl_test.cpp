// The curl wrapper against scripted servers: the request's bytes on the wire, replies that end
// properly or are cut short, bounds, cancellation, time-outs and TLS verification.
#include "platform/http/curl.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/raw_https_server.h"
#include "tests/support/raw_stream_server.h"

namespace tavren::http {
namespace {

using testsupport::RawStreamServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string UrlOf(const RawStreamServer& s, const std::string& path = "/") {
  return "http://127.0.0.1:" + std::to_string(s.Port()) + path;
}

Request Get(const std::string& url) {
  Request r;
  r.url = url;
  r.timeout = std::chrono::seconds(20);  // a bound for a broken test, never met by a passing one
  return r;
}

// Each case has the server write fixed bytes and close, so the close itself is the event under
// test. It may properly end a reply without a length, but not one whose head, announced length or
// chunks are unfinished. The HEAD and 204 cases announce 10 bytes, send none and still count.
TEST(CurlPerform, OnlyRepliesThatEndedProperlyCount) {
  struct Case {
    const char* name;
    // Written raw, so a case can stop anywhere, even in the middle of a header name.
    std::string wire;  // what the server writes before it closes
    const char* method = "GET";
    // Only the last case lowers it, to 4, one byte less than its "hello".
    size_t maxBody = 1 << 20;
    std::string body;                       // expected, when the reply counts
    // Null in a failing case means that the kind alone is checked, as for an empty reply or one
    // that is not HTTP.
    const base::Error* sentinel = nullptr;  // expected wrapped sentinel, when it fails
    bool fails = false;
  } cases[] = {
      // clang-format off
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "GET", 1 << 20, "hello"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "GET", 1 << 20, "hello"},
      {"ended by the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", "GET", 1 << 20, "hello"},
      {"HEAD announces a length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "HEAD", 1 << 20, ""},
      {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", "GET", 1 << 20, ""},
      {"head cut in a line", "HTTP/1.1 200 OK\r\nContent-Len", "GET", 1 << 20, "", &ErrIncomplete(), true},
      {"head without its blank line", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", "GET", 1 << 20, "",
       &ErrIncomplete(), true},
      {"HEAD cut in its head", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", "HEAD", 1 << 20, "", &ErrIncomplete(),
       true},
      {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "GET", 1 << 20, "",
       &ErrIncomplete(), true},
      {"chunked body unfinished", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "GET",
       1 << 20, "", &ErrIncomplete(), true},
      {"nothing", "", "GET", 1 << 20, "", nullptr, true},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "GET", 1 << 20, "", nullptr, true},
      {"body over the bound", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "GET", 4, "", &ErrBodyTooLarge(),
       true},
  };
  // clang-format on
  for (const auto& k : cases) {
    // The handler refers to `k`, so the server lives for just one pass of the loop.
    auto server = RawStreamServer::Tcp([&](RawStreamServer::Conn& c) { c.Write(k.wire); });
    Request req = Get(UrlOf(*server));
    req.method = k.method;
    req.maxBody = k.maxBody;
    auto r = CurlPerform(req);
    if (!k.fails) {
      ASSERT_TRUE(r.ok()) << k.name << ": " << r.error().message();
      EXPECT_EQ(r->body, k.body) << k.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << k.name;
    // This also rules out the 20-second time-out as the cause, since that would be kTimeout.
    EXPECT_EQ(r.error().kind(), ErrorKind::kIO) << k.name;
    if (k.sentinel) {
      EXPECT_TRUE(r.error().Is(*k.sentinel)) << k.name << ": " << r.error().message();
    }
  }
}

// Checks both directions with one POST, then how the method and the body together shape the
// request line and Content-Length.
TEST(CurlPerform, SendsTheRequestAsGivenAndReadsTheReply) {
  auto server = RawStreamServer::Tcp([](RawStreamServer::Conn& c) {
    // The uneven case and spaces are deliberate: "x-two:  b " must be found as "X-Two" with the
    // value "b".
    c.Write("HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-One: a\r\nx-two:  b \r\n\r\nok");
  });
  Request req = Get(UrlOf(*server, "/api/x?y=1"));
  req.method = "POST";
  req.headers = {{"Content-Type", "application/json"}, {"X-CSRF-Token", "t"}};
  // The explicit 7 keeps the zero byte in the string; built from the literal alone, it would end
  // after the 5 bytes before it. The body thus shows that sizes are taken from the string and not
  // from a terminator.
  req.body = std::string("{\"a\":\0}", 7);
  auto r = CurlPerform(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 201 Created");
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(r->Header("x-one"), "a");
  EXPECT_EQ(r->Header("X-Two"), "b");
  EXPECT_EQ(r->Header("X-Three"), std::nullopt);
  const std::string sent = server->Requests().at(0);
  EXPECT_THAT(sent, StartsWith("POST /api/x?y=1 HTTP/1.1\r\n"));
  EXPECT_THAT(sent, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(sent, HasSubstr("\r\nX-CSRF-Token: t\r\n"));
  EXPECT_THAT(sent, HasSubstr("\r\nContent-Length: 7\r\n"));
  // Configure hands libcurl an "Expect:" entry without a value, which suppresses the header and
  // must not itself reach the wire.
  EXPECT_THAT(sent, Not(HasSubstr("Expect:")));
  // The body ends the request, so the last 7 bytes have to equal it, zero byte included.
  EXPECT_EQ(sent.substr(sent.size() - 7), std::string("{\"a\":\0}", 7));

  struct Case {
    const char* method;
    std::optional<std::string> body;
    const char* head;  // the start of what goes on the wire
    // Whether "Content-Length: 0" is sent. A PUT without a body still announces an empty one,
    // because Configure takes the body branch for it; the other three methods here do not.
    bool hasLength;
  } verbs[] = {
      {"DELETE", std::nullopt, "DELETE / HTTP/1.1\r\n", false},
      {"PUT", std::nullopt, "PUT / HTTP/1.1\r\n", true},
      {"HEAD", std::nullopt, "HEAD / HTTP/1.1\r\n", false},
      {"GET", std::nullopt, "GET / HTTP/1.1\r\n", false},
  };
  for (const auto& v : verbs) {
    auto s = RawStreamServer::Tcp([](RawStreamServer::Conn& c) { c.Write(testsupport::RawReply(200, "")); });
    Request q = Get(UrlOf(*s));
    q.method = v.method;
    q.body = v.body;
    ASSERT_TRUE(CurlPerform(q).ok()) << v.method;
    EXPECT_THAT(s->Requests().at(0), StartsWith(v.head)) << v.method;
    // Compares presence with expectation, so a length that is sent needlessly fails as well as one
    // that is missing.
    EXPECT_EQ(s->Requests().at(0).find("Content-Length: 0") != std::string::npos, v.hasLength) << v.method;
  }
}

// The server never answers, so only the stop or the 20-second bound can end the first exchange,
// and the expected kind tells the two apart.
TEST(CurlPerform, AStopEndsTheExchangeAtOnce) {
  auto server = RawStreamServer::Tcp([](RawStreamServer::Conn& c) { c.WaitUntilClosed(); });
  std::stop_source stop;
  // Declared after `stop`, so it is joined before the source it uses is destroyed.
  std::jthread canceller([&] {
    // Gives the exchange time to send its request and start waiting, which makes the stop reach a
    // transfer already in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto r = CurlPerform(Get(UrlOf(*server)), stop.get_token());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kCanceled);
  EXPECT_EQ(r.error().message(), "context canceled");

  // Stopped before it began: nothing is sent.
  auto again = CurlPerform(Get(UrlOf(*server)), stop.get_token());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorKind::kCanceled);
  // The one request is that of the first exchange; the second ended in Run before it could
  // connect.
  EXPECT_EQ(server->Requests().size(), 1u);
}

// The server takes the request and then says nothing, so it is the limit on the whole exchange
// that ends it.
TEST(CurlPerform, ASilentServerMeetsTheTimeOut) {
  auto server = RawStreamServer::Tcp([](RawStreamServer::Conn& c) { c.WaitUntilClosed(); });
  Request req = Get(UrlOf(*server));
  // Replaces the 20 seconds set by Get, to keep the test short.
  req.timeout = std::chrono::milliseconds(200);
  auto r = CurlPerform(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout) << r.error().message();
}

// All cases reach the same server, and only the trusted issuer, the host name in the URL and the
// verify switch vary. Each failing case differs from the first in just one of these.
TEST(CurlPerform, TLSVerifiesTheChainAndTheHostName) {
  testsupport::RawHttpsServer server(
      [](const std::string&, const testsupport::RawHttpsServer::Write& w) { w(testsupport::RawHead(200, 2) + "ok"); });
  // The process id keeps test processes that run at the same time from sharing a file.
  const std::string ca = ::testing::TempDir() + "curl_test_ca_" + std::to_string(::getpid()) + ".pem";
  // The temporary stream is closed at the end of the statement, so the whole certificate is on
  // disk before libcurl reads it.
  std::ofstream(ca) << server.CertificatePem();
  const std::string port = std::to_string(server.Port());
  struct Case {
    const char* name;
    std::string url;
    // When empty, Configure sets no CA file and libcurl uses its default issuers, which do not
    // include the test server's.
    std::string caFile;
    bool verify;
    bool ok;
  } cases[] = {
      // clang-format off
      {"trusted", server.Url("/"), ca, true, true},
      {"unknown issuer", server.Url("/"), "", true, false},
      {"unknown issuer, not verified", server.Url("/"), "", false, true},
      {"other host name", "https://other.test:" + port + "/", ca, true, false},
  };
  // clang-format on
  for (const auto& k : cases) {
    Request req = Get(k.url);
    req.caFile = k.caFile;
    req.verifyTLS = k.verify;
    // Leads "other.test" to the local server without a name lookup, while the certificate is still
    // checked against the name in the URL.
    req.connectTo = "127.0.0.1:" + port;
    auto r = CurlPerform(req);
    if (k.ok) {
      ASSERT_TRUE(r.ok()) << k.name << ": " << r.error().message();
      EXPECT_EQ(r->body, "ok") << k.name;
    } else {
      ASSERT_FALSE(r.ok()) << k.name;
      // The sentinel proves that verification refused the server; a failed connection would not
      // carry it.
      EXPECT_TRUE(r.error().Is(ErrTLSVerify())) << k.name << ": " << r.error().message();
    }
  }
  ::unlink(ca.c_str());
}

}  // namespace
}  // namespace tavren::http
