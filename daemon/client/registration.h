// The registration handshake of a run's control channel. After each connection of a run that is not
// registered yet, the daemon sends "client/wg/register" once (first stage) and repeats
// "client/ping/request" under a new chain until the server offers its relays in
// "client/ping/relays". The run measures them and repeats "client/wg/register" with the results
// (second stage) until the server's connect message sets the tunnel up and ends the registration
// (Stop). Every reset bumps an epoch, so that a measurement ending after a reset does not start a
// second stage the reset already ended.
//
// Owned by Client, one per process. The channel to send on is handed to each step, so the senders go
// out on the channel of the connection that asked; the registration message comes from Env, built
// from the run's values at the moment it is sent.
//
// Locking: `registerMu` guards the senders, the awaited chain and the epoch, and is taken before the
// orchestrator's settings and metadata locks: Env::message and Env::registered are called under it
// (they take tunnelConfigMu, metaMu and keyMu briefly), and so are the channel's
// SendMessageInterval and the senders' stop and update functions, which return at once. Update runs
// the caller's change under it, so a stored value and the running registration change together, in
// call order. Every operation is safe from any task.
//
// Errors: none. A stale or repeated relay offer is logged at DEBUG and dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/internal/relayping/relayping.h"
#include "daemon/internal/tunnel/contracts.h"
#include "platform/async/tasks.h"

namespace tavren::client {

class Registration {
 public:
  struct Env {
    async::Duration pingRequestInterval{0};
    int pingRequestMaxCount = 0;
    async::Duration registerInterval{0};
    int registerMaxCount = 0;
    // Whether the run's connect message has set the tunnel up.
    std::function<bool()> registered;
    // "client/wg/register" with the run's present key, version, agent, token, fingerprint and postures
    // and the relay wish; the chain is added here.
    std::function<nlohmann::json(bool relay)> message;
  };

  Registration(int lockRank, Env env);
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // The channel connected. A run that is not registered starts its registration over: the senders of
  // an earlier connection stop and the relay offer is asked for again. Returns the first stage's
  // message to send once, or nothing while a registration of this connection is under way.
  std::optional<nlohmann::json> Begin(tunnel::ControlSignaler& ws, bool relayWish);
  // "client/ping/relays" arrived: the relay request stops. Returns the chain it was sent under (empty
  // once an offer was taken or the registration was reset).
  std::string EndPingRequest();
  // Whether an offer under `chainId` is the one awaited (`requested` is what EndPingRequest returned,
  // for the log); an offer without chain is taken while one is awaited. Returns the epoch to hand to
  // SendResults, nothing (logged) for a stale or repeated offer.
  std::optional<uint64_t> AcceptRelays(const std::string& chainId, const std::string& requested);
  // The measurement ended: repeats "client/wg/register" with the results, replacing an earlier second
  // stage, unless the registration was reset since `epoch`, the run is registered or `runActive` says
  // the run has ended (logged at DEBUG).
  void SendResults(tunnel::ControlSignaler& ws, uint64_t epoch, bool relayWish,
                   const std::vector<relayping::RelayPingResult>& results, const std::function<bool()>& runActive);
  // The registration ends (connect message, the run's end): every sender stops, the epoch moves on.
  void Stop();
  // Runs `change` (which stores a value and returns the keys it changed) and hands its result to the
  // running second stage, if any, for its next sends.
  void Update(const std::function<nlohmann::json()>& change);

 private:
  // The message of Env with a new chain.
  nlohmann::json messageLocked(bool relayWish);

  const Env env_;
  async::RankedMutex registerMu_;
  std::function<void()> stopRegister_;
  std::function<void(const nlohmann::json&)> updateRegister_;
  std::function<void()> stopPingRequest_;
  std::string pendingPingChainId_;
  // Bumped whenever the registration of a connection is reset, so that a relay measurement that ends
  // afterwards does not start a registration the reset already ended.
  uint64_t registerEpoch_ = 0;
};

}  // namespace tavren::client
