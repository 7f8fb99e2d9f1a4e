/*
 * Seals a small JSON identity message to each relay and sends it through the shared UDP socket on
 * a backoff schedule. StartMultipleRelays fills relays_ and launches runPunchTask, which resolves
 * names, sends bursts and sleeps in a LoopWaker between them. Changes to the rotation or the
 * intervals are made under mu_ and then signal that waker, so the task picks them up from a new
 * snapshot. TriggerHolePunch takes the same resolve and send path on the caller's thread and
 * leaves the schedule as it is.
 */
#include "daemon/internal/holepunch/manager.h"

#include <sodium.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "daemon/internal/logger/logger.h"
#include "platform/base/encoding.h"
#include "platform/base/format.h"
#include "platform/base/json.h"
#include "platform/base/strings.h"
#include "platform/netaddr/hostport.h"

namespace tavren::holepunch {

std::shared_ptr<Manager> Manager::NewManager(std::shared_ptr<bind::SharedBind> sharedBind, std::string clientID,
                                             std::string publicKey, std::vector<std::string> publicDNS,
                                             async::Clock& clock, EndpointResolver resolver, ManagerTiming timing) {
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<Manager>(new Manager(std::move(sharedBind), std::move(clientID), std::move(publicKey),
                                              std::move(publicDNS), clock, std::move(resolver), timing));
}

// An empty resolver falls back to SystemResolveEndpoint. The timing's bounds are stored twice, as
// the working values and as the defaults that ResetServerHolepunchInterval goes back to.
Manager::Manager(std::shared_ptr<bind::SharedBind> sharedBind, std::string clientID, std::string publicKey,
                 std::vector<std::string> publicDNS, async::Clock& clock, EndpointResolver resolver,
                 ManagerTiming timing)
    : sharedBind_(std::move(sharedBind)),
      clock_(clock),
      resolver_(resolver ? std::move(resolver) : EndpointResolver(SystemResolveEndpoint)),
      clientID_(std::move(clientID)),
      publicKey_(std::move(publicKey)),
      publicDNS_(std::move(publicDNS)),
      sendHolepunchInterval_(timing.intervalMin),
      sendHolepunchIntervalMin_(timing.intervalMin),
      sendHolepunchIntervalMax_(timing.intervalMax),
      defaultIntervalMin_(timing.intervalMin),
      defaultIntervalMax_(timing.intervalMax),
      sendFailureLog_(timing.sendFailureLogInterval) {}

// The key is the resolved address and port, so two endpoints that resolve to the same address
// share one allowance, as do scheduled and on-demand sends.
bool Manager::logSendFailure(const Endpoint& to) { return sendFailureLog_.Allow(to.DstToString(), clock_.Now()); }

// The task holds a plain this pointer, so the destructor has to wait for it. The wait also covers
// a task from an earlier run that was stopped but is still finishing its burst.
Manager::~Manager() {
  Stop();
  tasks_.Wait();
}

// Takes effect with the next datagram, since sendHolePunch copies the token for each one; no
// refresh is signalled.
void Manager::SetToken(std::string token) {
  std::lock_guard g(mu_);
  token_ = std::move(token);
}

void Manager::SetPublicDNS(std::vector<std::string> servers) {
  std::lock_guard g(mu_);
  publicDNS_ = std::move(servers);
}

bool Manager::Running() {
  std::lock_guard g(mu_);
  return running_;
}

Duration Manager::CurrentInterval() {
  std::lock_guard g(mu_);
  return sendHolepunchInterval_;
}

// ---- the datagram ----

Result<EncryptedPayload> Manager::encryptPayload(std::span<const uint8_t> plaintext,
                                                 const std::string& relayPublicKey) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and calling it for each datagram is fine.
  if (sodium_init() < 0) {
    return base::Errorf("failed to generate ephemeral private key: %w",
                        Error::New("libsodium could not be initialised"));
  }
  uint8_t priv[crypto_scalarmult_SCALARBYTES], pub[crypto_scalarmult_BYTES];
  randombytes_buf(priv, sizeof priv);
  // Clamped like every WireGuard private key.
  priv[0] &= 248;
  // Clears the top bit and sets the one below it: 0xFF becomes 0x7F, and 0x00 becomes 0x40.
  priv[31] = static_cast<uint8_t>((priv[31] & 127) | 64);
  crypto_scalarmult_base(pub, priv);

