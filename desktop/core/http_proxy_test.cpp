/*
 * Checks the proxy at two levels: the URL and address rules as plain functions, and whole
 * exchanges against in-process servers on the loopback interface. As those servers are local
 * targets themselves, a request gets through only when the stored gateway and the page's
 * "gatewayUrl" both name the server's origin; ProxyBed supplies the two separately so that a test
 * can make them differ. Refusals are checked by exact message and, in several tests, by the server
 * having recorded no request. Name lookups go to a table in the bed that counts its calls, which
 * shows what was resolved and how often.
 */
#include "desktop/core/http_proxy.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <boost/url/parse.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/core/device_facts.h"
#include "platform/base/format.h"
#include "platform/base/json.h"
#include "platform/base/strings.h"
#include "tests/support/fake_control_server.h"
#include "tests/support/raw_stream_server.h"

namespace tavren::desktop {
namespace {

using Json = nlohmann::json;
using testsupport::FakeControlServer;
using testsupport::HttpReplySpec;
using testsupport::HttpRequestRecord;
using testsupport::RawStreamServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The page shows refusals unchanged, so the tests compare whole messages; a change of wording in
// the proxy has to be made here too.
const std::string kApiOnly = "HttpRequest 仅允许访问网关 API 端点 (/api/*)";
std::string Loopback(const std::string& port) { return "安全策略阻止访问非当前配置网关的本机回环端口 (" + port + ")"; }
std::string Sensitive(const std::string& port) { return "安全策略阻止访问本机敏感内部服务端口 (" + port + ")"; }

TEST(ProxyRules, TargetTable) {
  // The gateway for most rows. Rows with "" show that a target which is not local needs no gateway
  // at all.
  const std::string gw = "http://127.0.0.1:8080";
  struct Case {
    std::string url, gateway, error;  // error "" : accepted
  } cases[] = {
      // clang-format off
      {"ftp://gw.example.com/api", gw, "仅允许代理 http:// 或 https:// 请求"},
      {"/api/x", gw, "仅允许代理 http:// 或 https:// 请求"},
      {"http:///api", gw, "请求 URL 缺少有效主机名"},
      {"http://gw%00.example.com/api", gw, "请求 URL 缺少有效主机名"},
      {"https://gw.example.com/apix", gw, kApiOnly},
      {"https://gw.example.com/API/user", gw, kApiOnly},
      {"https://gw.example.com", gw, kApiOnly},
      {"https://gw.example.com/healthz/x", gw, kApiOnly},
      {"https://gw.example.com/api/../admin", gw, kApiOnly},
      {"https://gw.example.com/api/%2e%2e/admin", gw, kApiOnly},
      {"https://gw.example.com/api%2F..%2Fadmin", gw, kApiOnly},
      {"https://gw.example.com/api", "", ""},
      {"https://gw.example.com/healthz", "", ""},
      {"  https://GW.example.com/api/./v1/user ", "", ""},
      {"http://10.1.2.3:6379/api/x", "", ""},          // private LAN ranges stay allowed
      {"http://192.168.1.10:3000/api/x", "", ""},
      {"http://127.0.0.1:8080/api/user/profile", gw, ""},
      {"http://127.0.0.1:8081/api/user/profile", gw, Loopback("8081")},
      {"http://127.0.0.1:6379/api", "http://127.0.0.1:6379", Sensitive("6379")},
      {"http://localhost:3004/api", gw, Sensitive("3004")},
      {"http://[::1]:5432/api", gw, Sensitive("5432")},
      {"http://127.0.0.1:10001/api", gw, Sensitive("10001")},
      {"http://localhost/api", "http://localhost:80", ""},
      {"https://localhost/api", "http://localhost:80", Loopback("443")},
      {"http://127.1:8080/api", gw, Loopback("8080")},
      {"http://localhost.:8080/api", gw, Loopback("8080")},
      {"http://app.localhost:8080/api", gw, Loopback("8080")},
      {"http://[::ffff:127.0.0.1]:8080/api", gw, Loopback("8080")},
      {"http://[::ffff:7f00:1]:8080/api", gw, Loopback("8080")},
      {"http://[::1]:8080/api", gw, Loopback("8080")},
      {"http://0.0.0.0:8080/api", gw, Loopback("8080")},
      {"http://[::]:8080/api", gw, Loopback("8080")},
      {"http://2130706433:8080/api", gw, Loopback("8080")},
      {"http://0x7f.1:8080/api", gw, Loopback("8080")},
      {"http://169.254.169.254/api/meta", gw, Loopback("80")},
      {"http://[fe80::1]/api", gw, Loopback("80")},
      {"http://127.0.0.1:8080/api", "ftp://127.0.0.1:8080", Loopback("8080")},
      {"http://127.0.0.1:8080/api", "  ", Loopback("8080")},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = validateProxyTargetURL(c.url, c.gateway);
    // EXPECT lets the loop go on to the next row, while the ASSERT in the other branch stops it,
    // because error() has a meaning only on a failed result.
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.url << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error().message(), c.error) << c.url;
    }
  }
  // A space in the host fails in parsing, before any rule applies. Only the prefix is compared,
  // since the rest is the parser's own text.
  auto bad = validateProxyTargetURL("http://a b/api", gw);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), StartsWith("非法的请求 URL: "));
}

