// Receiver indices: the random 32-bit numbers the peers know our handshakes and keypairs by. Every
// response, cookie reply and transport message names one, and this table turns it back into the
// peer and, once the handshake completed, the keypair. An index names either a handshake of ours in
// flight (no keypair) or a keypair.
//
// Threads: any; one lock, shared by lookups (every reader looks up every transport message). It is
// the innermost lock of the device: callers may hold a peer's locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "platform/wireguard/crypto.h"
#include "platform/wireguard/keypair.h"

namespace tavren::wireguard {

template <typename P>
class IndexTableT {
 public:
  struct Entry {
    std::shared_ptr<P> peer;           // null when the index is unknown
    std::shared_ptr<Keypair> keypair;  // null while the index names a handshake in flight
  };

  // random draws the candidates for new indices (tests give a fixed sequence).
  explicit IndexTableT(std::function<uint32_t()> random = RandomU32) : random_(std::move(random)) {}

  // A fresh index, never 0 nor one in use, naming a handshake of peer in flight.
  uint32_t NewHandshake(const std::shared_ptr<P>& peer) {
    std::unique_lock g(mu_);
    for (;;) {
      uint32_t i = random_();
      if (i == 0 || entries_.count(i)) continue;
      entries_[i] = Entry{peer, nullptr};
      return i;
    }
  }

  // The handshake named by index completed: from now on the index names its keypair.
  void SetKeypair(uint32_t index, const std::shared_ptr<P>& peer, const std::shared_ptr<Keypair>& keypair) {
    std::unique_lock g(mu_);
    entries_[index] = Entry{peer, keypair};
  }

  void Delete(uint32_t index) {
    std::unique_lock g(mu_);
    entries_.erase(index);
  }

  Entry Lookup(uint32_t index) const {
    std::shared_lock g(mu_);
    auto it = entries_.find(index);
    return it == entries_.end() ? Entry{} : it->second;
  }

 private:
  std::function<uint32_t()> random_;
  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, Entry> entries_;
};

}  // namespace tavren::wireguard