  auto relayKey = base::Base64Decode(relayPublicKey);
  if (!relayKey.ok()) {
    sodium_memzero(priv, sizeof priv);
    return base::Errorf("failed to parse server public key: %w", relayKey.error());
  }
  // crypto_scalarmult takes a bare pointer and reads 32 bytes from it, so a shorter key must be
  // turned away before the call.
  if (relayKey->size() != crypto_scalarmult_BYTES) {
    sodium_memzero(priv, sizeof priv);
    return base::Errorf("failed to parse server public key: %w",
                        base::Errorf("key must be 32 bytes, got %d", relayKey->size()));
  }
  uint8_t shared[crypto_scalarmult_BYTES];
  const int rc = crypto_scalarmult(shared, priv, relayKey->data());
  // The private key is wiped before rc is looked at, so success and failure both leave no copy on
  // the stack.
  sodium_memzero(priv, sizeof priv);
  // A nonzero result means the relay's key is a low-order point, whose product would be a
  // predictable secret.
  if (rc != 0) {
    sodium_memzero(shared, sizeof shared);
    return base::Errorf("failed to perform X25519 key exchange: %w", Error::New("low order point"));
  }
  uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
  randombytes_buf(nonce, sizeof nonce);
  // Room for the plaintext plus the 16-byte authentication tag: 70 bytes of JSON give 86 bytes of
  // ciphertext.
  std::vector<uint8_t> ct(plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long ctLen = 0;
  // The X25519 output is the cipher key as it stands, with no hashing step, so the opening side
  // has to derive it the same way. No additional data is bound in.
  crypto_aead_chacha20poly1305_ietf_encrypt(ct.data(), &ctLen, plaintext.data(), plaintext.size(), nullptr, 0, nullptr,
                                            nonce, shared);
  sodium_memzero(shared, sizeof shared);
  ct.resize(ctLen);
  return EncryptedPayload{base::Base64Encode(std::span<const uint8_t>(pub, sizeof pub)),
                          base::Base64Encode(std::span<const uint8_t>(nonce, sizeof nonce)),
                          base::Base64Encode(std::span<const uint8_t>(ct.data(), ct.size()))};
}

// Copies the token under mu_ and releases it before encrypting and writing, so a slow send does
// not hold up the other methods. Callers must therefore not hold mu_.
Error Manager::sendHolePunch(const Endpoint& addr, const std::string& relayPublicKey) {
  std::string token, clientID;
  {
    std::lock_guard g(mu_);
    token = token_;
    clientID = clientID_;
  }
  if (relayPublicKey.empty() || token.empty()) return Error::New("server public key or token is empty");
  // ordered_json keeps the fields in the order written here, whereas plain nlohmann::json would
  // sort them by name.
  nlohmann::ordered_json payload = {{"clientId", clientID}, {"token", token}, {"publicKey", publicKey_}};
  // Invalid UTF-8 from outside is replaced rather than refused: the relay only needs the fields.
  const std::string plain = base::EncodeJSON(payload);
  auto sealed = encryptPayload(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()),
                               relayPublicKey);
  if (!sealed.ok()) return base::Errorf("failed to encrypt payload: %w", sealed.error());
  nlohmann::ordered_json msg = {
      {"ephemeralPublicKey", sealed->ephemeralPublicKey}, {"nonce", sealed->nonce}, {"ciphertext", sealed->ciphertext}};
  const std::string datagram = base::EncodeJSON(msg);
  if (!sharedBind_) return base::Errorf("failed to write to UDP: %w", Error::New("no shared socket"));
  auto sent = sharedBind_->WriteToUDP(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size()), addr);
  if (!sent.ok()) return base::Errorf("failed to write to UDP: %w", sent.error());
  logger::Debug("Sent UDP hole punch to %s: %s", addr.DstToString(), datagram);
  return {};
}

// ---- resolution ----