// The two host checks differ in what they accept as an address. isLoopbackOrUnspecifiedHost takes
// whatever a page may write, trimmed and in any case; IsLocalAddress takes strict address texts
// such as a resolver returns.
TEST(ProxyRules, HelperFunctions) {
  // The resolver's shorthand IPv4 forms ("127.1", hex, octal, one number) reach the machine too.
  for (const char* h : {"", " LOCALHOST ", "x.localhost", "127.0.0.1", "127.255.0.9", "::1", "0.0.0.0", "::", "127.1",
                        "0x7f.1", "2130706433", "0177.0.0.1", "0", "169.254.43518", "[::1]"}) {
    EXPECT_TRUE(isLoopbackOrUnspecifiedHost(h)) << h;
  }
  for (const char* h : {"example.com", "10.0.0.1", "localhost.example.com", "128.0.0.1", "2001:db8::1", "10.1",
                        "0x0a.1", "167772161", "0x7f.1.example"}) {
    EXPECT_FALSE(isLoopbackOrUnspecifiedHost(h)) << h;
  }
  for (const char* a : {"127.0.0.1", "::1", "169.254.1.1", "fe80::1", "::ffff:169.254.169.254", "0.0.0.0",
                        "::", "[::1]", "::127.0.0.1", "::ffff:127.0.0.1", "0.1.2.3", "febf::1"}) {
    EXPECT_TRUE(IsLocalAddress(a)) << a;
  }
  // Addresses only, written strictly: the shorthand forms are names here.
  for (const char* a : {"10.0.0.1", "172.16.0.1", "192.168.0.1", "8.8.8.8", "2001:db8::1", "not an ip", "127.1",
                        "::ffff:10.0.0.1", "fec0::1", "[::1", "::1%lo"}) {
    EXPECT_FALSE(IsLocalAddress(a)) << a;
  }
  // A url_view does not own its characters. The views stay valid here because they point into
  // string literals; a temporary std::string would leave them dangling.
  auto u = [](const char* s) { return boost::urls::url_view(*boost::urls::parse_uri(s)); };
  EXPECT_EQ(effectivePort(u("HTTPS://x")), "443");
  EXPECT_EQ(effectivePort(u("http://x")), "80");
  EXPECT_EQ(effectivePort(u("http://x:8443")), "8443");
  // The first two are equal once case is ignored and the missing port becomes 80. The third has
  // the same host and port and differs by scheme alone, which is enough to make it another origin.
  auto a = u("http://LocalHost/api"), b = u("HTTP://localhost:80"), c = u("https://localhost:80");
  EXPECT_TRUE(sameGatewayOrigin(&a, &b));
  EXPECT_FALSE(sameGatewayOrigin(&a, &c));
  // A null pointer stands for a gateway that is absent, and nothing shares an origin with it.
  EXPECT_FALSE(sameGatewayOrigin(&a, nullptr));
}

