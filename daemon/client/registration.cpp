/*
 * Runs the two repeating senders of a registration, the relay request and the register message, as
 * a small state machine under registerMu_. Begin starts the relay request, EndPingRequest and
 * AcceptRelays take in the server's offer and hand out the current epoch, and SendResults must be
 * given that epoch back before it starts the repeated register message. Stop ends both senders and
 * clears the awaited chain. The epoch is what ties a measurement, made without the lock, to the
 * registration it began in.
 */
#include "daemon/client/registration.h"

#include "daemon/client/chain_senders.h"
#include "daemon/internal/logger/logger.h"

namespace tavren::client {

Registration::Registration(int lockRank, Env env) : env_(std::move(env)), registerMu_(lockRank, "registerMu") {}

nlohmann::json Registration::messageLocked(bool relayWish) {
  nlohmann::json m = env_.message ? env_.message(relayWish) : nlohmann::json::object();
  m["chainId"] = generateChainId();
  return m;
}

std::optional<nlohmann::json> Registration::Begin(tunnel::ControlSignaler& ws, bool relayWish) {
  std::lock_guard r(registerMu_);
  if (!env_.registered()) {
    // A new connection of an unregistered run starts its registration over.
    if (stopRegister_) stopRegister_();
    stopRegister_ = nullptr;
    updateRegister_ = nullptr;
    if (stopPingRequest_) stopPingRequest_();
    stopPingRequest_ = nullptr;
    ++registerEpoch_;
  }
  // Only a registered run can still hold a sender here, since the branch above cleared both for an
  // unregistered one.
  if (stopRegister_ || stopPingRequest_) return std::nullopt;

  const std::string chainId = generateChainId();
  pendingPingChainId_ = chainId;
  logger::Debug("Requesting relays from server for ping selection");
  auto sender = ws.SendMessageInterval("client/ping/request", nlohmann::json{{"chainId", chainId}},
                                       env_.pingRequestInterval, env_.pingRequestMaxCount);
  stopPingRequest_ = sender.stop;
  return messageLocked(relayWish);
}

std::string Registration::EndPingRequest() {
  std::lock_guard r(registerMu_);
  if (stopPingRequest_) stopPingRequest_();
  stopPingRequest_ = nullptr;
  // The chain stays stored, because AcceptRelays still has to compare the offer with it.
  return pendingPingChainId_;
}

std::optional<uint64_t> Registration::AcceptRelays(const std::string& chainId, const std::string& requested) {
  std::lock_guard r(registerMu_);
  // With "a1" awaited, an offer under "b2" is dropped here. So is a repeat of "a1" once the chain
  // was cleared, since it then differs from the empty text.
  if (!chainId.empty() && chainId != pendingPingChainId_) {
    logger::Debug("Discarding duplicate/stale client/ping/relays (chainId=%s, expected=%s)", chainId, requested);
    return std::nullopt;
  }
  if (chainId.empty() && pendingPingChainId_.empty()) {
    logger::Debug("Discarding stale client/ping/relays after registration already completed");
    return std::nullopt;
  }
  // Clearing the chain makes a repeated offer fail one of the two tests above.
  pendingPingChainId_.clear();
  return registerEpoch_;
}

void Registration::SendResults(tunnel::ControlSignaler& ws, uint64_t epoch, bool relayWish,
                               const std::vector<relayping::RelayPingResult>& results,
                               const std::function<bool()>& runActive) {
  std::lock_guard r(registerMu_);
  if (registerEpoch_ != epoch || !runActive() || env_.registered()) {
    // The connect message, a new connection or the run's end reset the registration meanwhile.
    logger::Debug("Tunnel stopped or already registered during relay ping, skipping follow-up register interval");
    return;
  }
  nlohmann::json payload = messageLocked(relayWish);
  nlohmann::json resultsJson = results;
  logger::Debug("Sending registration message to server with public key: %s, relay: %v, pingResults: %+v",
                payload.value("publicKey", std::string()), relayWish, results);
  payload["pingResults"] = resultsJson;
  // Overwriting the stored function would lose the handle to a sender that may still be repeating,
  // so that one is stopped first.
  if (stopRegister_) stopRegister_();
  auto sender = ws.SendMessageInterval("client/wg/register", payload, env_.registerInterval, env_.registerMaxCount);
  stopRegister_ = sender.stop;
  updateRegister_ = sender.update;
}

void Registration::Stop() {
  std::lock_guard r(registerMu_);
  if (stopRegister_) {
    logger::Debug("Stopping registration interval");
    stopRegister_();
  }
  stopRegister_ = nullptr;
  updateRegister_ = nullptr;
  if (stopPingRequest_) {
    logger::Debug("Stopping relay ping request interval");
    stopPingRequest_();
  }
  stopPingRequest_ = nullptr;
  pendingPingChainId_.clear();
  // Bumped even when no sender was running: during a measurement the relay request has already
  // stopped and the second stage has not begun, so the epoch alone tells SendResults about the
  // reset.
  ++registerEpoch_;
}

void Registration::Update(const std::function<nlohmann::json()>& change) {
  std::lock_guard r(registerMu_);
  // Runs before the test for a sender because it also stores the value, which has to happen
  // without a second stage too.
  const nlohmann::json changed = change();
  if (updateRegister_) updateRegister_(changed);
}

}  // namespace tavren::client
