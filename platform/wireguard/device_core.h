// What the parts of a WireGuard device share: its settings and log, the binding, the device's own key
// pair, the two tables that map packets to peers (allowed IPs by inner address, the index table by
// receiver index) and the crypto helpers of each direction. The Device owns one; the readers of each
// direction, the handshake worker and the peers hold a plain reference, and the Device joins all of
// them (and shuts the timers' gate) before the core goes.
//
// Threads: every member may be used from any thread. The tables and the crypto pools lock themselves;
// up, closed and mtu are atomics written by the device's state changes (under its state lock);
// identity is guarded by identity_mu.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "platform/async/clock.h"
#include "platform/wireguard/allowedips.h"
#include "platform/wireguard/conn.h"
#include "platform/wireguard/crypto_pool.h"
#include "platform/wireguard/index_table.h"
#include "platform/wireguard/noise.h"
#include "platform/wireguard/options.h"

namespace tavren::wireguard {

class Peer;
using IndexTable = IndexTableT<Peer>;
using AllowedIPs = AllowedIPsT<Peer>;

struct DeviceCore {
  DeviceCore(conn::Bind& bind, Logger log, async::Clock& clock, const Timing& timing)
      : bind(bind),
        log(std::move(log)),
        clock(clock),
        timing(timing),
        send_pool(CryptoHelpers()),
        recv_pool(CryptoHelpers()) {}

  void Verbose(const std::string& s) const {
    if (log.Verbosef) log.Verbosef(s);
  }
  void Err(const std::string& s) const {
    if (log.Errorf) log.Errorf(s);
  }
  // Whether verbose lines are read at all: per-packet lines are not even formatted otherwise.
  bool verbose() const { return static_cast<bool>(log.Verbosef); }

  // A copy of the device's key pair; false while it has none.
  bool CopyIdentity(Identity* out) const {
    std::shared_lock g(identity_mu);
    if (!has_identity) return false;
    *out = identity;
    return true;
  }

  conn::Bind& bind;
  const Logger log;
  async::Clock& clock;
  const Timing timing;

  std::atomic<bool> up{false};
  std::atomic<bool> closed{false};
  std::atomic<int> mtu{1420};

  mutable std::shared_mutex identity_mu;  // before the device's peers lock and every peer lock
  Identity identity;                      // guarded by identity_mu
  bool has_identity = false;              // guarded by identity_mu

  IndexTable index;
  AllowedIPs allowed_ips;
  CryptoPool send_pool;
  CryptoPool recv_pool;

 private:
  // A few helpers per direction share the AEAD work of large batches.
  static size_t CryptoHelpers() {
    size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min<size_t>(2, cores > 2 ? (cores - 2) / 2 : 0);
  }
};

}  // namespace tavren::wireguard