// A proxy whose stored gateway is the test server's own origin.
struct ProxyBed {
  // Plain HTTP or TLS as the constructor says; Endpoint() gives the origin that tests pass as
  // stored gateway, page gateway or both.
  FakeControlServer server;
  std::string ca_file;
  // Counts calls of the resolver below; atomic because HttpRequest may run on any thread.
  std::atomic<int> resolves{0};
  // The whole name service of a test: host to address texts. A host that is not in it fails to
  // resolve, so no lookup leaves the process.
  std::map<std::string, std::vector<std::string>> names;

  // With TLS the server's own certificate goes to a temporary file that the proxy gets as an extra
  // CA bundle; without it the handshake would fail, as TransportFailuresAndBadHeaders shows.
  explicit ProxyBed(bool tls = true) : server(FakeControlServer::Options{tls}) {
    if (tls) {
      // A writable array, because mkstemp replaces the six X in place with the name it created.
      char tmpl[] = "/tmp/tavren-ca.XXXXXX";
      int fd = ::mkstemp(tmpl);
      ::close(fd);
      ca_file = tmpl;
      // The temporary stream is flushed and closed at the end of this statement, so the file is
      // complete before any proxy can read it.
      std::ofstream(ca_file) << server.CertificatePem();
    }
  }
  ~ProxyBed() {
    if (!ca_file.empty()) std::remove(ca_file.c_str());
  }
  // The argument is the gateway of the application's settings; what the page claims comes from
  // Request(). The resolver captures this bed, so the bed must outlive the proxy.
  HttpProxy Proxy(std::string stored_gateway, std::chrono::milliseconds timeout = std::chrono::seconds(12)) {
    HttpProxyOptions o;
    o.configured_gateway = [g = std::move(stored_gateway)] { return g; };
    o.ca_file = ca_file;
    o.timeout = timeout;
    o.resolve = [this](const std::string& host) -> Result<std::vector<std::string>> {
      ++resolves;
      if (auto it = names.find(host); it != names.end()) return it->second;
      return base::Errorf("lookup %s: no such host", host);
    };
    return HttpProxy(o);
  }
  // Builds a page's request for this server. Keys in `extra` are added, or replace the defaults:
  // {{"method", "DELETE"}} is an object with one key and leaves "url" and "gatewayUrl" as they
  // are.
  Json Request(const std::string& path, Json extra = Json::object()) {
    Json r = {{"url", server.Endpoint(path)}, {"gatewayUrl", server.Endpoint()}};
    r.update(extra);
    return r;
  }
};

