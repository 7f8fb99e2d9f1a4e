// A control server for tests, on loopback: serves the token endpoint "/api/client/token" and the
// WebSocket "/api/ws" over TLS (a self-signed certificate made at start) or plain TCP, records what
// it receives, and can be scripted: reply to message types, push messages, refuse tokens or the
// upgrade, drop every connection, or accept connections and never answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavren::testsupport {

struct HttpRequestRecord {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;  // in the order sent, decoded
  std::map<std::string, std::string> headers;              // lower-case names
  std::string body;
};

struct HttpReplySpec {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Location", "..."}
};

struct WsMessageRecord {
  int session = 0;  // 1 for the first WebSocket session, and so on
  std::string raw;  // the frame's text as received
  std::string type;
  nlohmann::json data;
  int64_t configVersion = 0;
  bool hasConfigVersion = false;
};

class FakeControlServer {
 public:
  struct Options {
    bool tls = true;
    uint16_t port = 0;  // on 127.0.0.1; 0 picks a free one
  };
  using Ms = std::chrono::milliseconds;
  // Returns the message to send back on the same session, or nothing.
  using Reply = std::function<std::optional<nlohmann::json>(const WsMessageRecord&)>;
  // Answers a plain HTTP request, or nothing to leave it to the built-in routes.
  using HttpHandler = std::function<std::optional<HttpReplySpec>(const HttpRequestRecord&)>;

  FakeControlServer();
  explicit FakeControlServer(Options options);
  ~FakeControlServer();
  FakeControlServer(const FakeControlServer&) = delete;
  FakeControlServer& operator=(const FakeControlServer&) = delete;

  uint16_t Port() const;
  // "https://127.0.0.1:<port>" (or http) followed by path.
  std::string Endpoint(const std::string& path = "") const;

  // Token endpoint. Status 200 issues "token-<n>" with the relays set (or the fixed body of
  // SetTokenReply, or the raw body given here); any other status answers with that status and body.
  void SetTokenStatus(int status, std::string body = "");
  void SetTokenReply(std::optional<nlohmann::json> body);
  void SetRelays(nlohmann::json relays);
  std::string LastIssuedToken();

  // Upgrade: 0 accepts; another status refuses every upgrade with it. With RequireIssuedToken, an
  // upgrade whose token was never issued (or was revoked) is refused with 401.
  void SetUpgradeStatus(int status);
  void RequireIssuedToken(bool require);
  void RevokeTokens();
  // New connections are accepted and then never answered.
  void SetStall(bool stall);

  // WebSocket scripting.
  void OnMessage(const std::string& type, Reply reply);
  // Answers the daemon's path-change requests as a server that has a relay: "client/wg/relay" with
  // "client/wg/peer/relay" (the relay given, the request's site and chain id) and "client/wg/unrelay"
  // with "client/wg/peer/unrelay" (the site's direct endpoint from directFor, the chain id).
  void AnswerRelayRequests(std::string relayEndpoint, uint16_t relayPort,
                           std::function<std::string(int64_t siteId)> directFor);
  void Send(const nlohmann::json& message);               // a text frame to every open session
  void SendRaw(const std::string& payload, bool binary);  // any frame to every open session
  void SendClose(uint16_t code);                          // a close frame to every open session
  void DropConnections();                                 // closes every socket without a close frame

  // Plain HTTP: the handler is asked first for every request that is not a WebSocket upgrade.
  void OnHttp(HttpHandler handler);
  // The server's certificate in PEM (TLS clients trust it as their only root); "" without TLS.
  std::string CertificatePem() const;

  // Observations.
  std::vector<HttpRequestRecord> HttpRequests();  // every request the handler (or web API) answered
  std::vector<HttpRequestRecord> TokenRequests();
  std::vector<HttpRequestRecord> Upgrades();  // every upgrade request, accepted or not
  std::vector<WsMessageRecord> Received();
  size_t Count(const std::string& type);
  size_t SessionsAccepted();
  size_t OpenSessions();
  size_t PingsReceived();
  size_t CloseFramesReceived();
  std::vector<int> CloseCodes();  // statuses of the close frames that ended sessions
  size_t StalledConnections();    // connections accepted while stalling
  // The nth (1-based) message of the type, waiting up to timeout for it.
  std::optional<WsMessageRecord> WaitForMessage(const std::string& type, Ms timeout = Ms(5000), size_t nth = 1);
  bool WaitForTokenRequests(size_t n, Ms timeout = Ms(5000));
  bool WaitForUpgrades(size_t n, Ms timeout = Ms(5000));
  bool WaitForSessions(size_t n, Ms timeout = Ms(5000));
  bool WaitForOpenSessions(size_t n, Ms timeout = Ms(5000));
  bool WaitForCloseFrames(size_t n, Ms timeout = Ms(5000));
  bool WaitUntil(const std::function<bool()>& pred, Ms timeout = Ms(5000));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Gzip-compresses data (for binary frames in tests).
std::string GzipCompress(const std::string& data);

}  // namespace tavren::testsupport
