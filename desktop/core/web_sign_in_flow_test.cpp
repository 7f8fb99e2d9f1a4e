// The sign-in road through the restricted proxy against the fake control server's web API: the
// browser's login page with its PKCE check and redirect, the code exchange (once per code), the
// profile calls with the token, and logout.
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/core/http_proxy.h"
#include "platform/http/curl.h"
#include "tests/support/fake_control_server.h"
#include "tests/support/fake_web_api.h"

namespace tavren::desktop {
namespace {

using Json = nlohmann::json;
using testsupport::FakeControlServer;
using testsupport::FakeWebApi;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

struct SignInBed {
  FakeControlServer server;
  FakeWebApi api;
  std::string ca_file;

  SignInBed() {
    server.OnHttp(api.Handler());
    // mkstemp writes the real name over the X's, so the template has to be a writable array. The
    // descriptor is closed at once because the stream below opens the file again by name.
    char tmpl[] = "/tmp/tavren-web-ca.XXXXXX";
    ::close(::mkstemp(tmpl));
    ca_file = tmpl;
    // The temporary stream is closed at the end of this statement, so the certificate is in the
    // file before a request names it as its CA file.
    std::ofstream(ca_file) << server.CertificatePem();
  }
  ~SignInBed() { std::remove(ca_file.c_str()); }