Result<Endpoint> Manager::resolveRelay(const Relay& relay, const std::vector<std::string>& servers) {
  // Only the host part of the resolver's answer is used. An answer that does not split into host
  // and port is taken as a bare host, and its brackets are removed, so "[::1]" becomes "::1"
  // before the relay port is joined on.
  auto resolved = resolver_(relay.Endpoint, servers);
  if (!resolved.ok()) {
    logger::Warn("Failed to resolve endpoint %s: %v", relay.Endpoint, resolved.error());
    return resolved.error();
  }
  std::string host;
  if (auto hp = netaddr::SplitHostPort(*resolved); hp.ok()) {
    host = std::move(hp->host);
  } else {
    host = *resolved;
    if (base::HasPrefix(host, "[") && base::HasSuffix(host, "]")) host = host.substr(1, host.size() - 2);
  }
  const std::string text = netaddr::JoinHostPort(host, relay.RelayPort);
  auto addr = Endpoint::Parse(text);
  if (!addr.ok()) {
    logger::Error("Failed to resolve UDP address %s: %v", text, addr.error());
    return addr.error();
  }
  return *addr;
}

// Copies the server list first so that mu_ is free during lookups. A relay that fails to resolve
// is skipped, so the result can be shorter than the input or empty, and callers match entries by
// endpointName, not by position.
std::vector<Manager::resolvedRelay> Manager::resolveAll(const std::vector<Relay>& relays, bool logResolved) {
  std::vector<std::string> servers;
  {
    std::lock_guard g(mu_);
    servers = publicDNS_;
  }
  std::vector<resolvedRelay> out;
  for (const auto& r : relays) {
    auto addr = resolveRelay(r, servers);
    if (!addr.ok()) continue;
    if (logResolved) logger::Debug("Resolved relay: %s -> %s", r.Endpoint, addr->DstToString());
    out.push_back({*addr, r.PublicKey, r.Endpoint});
  }
  return out;
}

// ---- the punch task ----

Error Manager::StartMultipleRelays(const std::vector<Relay>& relays) {
  std::lock_guard g(mu_);
  // A refused start returns before relays_ is touched, so the current rotation survives.
  if (running_) {
    logger::Debug("UDP hole punch already running, skipping new request");
    return Error::New("hole punch already running");
  }
  relays_.clear();
  // Entries are keyed by endpoint, so when the list names one twice the later entry wins.
  for (const auto& r : relays) relays_[r.Endpoint] = r;
  running_ = true;
  // Each run gets its own waker. A stopped task that is still winding down keeps its old one,
  // which stays stopped and cannot take signals meant for the new run.
  auto waker = LoopWaker::New(clock_);
  stopChan_ = waker;
  logger::Debug("Starting UDP hole punch to %d relays with shared bind", relays_.size());
  tasks_.Go([this, waker] { runPunchTask(waker); });
  return {};
}

