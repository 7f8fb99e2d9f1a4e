// Path-change signals: "client/wg/relay", "client/wg/unrelay", "client/wg/local" and
// "client/wg/unlocal", each repeated by the control channel (every 2 s, at most 10 sends) under a
// fresh chain identifier until the server's answer cancels it by that identifier.
//
// The tables stay bounded however long an outage lasts: a site has at most one live sender per kind
// (a request while one is live is already being repeated, so it starts nothing new), a request of
// the contrary kind (unrelay after relay, unlocal after local) stops the sender it contradicts, and
// a sender whose sends are over leaves its table at the next request. An answer that arrives after
// that finds no sender and only logs.
//
// "Live" is what the control channel says: a repetition ends early when the connection it began on
// drops, and a request after that starts a new one, sent on the next connection; a request made while
// the channel is down waits in its repetition and goes out once the channel is back.
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "daemon/internal/logger/logger.h"
#include "daemon/internal/peers/monitor/peer_monitor.h"
#include "platform/base/encoding.h"

namespace tavren::peers::monitor {

std::string generateChainId() {
  std::array<uint8_t, 8> b{};
  if (sodium_init() < 0) std::abort();  // no secure random source: nothing sensible can go on
  randombytes_buf(b.data(), b.size());
  return base::HexEncode(std::span<const uint8_t>(b.data(), b.size()));
}

namespace {

const char* typeOf(int kind) {
  static const char* const kTypes[] = {"client/wg/relay", "client/wg/unrelay", "client/wg/local", "client/wg/unlocal"};
  return kTypes[kind];
}

}  // namespace

Error PeerMonitor::sendRelay(int64_t siteId) {
  if (!wsClient_) return Error::New("websocket client is nil");
  return startSender(signalKind::kRelay, siteId, "");
}

Error PeerMonitor::sendUnRelay(int64_t siteId) {
  if (!wsClient_) return Error::New("websocket client is nil");
  return startSender(signalKind::kUnrelay, siteId, "");
}

void PeerMonitor::sendLocal(int64_t siteId, const std::string& endpoint) {
  if (!wsClient_) return;
  (void)startSender(signalKind::kLocal, siteId, endpoint);  // never fails with a signaler
}

void PeerMonitor::sendUnLocal(int64_t siteId) {
  if (!wsClient_) return;
  (void)startSender(signalKind::kUnlocal, siteId, "");  // never fails with a signaler
}

Error PeerMonitor::startSender(signalKind kind, int64_t siteId, const std::string& endpoint) {
  const bool relayTable = kind == signalKind::kRelay || kind == signalKind::kUnrelay;
  auto& table = relayTable ? relaySends_ : localSends_;
  auto& mu = relayTable ? relaySendMu_ : localSendMu_;
  const signalKind contrary = kind == signalKind::kRelay     ? signalKind::kUnrelay
                              : kind == signalKind::kUnrelay ? signalKind::kRelay
                              : kind == signalKind::kLocal   ? signalKind::kUnlocal
                                                             : signalKind::kLocal;
  const auto now = clock_.Now();

  // Held across the send so that two tasks asking at once start one sender, not two; the send
  // itself only arms the channel's repetition and returns.
  std::lock_guard g(mu);
  for (auto it = table.begin(); it != table.end();) {
    const pathSender& s = it->second;
    // The channel knows when a repetition ended early (its connection dropped) or has not begun yet
    // (asked while the channel was down: it goes out once the channel is back).
    const bool ended = s.done ? s.done() : s.endsAt <= now;
    const bool contradicted = s.siteId == siteId && s.kind == contrary;
    if (!ended && s.siteId == siteId && s.kind == kind && kind != signalKind::kLocal) {
      logger::Debug("%s for site %d already repeating (chain %s)", typeOf(static_cast<int>(kind)), siteId, it->first);
      return {};
    }
    // A local report names its endpoint: a new endpoint replaces the report of the old one.
    const bool replaced = !ended && s.siteId == siteId && s.kind == kind;
    if (ended || contradicted || replaced) {
      if (s.stop) s.stop();
      it = table.erase(it);
    } else {
      ++it;
    }
  }

  const std::string chainId = generateChainId();
  nlohmann::json data = {{"siteId", siteId}};
  if (kind == signalKind::kLocal) data["endpoint"] = endpoint;
  data["chainId"] = chainId;
  auto sender = wsClient_->SendMessageInterval(typeOf(static_cast<int>(kind)), data, timing_.signalInterval,
                                               timing_.signalMaxCount);
  table[chainId] =
      pathSender{siteId, kind, sender.stop, sender.done, now + timing_.signalInterval * timing_.signalMaxCount};

  switch (kind) {
    case signalKind::kRelay: logger::Info("Sent relay message for site %d (chain %s)", siteId, chainId); break;
    case signalKind::kUnrelay: logger::Info("Sent unrelay message for site %d (chain %s)", siteId, chainId); break;
    case signalKind::kLocal:
      logger::Info("Sent local-connection message for site %d (%s, chain %s)", siteId, endpoint, chainId);
      break;
    case signalKind::kUnlocal:
      logger::Info("Sent unlocal-connection message for site %d (chain %s)", siteId, chainId);
      break;
  }
  return {};
}

void PeerMonitor::cancelSend(std::map<std::string, pathSender>& table, async::RankedMutex& mu,
                             const std::string& chainId, bool relay) {
  std::lock_guard g(mu);
  if (chainId.empty()) {
    for (auto& [id, s] : table) {
      if (s.stop) s.stop();
    }
    table.clear();
    logger::Info(relay ? "Cancelled all relay senders" : "Cancelled all local-connection senders");
    return;
  }
  auto it = table.find(chainId);
  if (it == table.end()) {
    if (relay) {
      logger::Warn("CancelRelaySend: no active sender for chain %s", chainId);
    } else {
      logger::Warn("CancelLocalSend: no active sender for chain %s", chainId);
    }
    return;
  }
  if (it->second.stop) it->second.stop();
  table.erase(it);
  if (relay) {
    logger::Info("Cancelled relay sender for chain %s", chainId);
  } else {
    logger::Info("Cancelled local-connection sender for chain %s", chainId);
  }
}

void PeerMonitor::CancelRelaySend(const std::string& chainId) { cancelSend(relaySends_, relaySendMu_, chainId, true); }

void PeerMonitor::CancelLocalSend(const std::string& chainId) { cancelSend(localSends_, localSendMu_, chainId, false); }

void PeerMonitor::cancelAllSenders() {
  for (auto* t : {&relaySends_, &localSends_}) {
    auto& mu = t == &relaySends_ ? relaySendMu_ : localSendMu_;
    std::lock_guard g(mu);
    for (auto& [id, s] : *t) {
      if (s.stop) s.stop();
    }
    t->clear();
  }
}

size_t PeerMonitor::RelaySendCount() {
  std::lock_guard g(relaySendMu_);
  return relaySends_.size();
}

size_t PeerMonitor::LocalSendCount() {
  std::lock_guard g(localSendMu_);
  return localSends_.size();
}

}  // namespace tavren::peers::monitor
