// The control server's web API and browser sign-in page for tests of the desktop application and its
// web interface. Install it on a FakeControlServer (`server.OnHttp(api.Handler())`); it answers:
//
//   GET  /api/product-info/detail        product information
//   GET  /api/auth/config                title, logo and branding
//   GET  /login?redirect_uri=tavren://auth-callback&code_challenge=C&code_challenge_method=S256&state=S
//        checks the PKCE request and answers 302 to "tavren://auth-callback?code=...&state=S"
//   POST /api/auth/client/exchange-token {"code","codeVerifier", device facts}
//        checks base64url(SHA-256(codeVerifier)) against the challenge; a code presented a second time
//        is refused with "授权码正在处理中，请勿重复请求"; issues "web-token-<n>"
//   POST /api/auth/logout                revokes the bearer token
//   GET  /api/user/profile, /api/client/profile, /api/app/my-apps   with a valid bearer token
//
// Answers are {"code": 0, "data": ...}; errors carry {"code", "message"} with an HTTP error status.
// Thread-safe; the handler runs on the server's thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_control_server.h"

namespace tavren::testsupport {

class FakeWebApi {
 public:
  struct Options {
    nlohmann::json user = {{"id", "u-1001"},        {"username", "alice"},           {"fullname", "Alice Zhang"},
                           {"name", "Alice Zhang"}, {"email", "alice@example.test"}, {"providerId", "local"}};
    int64_t expires_in = 7200;
    std::string approval_status = "approved";
    bool blocked = false;
    std::string virtual_ip = "100.96.0.2";
  };

  FakeWebApi();
  explicit FakeWebApi(Options options);

  // The handler to install with FakeControlServer::OnHttp; nullopt for paths it does not serve.
  FakeControlServer::HttpHandler Handler();
  std::optional<HttpReplySpec> Handle(const HttpRequestRecord& request);

  // Observations.
  std::vector<nlohmann::json> Exchanges();  // bodies of every exchange-token request
  std::vector<std::string> IssuedTokens();
  size_t Logouts();
  bool TokenValid(const std::string& token);

  // base64url(SHA-256(verifier)) without padding.
  static std::string Challenge(const std::string& verifier);

 private:
  struct PendingCode {
    std::string challenge;
    std::string state;
    bool used = false;
  };
  std::optional<HttpReplySpec> Login(const HttpRequestRecord& r);
  std::optional<HttpReplySpec> Exchange(const HttpRequestRecord& r);
  std::optional<std::string> Bearer(const HttpRequestRecord& r);

  Options options_;
  std::mutex mu_;
  std::map<std::string, PendingCode> codes_;
  int nextCode_ = 0;
  std::set<std::string> validTokens_;
  std::vector<std::string> issued_;
  std::vector<nlohmann::json> exchanges_;
  size_t logouts_ = 0;
};

}  // namespace tavren::testsupport