// Sends a first burst, then loops on the waker: a stop ends the run, a signal resolves everything
// anew and restarts the schedule, and a timer sends the next burst and lengthens the gap. The
// resolved list is local to the task and needs no lock; relays_ is read through snapshot copies.
void Manager::runPunchTask(std::shared_ptr<LoopWaker> waker) {
  auto snapshot = [&] {
    std::lock_guard g(mu_);
    std::vector<Relay> out;
    for (const auto& [ep, r] : relays_) out.push_back(r);
    return out;
  };
  auto burst = [&](const std::vector<resolvedRelay>& targets, bool initial) {
    for (const auto& t : targets) {
      if (auto err = sendHolePunch(t.remoteAddr, t.publicKey)) {
        // The continue skips only the logging; a failed relay does not keep the ones after it from
        // being tried.
        if (!logSendFailure(t.remoteAddr)) continue;
        if (initial) {
          logger::Warn("Failed to send initial hole punch to %s: %v", t.remoteAddr.DstToString(), err);
        } else {
          logger::Debug("Failed to send hole punch to %s: %v", t.remoteAddr.DstToString(), err);
        }
      }
    }
  };
  // Relays of the rotation that did not resolve last time; tried again at every burst.
  auto addUnresolved = [&](std::vector<resolvedRelay>& resolved) {
    // With relays a and b in the rotation and only a resolved, just b is looked up. Addresses
    // already found are kept until a refresh replaces the list.
    std::set<std::string> have;
    for (const auto& r : resolved) have.insert(r.endpointName);
    std::vector<Relay> missing;
    for (const auto& r : snapshot()) {
      if (!have.count(r.Endpoint)) missing.push_back(r);
    }
    if (missing.empty()) return;
    for (auto& r : resolveAll(missing, true)) resolved.push_back(std::move(r));
  };
  auto restartInterval = [&] {
    Duration d;
    {
      std::lock_guard g(mu_);
      sendHolepunchInterval_ = sendHolepunchIntervalMin_;
      d = sendHolepunchInterval_;
    }
    waker->Arm(d);
  };

  std::vector<resolvedRelay> resolved = resolveAll(snapshot(), true);
  burst(resolved, true);
  if (resolved.empty()) logger::Info("No exit nodes available yet, waiting for nodes to be added");
  // The timer is armed even when nothing resolved, so failed names are tried again after the
  // minimum interval.
  restartInterval();

  for (;;) {
    auto wake = waker->Wait();
    if (wake == LoopWaker::Wake::kStop) {
      logger::Debug("Hole punch stopped by signal");
      break;
    }
    if (wake == LoopWaker::Wake::kSignal) {
      logger::Info("Refreshing exit nodes for hole punching");
      // Replacing the whole list is what drops removed relays, since the timer path only adds to
      // it.
      resolved = resolveAll(snapshot(), true);
      if (resolved.empty()) {
        logger::Warn("No exit nodes available after refresh");
      } else {
        logger::Info("Updated resolved nodes count: %d", resolved.size());
      }
      // Arming before the burst also clears a timer expiry that arrived along with the signal,
      // which would otherwise cause a second burst right after this one.
      restartInterval();
      burst(resolved, false);
      continue;
    }
    addUnresolved(resolved);
    Duration current;
    {
      std::lock_guard g(mu_);
      current = sendHolepunchInterval_;
    }
    // With no address to send to, the interval is not doubled, so a relay that resolves later
    // still starts from the short gaps.
    if (!resolved.empty()) {
      burst(resolved, false);
      std::lock_guard g(mu_);
      // From 1 s with a 60 s maximum the gaps run 1, 2, 4, 8, 16, 32 and then min(60, 64) = 60. If
      // the bounds changed during the burst, a signal is pending too, and the next Wait leads to a
      // restart from the new minimum.
      Duration next = std::min(sendHolepunchIntervalMax_, sendHolepunchInterval_ * 2);
      if (next != sendHolepunchInterval_) {
        sendHolepunchInterval_ = next;
        logger::Debug("Increased hole punch interval to %v", next);
      }
      current = sendHolepunchInterval_;
    }
    waker->Arm(current);
  }
  // If Manager::Stop came during a burst, the Arm after it left a new timer behind; this second
  // Stop cancels it.
  waker->Stop();
  std::lock_guard g(mu_);
  // A Stop and a new start may have come meanwhile: only the task's own run ends here.
  if (stopChan_ == waker) {
    stopChan_.reset();
    running_ = false;
  }
  logger::Info("Hole punch task ended for all relays");
}

// Does not wait for the task, so a burst under way may still send after this returns. The rotation
// is kept, and a second call finds running_ false and does nothing.
void Manager::Stop() {
  std::shared_ptr<LoopWaker> waker;
  {
    std::lock_guard g(mu_);
    if (!running_) return;
    waker = std::move(stopChan_);
    stopChan_.reset();
    running_ = false;
  }
  if (waker) waker->Stop();
  logger::Info("Hole punch manager stopped");
}

// ---- the rotation ----

void Manager::signalRefreshLocked() {
  // Callers hold mu_, so the order is mu_ first and the waker's mutex second; LoopWaker never
  // calls back into Manager. With no task running, the change is just stored.
  if (running_ && stopChan_) stopChan_->Signal();  // merges with a pending refresh
}

bool Manager::AddRelay(const std::string& endpoint, uint16_t relayPort, const std::string& publicKey,
                       std::vector<int64_t> siteIds) {
  std::lock_guard g(mu_);
  // An existing entry is left as it is, including its port, key and site list; to change one,
  // remove it first.
  if (relays_.count(endpoint)) {
    logger::Debug("Relay %s already exists in rotation", endpoint);
    return false;
  }
  relays_[endpoint] = Relay{endpoint, relayPort, publicKey, std::move(siteIds)};
  logger::Info("Added relay %s to hole punch rotation", endpoint);
  signalRefreshLocked();
  return true;
}