TEST(HttpProxy, HttpsRequestToTheConfiguredLocalGateway) {
  ProxyBed bed;
  // The echo route sends the request body back, so the answer's "data" shows what the proxy put on
  // the wire.
  bed.server.OnHttp([](const HttpRequestRecord& r) -> std::optional<HttpReplySpec> {
    if (r.path == "/api/user/profile") return HttpReplySpec{200, R"({"code":0,"data":{"username":"alice"}})", {}};
    if (r.path == "/api/text") return HttpReplySpec{200, "plain text", {}};
    if (r.path == "/api/echo") return HttpReplySpec{201, r.body, {}};
    return HttpReplySpec{404, R"({"message":"no"})", {}};
  });
  auto proxy = bed.Proxy(bed.server.Endpoint());
  // One header value is a number on purpose: 5 must arrive as the text "5".
  auto r = proxy.HttpRequest(bed.Request("/api/user/profile", {{"headers", {{"x-trace-id", "t1"}, {"x-n", 5}}}}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(
      *r,
      (Json{{"status", 200}, {"statusText", "200 OK"}, {"data", {{"code", 0}, {"data", {{"username", "alice"}}}}}}));
  auto rec = bed.server.HttpRequests().back();
  EXPECT_EQ(rec.method, "GET");
  EXPECT_EQ(rec.headers["content-type"], "application/json");
  // The bed leaves product_version empty, so the User-Agent falls back to getProductVersion().
  // Calling the same function here keeps the test independent of the actual version.
  EXPECT_EQ(rec.headers["user-agent"], "tavren-desktop/" + getProductVersion() + " (darwin; amd64)");
  EXPECT_EQ(rec.headers["x-trace-id"], "t1");
  EXPECT_EQ(rec.headers["x-n"], "5");

  r = proxy.HttpRequest(bed.Request("/api/text"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["data"], "plain text");

  r = proxy.HttpRequest(bed.Request("/api/missing", {{"method", "DELETE"}}));
  // An HTTP error status still gives an ok result; the page reads it from "status".
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["status"], 404);
  EXPECT_EQ((*r)["statusText"], "404 Not Found");
  EXPECT_EQ(bed.server.HttpRequests().back().method, "DELETE");

  // Bodies: an object as JSON, a text unchanged; a given Content-Type and User-Agent win.
  r = proxy.HttpRequest(bed.Request("/api/echo", {{"method", "POST"}, {"data", {{"a", 1}}}}));
  ASSERT_TRUE(r.ok());
  // The object went out as JSON text, was echoed, and was parsed again on the way back. "k=v"
  // below is not JSON and so stays a string.
  EXPECT_EQ((*r)["data"], (Json{{"a", 1}}));
  r = proxy.HttpRequest(bed.Request(
      "/api/echo",
      {{"method", "PUT"}, {"data", "k=v"}, {"headers", {{"content-type", "text/plain"}, {"USER-AGENT", "ua"}}}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["data"], "k=v");
  rec = bed.server.HttpRequests().back();
  EXPECT_EQ(rec.headers["content-type"], "text/plain");
  // The page wrote "USER-AGENT": its header replaces the default whatever the case of the name.
  EXPECT_EQ(rec.headers["user-agent"], "ua");
  EXPECT_EQ(bed.resolves, 0);  // IP literals are not resolved
}

// The method as it reaches the server: the first line of the bytes the proxy sends. A method that is
// not an HTTP token is refused before any connection, so nothing of it can reach the wire.
TEST(HttpProxy, MethodOnTheWire) {
  // A raw server keeps the request bytes as they came, so the test sees exactly what was sent and
  // not what an HTTP parser made of it.
  auto server = RawStreamServer::Tcp([](RawStreamServer::Conn& c) { c.Write(testsupport::RawReply(200, "{}")); });
  const std::string origin = "http://127.0.0.1:" + std::to_string(server->Port());
  HttpProxyOptions o;
  o.configured_gateway = [&] { return origin; };
  HttpProxy proxy(o);
  // A token has no length limit of its own, so 300 characters must arrive uncut.
  const std::string long_token(300, 'X');
  struct Case {
    std::string name;
    // A Json value, so that a row can hold something other than a text. Absent, empty and non-text
    // methods all become GET. The NUL row gives its length, 4, as the literal would otherwise end
    // at "GE".
    Json method;               // the page's "method" (absent when null)
    std::string request_line;  // "" : refused
  } cases[] = {
      // clang-format off
      {"CRLF", "GET /admin HTTP/1.1\r\nX-Injected: yes\r\nFoo: x", ""},
      {"LF", "GET\nX-Injected: yes", ""},
      {"space", "GET /admin", ""},
      {"tab", "GET\t", ""},
      {"NUL", std::string("GE\0T", 4), ""},
      {"non-ASCII", "G\xc3\x89T", ""},
      {"separator", "GET:", ""},
      {"empty", "", "GET /api/x HTTP/1.1"},
      {"absent", nullptr, "GET /api/x HTTP/1.1"},
      {"not a text", 7, "GET /api/x HTTP/1.1"},
      {"long token", long_token, long_token + " /api/x HTTP/1.1"},
      {"lower case", "get", "get /api/x HTTP/1.1"},
      {"extension", "PATCH", "PATCH /api/x HTTP/1.1"},
  };
  // clang-format on
  for (const auto& c : cases) {
    Json request = {{"url", origin + "/api/x"}, {"gatewayUrl", origin}};
    if (!c.method.is_null()) request["method"] = c.method;
    // The server's list grows over all rows, so each row compares with the count just before its
    // own call.
    const size_t before = server->Requests().size();
    auto r = proxy.HttpRequest(request);
    if (c.request_line.empty()) {
      EXPECT_EQ(server->Requests().size(), before)
          << c.name << ": reached the server as " << base::Quote(server->Requests().back());
      EXPECT_FALSE(r.ok()) << c.name;
      if (!r.ok()) {
        EXPECT_EQ(r.error().message(), base::Sprintf("net/http: invalid method %q", c.method.get<std::string>()))
            << c.name;
      }
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    ASSERT_EQ(server->Requests().size(), before + 1) << c.name;
    const std::string sent = server->Requests().back();
    EXPECT_EQ(sent.substr(0, sent.find("\r\n")), c.request_line) << c.name;
    // With no body the bytes end in the blank line, and splitting there gives two parts, the head
    // and an empty rest. A second request head would add a third.
    EXPECT_EQ(base::Split(sent, "\r\n\r\n").size(), 2u) << c.name << ": one request head, no more";
  }
}

// An answer nested deeper than any answer of the API comes back as its text, like any body that is
// not JSON: a value that deep would overflow the stack wherever it is copied or serialised.
TEST(HttpProxy, DeepAnswerComesBackAsText) {
  std::string body;
  // The handler reads `body` by reference when it replies. Each row sets it before its call, and
  // the call returns only after the answer, so one server serves all depths.
  auto server = RawStreamServer::Tcp([&](RawStreamServer::Conn& c) { c.Write(testsupport::RawReply(200, body)); });
  const std::string origin = "http://127.0.0.1:" + std::to_string(server->Port());
  HttpProxyOptions o;
  o.configured_gateway = [&] { return origin; };
  HttpProxy proxy(o);
  // A depth of 3 gives "[[[]]]".
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    size_t depth;
    // The limit itself still parses and one level more does not, which fixes the boundary; 100000
    // shows that a far deeper text is handled as well.
    bool parsed;
  } cases[] = {{base::kMaxJSONDepth, true}, {base::kMaxJSONDepth + 1, false}, {100000, false}};
  for (const auto& c : cases) {
    body = nested(c.depth);
    auto r = proxy.HttpRequest({{"url", origin + "/api/x"}, {"gatewayUrl", origin}});
    // Too deep is not a failure of the exchange: the result is ok in every row and only the type
    // of "data" changes.
    ASSERT_TRUE(r.ok()) << c.depth << ": " << r.error().message();
    const Json& data = (*r)["data"];
    if (c.parsed) {
      EXPECT_TRUE(data.is_array()) << c.depth;
    } else {
      ASSERT_TRUE(data.is_string()) << c.depth;
      EXPECT_EQ(data.get<std::string>(), body) << c.depth;
    }
  }
}

TEST(HttpProxy, LocalTargetNeedsTheStoredGatewayNotOnlyThePagesWord) {
  ProxyBed bed;
  // The server would answer any path with 200, so an error below can only come from the proxy.
  bed.server.OnHttp([](const HttpRequestRecord&) { return HttpReplySpec{200, "{}", {}}; });
  const std::string port = std::to_string(bed.server.Port());
  // No stored gateway, then a stored one elsewhere. In both rounds the page names the server's
  // true origin, which alone must not open it.
  for (const std::string& stored : {std::string(), std::string("https://gw.example.com")}) {
    auto r = bed.Proxy(stored).HttpRequest(bed.Request("/api/x"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), Loopback(port));
  }
  // Stored gateway, but the page names another one.
  auto r = bed.Proxy(bed.server.Endpoint())
               .HttpRequest({{"url", bed.server.Endpoint("/api/x")}, {"gatewayUrl", "https://gw.example.com"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), Loopback(port));
  // Covers all three refusals above: none of them got as far as sending a request.
  EXPECT_TRUE(bed.server.HttpRequests().empty());
  // An empty URL has a message of its own, checked ahead of the scheme rule that would otherwise
  // refuse it.
  r = bed.Proxy(bed.server.Endpoint()).HttpRequest({{"url", ""}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "url不能为空");
}

TEST(HttpProxy, NamesAreResolvedOnceCheckedAndPinned) {
  ProxyBed bed(/*tls=*/false);
  bed.server.OnHttp([](const HttpRequestRecord& r) {
    // Returns the Host header, which shows that the name stays in the request although the
    // connection goes to an address.
    return HttpReplySpec{200, R"({"host":")" + r.headers.at("host") + "\"}", {}};
  });
  const std::string port = std::to_string(bed.server.Port());
  // A public-looking name that resolves to the machine itself is a local target.
  bed.names["api.example.test"] = {"127.0.0.1"};
  auto r = bed.Proxy("").HttpRequest({{"url", "http://api.example.test:" + port + "/api/x"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), Loopback(port));
  // Every address counts, not only the first.
  bed.names["mixed.example.test"] = {"203.0.113.5", "::ffff:127.0.0.1"};
  r = bed.Proxy("").HttpRequest({{"url", "http://mixed.example.test:" + port + "/api/x"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), Loopback(port));

  // The configured gateway by name: the request goes to the checked address, which the system
  // resolver could not have found (the name exists only in this test's resolver).
  bed.names["gw.test"] = {"127.0.0.1"};
  const std::string gw = "http://gw.test:" + port;
  // The two refused names above were looked up too, so the count starts afresh.
  bed.resolves = 0;
  r = bed.Proxy(gw).HttpRequest({{"url", gw + "/api/user"}, {"gatewayUrl", gw}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["data"]["host"], "gw.test:" + port);
  // One lookup serves both check and connection. A second could give a different address from the
  // one that was checked.
  EXPECT_EQ(bed.resolves, 1);
}

TEST(HttpProxy, RedirectsAreCheckedAndLimited) {
  ProxyBed bed;
  FakeControlServer other(FakeControlServer::Options{false});
  const std::string base = bed.server.Endpoint();
  bed.server.OnHttp([&](const HttpRequestRecord& r) -> std::optional<HttpReplySpec> {
    if (base::HasPrefix(r.path, "/api/hop/")) {
      // "/api/hop/" has nine characters, so the rest is the number of redirects left before the
      // final answer.
      int n = std::stoi(r.path.substr(9));
      if (n == 0) return HttpReplySpec{200, R"({"method":")" + r.method + "\"}", {}};
      // A relative Location, which the proxy must join to the current URL before it can check it.
      return HttpReplySpec{302, "", {{"Location", "/api/hop/" + std::to_string(n - 1)}}};
    }
    if (r.path == "/api/see-other") return HttpReplySpec{303, "", {{"Location", base + "/api/hop/0"}}};
    if (r.path == "/api/away") return HttpReplySpec{307, "", {{"Location", other.Endpoint("/api/secret")}}};
    if (r.path == "/api/outside") return HttpReplySpec{302, "", {{"Location", base + "/admin"}}};
    return std::nullopt;
  });
  auto proxy = bed.Proxy(base);
  // Four redirects, 4 to 3 to 2 to 1 to 0, are just within the limit. Starting at 5, the fifth
  // redirect, the one to /api/hop/0, is refused, and the error names that target.
  auto r = proxy.HttpRequest(bed.Request("/api/hop/4"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["status"], 200);
  r = proxy.HttpRequest(bed.Request("/api/hop/5"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Get \"" + base + "/api/hop/0\": 重定向次数过多");

  r = proxy.HttpRequest(bed.Request("/api/see-other", {{"method", "POST"}, {"data", {{"x", 1}}}}));
  ASSERT_TRUE(r.ok());
  // A 303 turns the POST into a GET; the last hop reports the method it received.
  EXPECT_EQ((*r)["data"]["method"], "GET");

  r = proxy.HttpRequest(bed.Request("/api/away", {{"method", "POST"}}));
  // A 307 keeps the method, hence "Post" in the message. The other server is local too but has a
  // different port, so it is not the gateway's origin.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Post \"" + other.Endpoint("/api/secret") + "\": " + Loopback(std::to_string(other.Port())));
  EXPECT_TRUE(other.HttpRequests().empty());

  r = proxy.HttpRequest(bed.Request("/api/outside"));
  ASSERT_FALSE(r.ok());
  // The same origin is not enough: the path rule holds for redirect targets as well.
  EXPECT_EQ(r.error().message(), "Get \"" + base + "/admin\": " + kApiOnly);
}

TEST(HttpProxy, TransportFailuresAndBadHeaders) {
  ProxyBed bed;
  auto proxy = bed.Proxy(bed.server.Endpoint(), std::chrono::milliseconds(300));
  // Sent as it is, the line break in the value would start a second header line. "Bad Name" below
  // fails in the same way for the space in a header name.
  auto r = proxy.HttpRequest(bed.Request("/api/x", {{"headers", {{"X-Evil", "a\r\nHost: other"}}}}));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("net/http: invalid header field value for \"X-Evil\""));
  r = proxy.HttpRequest(bed.Request("/api/x", {{"headers", {{"Bad Name", "v"}}}}));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("invalid header field name"));

  // The server stops answering, so the call ends by the 300 ms time-out. Only the start of the
  // message, method and URL, is compared.
  bed.server.SetStall(true);
  r = proxy.HttpRequest(bed.Request("/api/x"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("Get \"" + bed.server.Endpoint("/api/x") + "\": "));

  // A certificate nobody trusts.
  HttpProxyOptions o;
  o.configured_gateway = [&] { return bed.server.Endpoint(); };
  // Answering again, so that the failure comes from the certificate and not from the time-out.
  // These options have no ca_file, which leaves the system's roots only.
  bed.server.SetStall(false);
  r = HttpProxy(o).HttpRequest(bed.Request("/api/x"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("certificate"));
}

// The application quits while the control server never answers: the exchange ends at once with an
// error instead of at its time-out, and later calls fail without connecting.
TEST(HttpProxy, ShutdownEndsAnExchangeInFlight) {
  ProxyBed bed;
  bed.server.SetStall(true);
  auto proxy = bed.Proxy(bed.server.Endpoint(), std::chrono::seconds(20));
  // The task uses `proxy` and `bed` by reference. A future from std::async waits in its
  // destructor, and it is destroyed before both, so they outlive the task even when an assertion
  // leaves the test early.
  auto call = std::async(std::launch::async, [&] { return proxy.HttpRequest(bed.Request("/api/x")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // connected and waiting (or about to)
  proxy.Shutdown();
  // Five seconds is far below the 20 second time-out, so a call that is ready by then was ended by
  // Shutdown().
  ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the exchange ran on";
  auto r = call.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Get \"" + bed.server.Endpoint("/api/x") + "\": context canceled");
  // The server is still stalled, so a call that ignored the shutdown would hang until its time-out
  // instead of failing with this error.
  r = proxy.HttpRequest(bed.Request("/api/x"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("context canceled"));
}

}  // namespace
}  // namespace tavren::desktop
