/*
 * Answers each request by method and path, either with canned data or from the sign-in state kept
 * here. Login stores the client's challenge under a new code, Exchange spends that code against
 * the matching verifier and issues a token, and Bearer admits later requests by that token until
 * logout erases it. Codes, tokens and records share mu_, which is not recursive, so Bearer must be
 * called without holding it. Login replies with HTML for a browser; the other routes reply with
 * JSON.
 */
#include "tests/support/fake_web_api.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>

namespace tavren::testsupport {

using nlohmann::json;

namespace {

// Packs three bytes into 24 bits and emits them as four 6-bit characters. A tail of one byte gives
// two characters and a tail of two gives three, with no padding. A 32-byte digest is ten full
// groups and two bytes over: 40 + 3 = 43 characters, the length Login demands.
std::string Base64Url(const unsigned char* data, size_t len) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < len; i += 3) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (i + 1 < len) v |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < len) v |= data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (i + 1 < len) out.push_back(kAlphabet[(v >> 6) & 63]);
    if (i + 2 < len) out.push_back(kAlphabet[v & 63]);
  }
  return out;
}

std::string UrlEncode(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so bytes from 0x80 up are valid for isalnum and c >> 4 stays within 0 to 15. A '/'
  // (0x2F) becomes "%2F".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A single pass over the input, so the '&' of an entity just added is not escaped again. Single
// quotes pass through, so use the result in text or inside double quotes.
std::string HtmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

HttpReplySpec Json(int status, const json& body) {
  // With the default handler dump throws on invalid UTF-8; replace substitutes U+FFFD, so echoed
  // client data cannot make a reply fail.
  return HttpReplySpec{status,
                       body.dump(-1, ' ', false, json::error_handler_t::replace),
                       {{"Content-Type", "application/json; charset=utf-8"}}};
}
HttpReplySpec Ok(const json& data) { return Json(200, {{"code", 0}, {"message", "success"}, {"data", data}}); }
HttpReplySpec Err(int status, const std::string& message) {
  return Json(status, {{"code", status}, {"message", message}});
}

// A missing key and an empty value both give "", so callers refuse the two alike.
std::string Query(const HttpRequestRecord& r, const std::string& key) {
  for (const auto& [k, v] : r.query)
    if (k == key) return v;
  return "";
}

bool IsBase64Url(const std::string& s) {
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

}  // namespace

FakeWebApi::FakeWebApi() : FakeWebApi(Options{}) {}
FakeWebApi::FakeWebApi(Options options) : options_(std::move(options)) {}

// Encodes the raw digest bytes, not their hex form. It takes no lock, so Exchange can call it
// while holding mu_.
std::string FakeWebApi::Challenge(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  return Base64Url(digest, len);
}

FakeControlServer::HttpHandler FakeWebApi::Handler() {
  // The handler holds a plain pointer to this object, which must outlive its use by the server.
  return [this](const HttpRequestRecord& r) { return Handle(r); };
}

std::optional<std::string> FakeWebApi::Bearer(const HttpRequestRecord& r) {
  auto it = r.headers.find("authorization");
  // rfind from position 0 matches only a prefix, and "Bearer " is the 7 characters cut off below.
  // Another scheme, or a token not issued or already revoked, looks the same to callers as no
  // header.
  if (it == r.headers.end() || it->second.rfind("Bearer ", 0) != 0) return std::nullopt;
  std::string token = it->second.substr(7);
  std::lock_guard g(mu_);
  if (!validTokens_.count(token)) return std::nullopt;
  return token;
}

std::optional<HttpReplySpec> FakeWebApi::Handle(const HttpRequestRecord& r) {
  const std::string& p = r.path;
  if (r.method == "GET" && p == "/login") return Login(r);
  if (r.method == "GET" && p == "/api/product-info/detail") {
    return Ok({{"productName", "Tavren"},
               {"version", "test"},
               {"companyName", "Brevlin"},
               {"website", "https://portal.example.test"}});
  }
  if (r.method == "GET" && p == "/api/auth/config") {
    return Ok({{"title", "测试组织"},
               {"logo", ""},
               {"branding",
                {{"global",
                  {{"network_name", "测试安全网络"},
                   {"notice_text", "测试环境，仅供验证"},
                   {"support_contact", "it@example.test"},
                   {"support_url", "https://support.example.test"}}}}}});
  }
  if (r.method == "POST" && p == "/api/auth/client/exchange-token") return Exchange(r);
  if (r.method == "POST" && p == "/api/auth/logout") {
    // Bearer locks and releases mu_ itself, so it has to run before the guard below. A logout
    // without a valid token is still counted and answered with success.
    auto token = Bearer(r);
    std::lock_guard g(mu_);
    ++logouts_;
    if (token) validTokens_.erase(*token);
    return Ok(json::object());
  }
  if (r.method == "GET" && (p == "/api/user/profile" || p == "/api/client/profile" || p == "/api/app/my-apps")) {
    if (!Bearer(r)) return Err(401, "未登录或登录已过期");
    if (p == "/api/user/profile") return Ok(options_.user);
    if (p == "/api/client/profile") {
      if (Query(r, "deviceFingerprint").empty()) return Err(400, "缺少设备指纹");
      // Built with Json because "code" is a string here, while Err would put the numeric status
      // there.
      if (options_.blocked) return Json(403, {{"code", "DEVICE_BLOCKED"}, {"message", "设备已被禁用"}});
      return Ok({{"isBlocked", false},
                 {"approvalStatus", options_.approval_status},
                 {"virtualIp", options_.virtual_ip},
                 {"allowedIps", {"10.77.1.0/24"}},
                 {"dns", "100.97.0.1"},
                 {"matchDomains", {"site1.test"}}});
    }
    return Ok({{"privateResources",
                {{{"id", 1},
                  {"name", "内部 Wiki"},
                  {"alias", "app.site1.test"},
                  {"destination", "10.77.1.10"},
                  {"aliasAddress", "10.77.1.10"},
                  {"destinationPort", "80"},
                  {"tcpPortRange", "80,443"},
                  {"mode", "direct"}}}}});
  }
  // Also reached by a known path with another method, such as POST /login.
  return std::nullopt;
}

std::optional<HttpReplySpec> FakeWebApi::Login(const HttpRequestRecord& r) {
  const std::string redirect = Query(r, "redirect_uri");
  const std::string challenge = Query(r, "code_challenge");
  const std::string method = Query(r, "code_challenge_method");
  const std::string state = Query(r, "state");
  std::string problem;
  // The first failing check names the problem. The refusal is a 400 page and not a redirect, so an
  // unaccepted redirect_uri never reaches a Location header.
  if (redirect != "tavren://auth-callback") problem = "redirect_uri 不受信任";
  else if (method != "S256") problem = "仅支持 S256 的 code_challenge_method";
  else if (challenge.size() != 43 || !IsBase64Url(challenge)) problem = "code_challenge 无效";
  else if (state.empty()) problem = "缺少 state";
  if (!problem.empty()) {
    return HttpReplySpec{400,
                         "<!doctype html><title>登录失败</title><p>" + HtmlEscape(problem) + "</p>",
                         {{"Content-Type", "text/html; charset=utf-8"}}};
  }
  std::string code;
  {
    unsigned char rnd[12];
    RAND_bytes(rnd, sizeof rnd);
    std::lock_guard g(mu_);
    // The counter keeps codes distinct whatever the random part is; the 12 random bytes add 16
    // characters, as in "code-1-" and 16 more.
    code = "code-" + std::to_string(++nextCode_) + "-" + Base64Url(rnd, sizeof rnd);
    codes_[code] = PendingCode{challenge, state, false};
  }
  // Encoding keeps a state such as "a&b" in one parameter, as "a%26b". The header takes this
  // string as it is, while the link in the page needs its '&' escaped for HTML.
  const std::string location = redirect + "?code=" + UrlEncode(code) + "&state=" + UrlEncode(state);
  return HttpReplySpec{
      302,
      "<!doctype html><title>登录成功</title><p><a href=\"" + HtmlEscape(location) + "\">返回 Tavren 客户端</a></p>",
      {{"Location", location}, {"Content-Type", "text/html; charset=utf-8"}}};
}

std::optional<HttpReplySpec> FakeWebApi::Exchange(const HttpRequestRecord& r) {
  // Without exceptions, bad JSON yields a discarded value, which is not an object. It is refused
  // here together with arrays and plain values, before anything is recorded.
  json body = json::parse(r.body, nullptr, false);
  if (!body.is_object()) return Err(400, "请求体无效");
  const std::string code = body.value("code", "");
  const std::string verifier = body.value("codeVerifier", "");
  // Held from lookup to issue, so two simultaneous requests cannot both spend one code.
  std::lock_guard g(mu_);
  // Recorded ahead of the checks, so Exchanges also shows refused attempts.
  exchanges_.push_back(body);
  auto it = codes_.find(code);
  if (code.empty() || it == codes_.end()) return Err(400, "授权码无效或已过期");
  // Spent codes stay in the map; that is how a repeat gets 409 while an unknown code gets 400.
  if (it->second.used) return Err(409, "授权码正在处理中，请勿重复请求");
  it->second.used = true;  // a code is good for one attempt, whatever its outcome
  if (verifier.empty() || Challenge(verifier) != it->second.challenge)
    return Err(400, "PKCE 校验失败 (code_verifier 不匹配)");
  // The code is already spent by now, so a retry that adds the fingerprint gets 409.
  if (body.value("deviceFingerprint", "").empty()) return Err(400, "缺少设备指纹");
  // Numbered from issued_, which logout leaves alone, so a revoked token's name is not issued
  // again.
  std::string token = "web-token-" + std::to_string(issued_.size() + 1);
  issued_.push_back(token);
  validTokens_.insert(token);
  // expires_in is only reported; no timer runs here, and a token stays valid until logout.
  return Ok({{"token", token}, {"expires_in", options_.expires_in}, {"userInfo", options_.user}});
}

std::vector<json> FakeWebApi::Exchanges() {
  std::lock_guard g(mu_);
  return exchanges_;
}
std::vector<std::string> FakeWebApi::IssuedTokens() {
  std::lock_guard g(mu_);
  return issued_;
}
size_t FakeWebApi::Logouts() {
  std::lock_guard g(mu_);
  return logouts_;
}
bool FakeWebApi::TokenValid(const std::string& token) {
  std::lock_guard g(mu_);
  return validTokens_.count(token) != 0;
}

}  // namespace tavren::testsupport