bool Manager::RemoveRelay(const std::string& endpoint) {
  std::lock_guard g(mu_);
  if (!relays_.erase(endpoint)) {
    logger::Debug("Relay %s not found in rotation", endpoint);
    return false;
  }
  logger::Info("Removed relay %s from hole punch rotation", endpoint);
  signalRefreshLocked();
  return true;
}

int Manager::RemoveRelaysByPeer(int64_t siteId) {
  std::lock_guard g(mu_);
  int removed = 0;
  for (auto it = relays_.begin(); it != relays_.end();) {
    auto& ids = it->second.SiteIds;
    // A relay that does not list the site is passed over, which also means one added with an empty
    // site list is never removed here.
    if (std::find(ids.begin(), ids.end(), siteId) == ids.end()) {
      ++it;
      continue;
    }
    std::erase(ids, siteId);
    // Removing site 1 from a relay with sites {1, 2} leaves {2}, adds nothing to the count and
    // needs no refresh, as the datagrams do not depend on sites.
    if (!ids.empty()) {
      logger::Info("Removed peer %d from relay %s site IDs", siteId, it->first);
      ++it;
      continue;
    }
    logger::Info("Removed relay %s as no more site IDs remain after removing peer %d", it->first, siteId);
    // erase invalidates the current iterator and returns the next one, so the log line that reads
    // the key has to come before it.
    it = relays_.erase(it);
    removed++;
  }
  if (removed > 0) signalRefreshLocked();
  return removed;
}

std::vector<Relay> Manager::GetRelays() {
  std::lock_guard g(mu_);
  std::vector<Relay> out;
  for (const auto& [ep, r] : relays_) out.push_back(r);
  return out;
}

void Manager::setIntervalsLocked(Duration minInterval, Duration maxInterval) {
  sendHolepunchIntervalMin_ = minInterval;
  sendHolepunchIntervalMax_ = maxInterval;
  // The current interval is reset here as well as in the task, so CurrentInterval is right at
  // once, even when no task runs.
  sendHolepunchInterval_ = minInterval;
  signalRefreshLocked();
}

void Manager::SetServerHolepunchInterval(Duration minInterval, Duration maxInterval) {
  std::lock_guard g(mu_);
  logger::Info("Set hole punch intervals: min=%v, max=%v", minInterval, maxInterval);
  setIntervalsLocked(minInterval, maxInterval);
}

void Manager::ResetServerHolepunchInterval() {
  std::lock_guard g(mu_);
  logger::Info("Reset hole punch intervals to defaults: min=%v, max=%v", defaultIntervalMin_, defaultIntervalMax_);
  setIntervalsLocked(defaultIntervalMin_, defaultIntervalMax_);
}

// Works whether or not the punch task is running, on a copy of the rotation taken under mu_.
Error Manager::TriggerHolePunch() {
  std::vector<Relay> relays;
  {
    std::lock_guard g(mu_);
    if (relays_.empty()) return Error::New("no relays configured");
    for (const auto& [ep, r] : relays_) relays.push_back(r);
  }
  logger::Info("Triggering on-demand hole punch to %d relays", relays.size());
  size_t sent = 0;
  for (const auto& t : resolveAll(relays, false)) {
    if (auto err = sendHolePunch(t.remoteAddr, t.publicKey)) {
      if (logSendFailure(t.remoteAddr)) {
        logger::Warn("Failed to send on-demand hole punch to %s: %v", t.remoteAddr.DstToString(), err);
      }
      continue;
    }
    logger::Debug("Sent on-demand hole punch to %s", t.remoteAddr.DstToString());
    sent++;
  }
  // One successful send is enough for success. The total logged below counts unresolved relays
  // too, so two relays with one unresolved give 1/2.
  if (sent == 0) return Error::New("failed to send hole punch to any relay");
  logger::Info("Successfully sent on-demand hole punch to %d/%d relays", sent, relays.size());
  return {};
}

}  // namespace tavren::holepunch
