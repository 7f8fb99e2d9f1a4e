// The hole-punch manager: sends encrypted hole-punch datagrams from the run's shared UDP socket to
// every relay in its rotation. Each datagram opens, and by repetition keeps open, the NAT mapping of
// that socket toward the relay, and tells the relay who stands behind it: the client id, the control
// channel's token and the client's WireGuard public key, sealed with ChaCha20-Poly1305 under an X25519
// secret between a fresh ephemeral key and the relay's public key.
//
// One manager per tunnel run. The punch task sends a burst when it starts and when the rotation or
// the intervals change (the refresh signal), then repeats at an interval that starts at the minimum
// (1 s) and doubles up to the maximum (60 s). `TriggerHolePunch` sends one burst on the caller's task.
// Relays whose names do not resolve are tried again at every burst until they do.
//
// Thread-safe: `mu_` guards every field but the log throttle; names are resolved and datagrams sent
// outside it. A send that keeps failing (the socket's send gate holding it back) is logged once per
// relay and interval.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "daemon/internal/bind/shared_bind.h"
#include "daemon/internal/holepunch/holepunch_tester.h"
#include "daemon/internal/holepunch/loop_waker.h"
#include "daemon/internal/logger/throttle.h"
#include "platform/async/clock.h"
#include "platform/async/tasks.h"
#include "platform/base/error.h"

namespace tavren::holepunch {

// The port relays receive hole-punch datagrams on when the server names none.
inline constexpr uint16_t kDefaultRelayPort = 21820;

// One relay in the rotation, keyed by its endpoint.
struct Relay {
  std::string Endpoint;  // host as the server gives it; any port in it is ignored
  uint16_t RelayPort = 0;
  std::string PublicKey;  // X25519, standard Base64 of 32 bytes
  std::vector<int64_t> SiteIds;
  bool operator==(const Relay&) const = default;
};

struct ManagerTiming {
  Duration intervalMin = std::chrono::seconds(1);
  Duration intervalMax = std::chrono::seconds(60);
  // A relay whose hole punches keep failing is logged once per this interval.
  Duration sendFailureLogInterval = std::chrono::seconds(30);
};

// The sealed datagram's three fields, standard Base64.
struct EncryptedPayload {
  std::string ephemeralPublicKey;
  std::string nonce;
  std::string ciphertext;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  static std::shared_ptr<Manager> NewManager(std::shared_ptr<bind::SharedBind> sharedBind, std::string clientID,
                                             std::string publicKey, std::vector<std::string> publicDNS,
                                             async::Clock& clock = async::RealClock(),
                                             EndpointResolver resolver = nullptr, ManagerTiming timing = {});
  // Stops the punch task and waits for it.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetToken(std::string token);
  void SetPublicDNS(std::vector<std::string> servers);

  // Replaces the rotation and starts the punch task; "hole punch already running" while it runs.
  Error StartMultipleRelays(const std::vector<Relay>& relays);
  void Stop();

  bool AddRelay(const std::string& endpoint, uint16_t relayPort, const std::string& publicKey,
                std::vector<int64_t> siteIds);
  bool RemoveRelay(const std::string& endpoint);
  // Drops the site from every relay's list; relays left without sites leave the rotation. The count
  // of relays removed.
  int RemoveRelaysByPeer(int64_t siteId);
  std::vector<Relay> GetRelays();

  void SetServerHolepunchInterval(Duration minInterval, Duration maxInterval);
  void ResetServerHolepunchInterval();

  // One burst to every relay now; "no relays configured" or "failed to send hole punch to any relay".
  Error TriggerHolePunch();

  Error sendHolePunch(const Endpoint& addr, const std::string& relayPublicKey);
  static Result<EncryptedPayload> encryptPayload(std::span<const uint8_t> plaintext, const std::string& relayPublicKey);

  bool Running();
  Duration CurrentInterval();

 private:
  struct resolvedRelay {
    Endpoint remoteAddr;
    std::string publicKey;
    std::string endpointName;
  };

  Manager(std::shared_ptr<bind::SharedBind> sharedBind, std::string clientID, std::string publicKey,
          std::vector<std::string> publicDNS, async::Clock& clock, EndpointResolver resolver, ManagerTiming timing);
  void runPunchTask(std::shared_ptr<LoopWaker> waker);
  // The relay's hole-punch address: its endpoint resolved, joined with its relay port.
  Result<Endpoint> resolveRelay(const Relay& relay, const std::vector<std::string>& servers);
  std::vector<resolvedRelay> resolveAll(const std::vector<Relay>& relays, bool logResolved);
  void signalRefreshLocked();
  // Whether a failed send to the relay is logged: once per relay and interval (sendFailureLog_).
  bool logSendFailure(const Endpoint& to);
  // Bounds and current interval together, then a refresh.
  void setIntervalsLocked(Duration minInterval, Duration maxInterval);

  const std::shared_ptr<bind::SharedBind> sharedBind_;
  async::Clock& clock_;
  const EndpointResolver resolver_;

  std::mutex mu_;  // guards everything below
  bool running_ = false;
  std::shared_ptr<LoopWaker> stopChan_;  // the punch task's stop and refresh signals; null when stopped
  const std::string clientID_;
  std::string token_;
  const std::string publicKey_;
  std::map<std::string, Relay> relays_;
  std::vector<std::string> publicDNS_;
  Duration sendHolepunchInterval_;
  Duration sendHolepunchIntervalMin_, sendHolepunchIntervalMax_;
  const Duration defaultIntervalMin_, defaultIntervalMax_;
  logger::Throttle sendFailureLog_;  // thread-safe on its own

  async::TaskGroup tasks_;  // last: joined first
};

}  // namespace tavren::holepunch