  // A fresh proxy for each call, so a test has to pass the token itself. The gateway callback
  // captures this bed, so the proxy must not outlive it.
  HttpProxy Proxy() {
    HttpProxyOptions o;
    o.configured_gateway = [this] { return server.Endpoint(); };
    o.ca_file = ca_file;
    return HttpProxy(o);
  }
  // An HTTP refusal such as 409 still counts as a successful result, with the code under "status".
  // Only a failure of the proxy call itself trips the check here, and the null Json returned then
  // matches no status a test expects.
  Json Call(const std::string& method, const std::string& path, Json data = nullptr, std::string token = "") {
    Json req = {{"method", method}, {"url", server.Endpoint(path)}, {"gatewayUrl", server.Endpoint()}, {"data", data}};
    if (!token.empty()) req["headers"] = {{"Authorization", "Bearer " + token}};
    auto r = Proxy().HttpRequest(req);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : Json();
  }
  // What the system browser does with the login URL: one GET; the Location header as sent.
  std::pair<long, std::string> Browse(const std::string& path_and_query) {
    http::Request req;
    req.url = server.Endpoint(path_and_query);
    req.caFile = ca_file;
    req.onBody = [](const http::Head&, std::string_view) { return true; };
    auto reply = http::CurlPerform(req);
    // These values stay when the request fails outright: status 0 equals neither the 302 nor the
    // 400 the tests ask for.
    long status = 0;
    std::string location;
    if (reply.ok()) {
      status = reply->status;
      location = reply->Header("Location").value_or("");
    }
    return {status, location};
  }
};

const std::string kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

// Ties the helper to a fixed value. The other tests compute their challenge with the same helper,
// so a mistake made alike on both sides would not show there.
TEST(FakeWebApi, ChallengeOfTheKnownVector) {
  EXPECT_EQ(FakeWebApi::Challenge(kVerifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// The steps depend on their order: the login redirect yields the code, the exchange turns it into
// the token, and logout ends that token.
TEST(FakeWebApi, SignInThroughTheProxy) {
  SignInBed bed;
  Json config = bed.Call("GET", "/api/auth/config");
  EXPECT_EQ(config["status"], 200);
  EXPECT_EQ(config["data"]["data"]["branding"]["global"]["network_name"], "测试安全网络");
  EXPECT_EQ(bed.Call("GET", "/api/product-info/detail")["data"]["data"]["productName"], "Tavren");

  const std::string challenge = FakeWebApi::Challenge(kVerifier);
  // The state is sent percent-encoded ("st%2001" stands for "st 01") and must come back in that
  // same form.
  auto [status, location] = bed.Browse("/login?redirect_uri=tavren%3A%2F%2Fauth-callback&code_challenge=" + challenge +
                                       "&code_challenge_method=S256&state=st%2001");
  EXPECT_EQ(status, 302);
  // This has to be an ASSERT: on an empty location the substr below would throw.
  ASSERT_THAT(location, MatchesRegex("tavren://auth-callback\\?code=code-1-[A-Za-z0-9_-]+&state=st%2001"));
  const std::string code = location.substr(location.find("code=") + 5, location.find('&') - location.find("code=") - 5);

  Json device = {{"deviceName", "host-1"},      {"osName", "macos"},      {"osVersion", "darwin"},  {"osArch", "amd64"},
                 {"deviceFingerprint", "ab12"}, {"diskEncrypted", false}, {"firewallEnabled", true}};
  Json body = device;
  body["code"] = code;
  body["codeVerifier"] = kVerifier;
  Json ex = bed.Call("POST", "/api/auth/client/exchange-token", body);
  // Stops here on a refusal, since reading a missing token as a string would throw.
  ASSERT_EQ(ex["status"], 200) << ex.dump();
  const std::string token = ex["data"]["data"]["token"];
  EXPECT_EQ(ex["data"]["data"]["expires_in"], 7200);
  EXPECT_EQ(ex["data"]["data"]["userInfo"]["username"], "alice");
  EXPECT_EQ(bed.api.Exchanges().back()["deviceFingerprint"], "ab12");

  // The same code again: refused, in the words the page recognises as a repeat.
  Json again = bed.Call("POST", "/api/auth/client/exchange-token", body);
  EXPECT_EQ(again["status"], 409);
  EXPECT_EQ(again["data"]["message"], "授权码正在处理中，请勿重复请求");

  EXPECT_EQ(bed.Call("GET", "/api/user/profile", nullptr, token)["data"]["data"]["fullname"], "Alice Zhang");
  Json profile = bed.Call("GET",
                          "/api/client/profile?deviceFingerprint=ab12&deviceName=host-1&osName=macos&osVersion="
                          "darwin&diskEncrypted=false&firewallEnabled=true",
                          nullptr, token);
  EXPECT_EQ(profile["data"]["data"]["approvalStatus"], "approved");
  EXPECT_EQ(bed.Call("GET", "/api/app/my-apps", nullptr, token)["data"]["data"]["privateResources"][0]["mode"],
            "direct");
  // The same path without a token, which shows that the answer above depended on it.
  EXPECT_EQ(bed.Call("GET", "/api/user/profile")["status"], 401);

  EXPECT_EQ(bed.Call("POST", "/api/auth/logout", Json::object(), token)["status"], 200);
  EXPECT_FALSE(bed.api.TokenValid(token));
  // The token that worked before logout is now refused over HTTP too, not only in the fake's own
  // records.
  EXPECT_EQ(bed.Call("GET", "/api/user/profile", nullptr, token)["status"], 401);
}

TEST(FakeWebApi, LoginAndExchangeRefusals) {
  SignInBed bed;
  const std::string challenge = FakeWebApi::Challenge(kVerifier);
  const std::string redirect = "redirect_uri=tavren%3A%2F%2Fauth-callback";
  // Each query breaks one rule and keeps the rest right: a foreign redirect, the "plain" method, a
  // challenge that is too short, and a missing state.
  for (const std::string& q :
       {"redirect_uri=https%3A%2F%2Fevil.test&code_challenge=" + challenge + "&code_challenge_method=S256&state=s",
        redirect + "&code_challenge=" + challenge + "&code_challenge_method=plain&state=s",
        redirect + "&code_challenge=short&code_challenge_method=S256&state=s",
        redirect + "&code_challenge=" + challenge + "&code_challenge_method=S256"}) {
    EXPECT_EQ(bed.Browse("/login?" + q).first, 400) << q;
  }
  // With all parts right the login passes, so the refusals above do not come from the shared
  // pieces.
  auto [status, location] =
      bed.Browse("/login?" + redirect + "&code_challenge=" + challenge + "&code_challenge_method=S256&state=s");
  ASSERT_EQ(status, 302);
  const std::string code = location.substr(location.find("code=") + 5, location.find('&') - location.find("code=") - 5);
  // The code is genuine here; only the verifier differs, by one leading character, so its hash no
  // longer fits the challenge.
  Json wrong = bed.Call("POST", "/api/auth/client/exchange-token",
                        {{"code", code}, {"codeVerifier", "x" + kVerifier}, {"deviceFingerprint", "f"}});
  EXPECT_EQ(wrong["status"], 400);
  EXPECT_THAT(wrong["data"]["message"].get<std::string>(), StartsWith("PKCE 校验失败"));
  Json unknown = bed.Call("POST", "/api/auth/client/exchange-token",
                          {{"code", "code-99"}, {"codeVerifier", kVerifier}, {"deviceFingerprint", "f"}});
  EXPECT_EQ(unknown["data"]["message"], "授权码无效或已过期");
  EXPECT_TRUE(bed.api.IssuedTokens().empty());
}

}  // namespace
}  // namespace tavren::desktop
