// The control channel's callbacks of a run: connect (which begins the registration handshake of
// registration.h), the relay offer and its measurement, authentication error, error and terminate
// messages.
#include "daemon/client/client.h"
#include "daemon/internal/logger/logger.h"
#include "platform/base/format.h"
#include "platform/base/json.h"
#include "platform/base/json_fields.h"

namespace tavren::client {

// Serves both client/error and client/terminate, which are decoded into the same type;
// handleTerminate does not use Terminal.
void DecodeFields(base::JSONFields& f, ClientErrorData& d) {
  f.Read("code", d.Code).Read("message", d.Message).Read("terminal", d.Terminal);
}

namespace {

// The relay wish of the registration: a relay is asked for when hole punching is off or relaying is
// forced.
bool RelayWish(const TunnelConfig& config) { return config.Holepunch ? config.ForceRelay : true; }

}  // namespace

// Builds the registration payload from the current key, user token and client configuration. The
// version and the agent each go out under two keys with the same value.
nlohmann::json Client::registrationMessage(bool relay) {
  nlohmann::json fingerprint, postures;
  {
    // The lock covers just the copying of the two documents; the key and the token are fetched
    // after its release. A document that is not set becomes an empty object, so the server gets {}
    // and not null.
    std::lock_guard m(metaMu_);
    fingerprint = fingerprint_ ? *fingerprint_ : nlohmann::json::object();
    postures = postures_ ? *postures_ : nlohmann::json::object();
  }
  return nlohmann::json{{"publicKey", publicKeyBase64()},
                        {"relay", relay},
                        {"version", clientConfig_.Version},
                        {"clientVersion", clientConfig_.Version},
                        {"agent", clientConfig_.Agent},
                        {"clientAgent", clientConfig_.Agent},
                        {"userToken", getUserToken()},
                        {"fingerprint", fingerprint},
                        {"postures", postures}};
}

// Binds the channel's callbacks to one run. Most handlers hold the run by shared pointer, which
// keeps it alive while they are registered and lets them recognise, through runActive, that it has
// ended. They also hold a bare this, so the client must outlive their use.
void Client::registerWSHandlers(const TunnelConfig& config, const std::shared_ptr<Run>& run) {
  auto ws = getWebsocket();
  if (!ws) return;
  // The handlers run after this call has returned, when the caller's config may be gone, so they
  // capture a clone.
  const TunnelConfig copy = config.Clone();
  ws->RegisterHandler("client/wg/connect", [this, run](const websocket::WSMessage& m) { handleConnect(m, run); });
  ws->RegisterHandler("client/error", [this](const websocket::WSMessage& m) { handleClientError(m); });
  ws->RegisterHandler("client/terminate", [this, run](const websocket::WSMessage& m) { handleTerminate(m, run); });
  siteHandlers_.Register(*ws);
  registerRelayGatewayHandlers(*ws, run);
  ws->RegisterHandler("client/ping/relays",
                      [this, copy, run](const websocket::WSMessage& m) { handlePingRelays(m, copy, run); });
  ws->OnConnect([this, copy, run]() { return handleWSOnConnect(copy, run); });
  ws->OnTokenUpdate([this](const std::string& token, const std::vector<websocket::Relay>& relays) {
    handleWSTokenUpdate(token, relays);
  });
  ws->OnAuthError([this, run](int status, const std::string& message) { handleWSAuthError(status, message, run); });
}

// Returns an empty Error on every path, including a failed send, which is only logged; the channel
// therefore never sees a registration problem as a failed connect.
Error Client::handleWSOnConnect(const TunnelConfig& config, const std::shared_ptr<Run>& run) {
  logger::Info("Websocket Connected");
  if (!runActive(run)) {
    logger::Debug("Tunnel is no longer running, skipping registration and connection status update");
    if (apiServer_) apiServer_->SetConnectionStatus(false);
    return Error();
  }
  if (apiServer_) apiServer_->SetConnectionStatus(true);
  clock_.Sleep(run->ctx, deps_.timing.RegisterDelay);
  // The run can end during the delay, so both the run and its context are checked again before
  // anything is sent.
  if (!runActive(run) || run->ctx.Done()) {
    logger::Debug("Tunnel stopped during delay, skipping registration");
    return Error();
  }
  // Fetched after the delay, not before, so that the message goes to the channel current at that
  // moment.
  auto ws = getWebsocket();
  if (!ws) return Error();

  auto registration = registration_.Begin(*ws, RelayWish(config));
  if (!registration) return Error();  // this connection's registration is under way
  if (Error err = ws->SendMessage("client/wg/register", *registration)) {
    logger::Error("Failed to send registration message: %v", err);
  }
  // A task of its own keeps a slow callback from holding up the connect handler.
  if (clientConfig_.OnRegistered) goTask(clientConfig_.OnRegistered);
  return Error();
}

void Client::handlePingRelays(const websocket::WSMessage& msg, const TunnelConfig& config,
                              const std::shared_ptr<Run>& run) {
  logger::Debug("Received relay ping request");
  // Taken before any early return, so the outstanding request is ended even if this answer is then
  // dropped as stale or undecodable.
  const std::string requested = registration_.EndPingRequest();
  if (!runActive(run)) {
    logger::Debug("Tunnel is no longer running, skipping relay ping");
    return;
  }
  auto data = base::DecodeJSON<relayping::RelayPingData>(msg.Data, "data");
  if (!data.ok()) {
    logger::Error("Error unmarshaling relay data: %v", data.error());
    return;
  }
  // Acceptance comes before the test for an empty list, so an offer without relays still passes
  // through it. The epoch returned here accompanies the measurement until its results are handed
  // over.
  const auto epoch = registration_.AcceptRelays(data->ChainID, requested);
  if (!epoch) return;  // logged
  if (data->Relays.empty()) {
    logger::Info("No relays provided");
    return;
  }
  // Measuring takes seconds per relay: do it on a task of the run, so the channel keeps reading (and a
  // stop ends the measurement at once).
  const bool relayWish = RelayWish(config);
  // The task owns the moved relay list and a plain copy of the wish, so nothing in it refers to
  // the message or the config. The lambda is mutable because the list is moved on once more.
  goTask([this, relays = std::move(data->Relays), relayWish, epoch = *epoch, run]() mutable {
    finishRelayPing(std::move(relays), relayWish, epoch, run);
  });
}

void Client::finishRelayPing(std::vector<relayping::RelayTarget> relays, bool relayWish, uint64_t epoch,
                             const std::shared_ptr<Run>& run) {
  // An injected pingRelays replaces the real measurement; either way the run's token is passed
  // along so that a stop can reach it.
  std::vector<relayping::RelayPingResult> results;
  if (deps_.pingRelays) {
    results = deps_.pingRelays(relays, run->ctx.token());
  } else {
    relayping::Options opts;
    opts.stop = run->ctx.token();
    results = relayping::PingRelays(relays, "", false, opts);
  }
  // The measurement may have outlasted the run, or registration may have completed meanwhile; in
  // both cases the results are of no more use.
  if (!runActive(run) || registered_.load() || run->ctx.Done()) {
    logger::Debug("Tunnel stopped or already registered during relay ping, skipping follow-up register interval");
    return;
  }
  auto ws = getWebsocket();
  if (!ws) return;

  // The epoch is the one from before the measurement, which keeps the results tied to the offer
  // they belong to. The run check is passed as a callable, so it gives the state at the time of
  // the call.
  registration_.SendResults(*ws, epoch, relayWish, results, [&] { return runActive(run); });
}

void Client::handleWSAuthError(int status, const std::string& message, const std::shared_ptr<Run>& run) {
  if (!runActive(run)) {
    logger::Debug("Tunnel stopped, ignoring auth error");
    return;
  }
  logger::Error("Authentication error (status %d): %s. Terminating tunnel.", status, message);
  if (apiServer_) {
    // Set before the stop is launched, so the local API already has the reason while the tunnel is
    // being taken down.
    apiServer_->SetTerminated(true);
    apiServer_->SetClientError("AUTH_EXPIRED", message, false);
  }
  // StopTunnel waits for the run's task and closes this channel: never on the channel's own task. It
  // stops only this run, never one started after it.
  goTask([this, status, message, run] {
    stopTunnelForRun(run->generation);
    if (clientConfig_.OnAuthError) {
      // The callback task gets its own copy and does not touch the client. It is merely launched
      // here, so it may still be running when triggerTerminatedOnce is called.
      auto cb = clientConfig_.OnAuthError;
      goTask([cb, status, message] { cb(status, message); });
    }
    triggerTerminatedOnce(run);
  });
}

// Only reports the error, to the local API and the callback; it does not stop the tunnel, even
// when Terminal is set.
void Client::handleClientError(const websocket::WSMessage& msg) {
  logger::Debug("收到客户端错误消息: %v", base::EncodeJSON(msg.Data));
  // This handler is registered without a run, so it can ask only whether a tunnel is running, not
  // which one.
  if (!tunnelRunning_.load()) {
    logger::Debug("隧道已停止，忽略错误消息");
    return;
  }
  auto data = base::DecodeJSON<ClientErrorData>(msg.Data, "data");
  if (!data.ok()) {
    logger::Error("反序列化客户端错误数据失败: %v", data.error());
    return;
  }
  logger::Error("客户端错误 (code: %s): %s", data->Code, data->Message);
  if (apiServer_) apiServer_->SetClientError(data->Code, data->Message, data->Terminal);
  if (clientConfig_.OnClientError) {
    auto cb = clientConfig_.OnClientError;
    goTask([cb, code = data->Code, message = data->Message] { cb(code, message); });
  }
}

// Ends the run unless the payload gives the inactivity code. A null payload or one that cannot be
// decoded still leads to the stop, just without an error for the local API.
void Client::handleTerminate(const websocket::WSMessage& msg, const std::shared_ptr<Run>& run) {
  logger::Info("Received terminate message");
  if (!runActive(run)) {
    logger::Debug("Tunnel stopped, ignoring terminate message");
    return;
  }
  if (!msg.Data.is_null()) {
    auto data = base::DecodeJSON<ClientErrorData>(msg.Data, "data");
    if (!data.ok()) {
      logger::Error("Error unmarshaling terminate error data: %v", data.error());
    } else {
      logger::Info("Terminate reason (code: %s): %s", data->Code, data->Message);
      if (data->Code == "TERMINATED_INACTIVITY") {
        logger::Info("Ignoring...");
        // Leaves before SetClientError and SetTerminated, so the run continues and the local API
        // shows no trace of the message.
        return;
      }
      // The server ended the run: the error is final whatever the payload says.
      if (apiServer_) apiServer_->SetClientError(data->Code, data->Message, true);
    }
  }
  if (apiServer_) apiServer_->SetTerminated(true);
  // The stop runs on a separate task for the same reason as in handleWSAuthError, and the
  // generation limits it to this run. The termination notice follows only after the stop has
  // returned.
  goTask([this, run] {
    stopTunnelForRun(run->generation);
    triggerTerminatedOnce(run);
  });
}

}  // namespace tavren::client
