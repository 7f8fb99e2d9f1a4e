// Cryptokey routing: a binary trie per address family mapping prefixes to peers. A prefix belongs to
// at most one peer; inserting it for another moves it. Host bits are masked on insert.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/netaddr/prefix.h"

namespace tavren::wireguard {

struct Prefix {
  bool v6 = false;
  std::array<uint8_t, 16> addr{};  // first 4 bytes for IPv4
  int bits = 0;

  size_t AddrLen() const { return v6 ? 16 : 4; }
  // "10.0.0.0/8", "fd00::/8" (netaddr::Prefix text rules); host bits masked.
  static Result<Prefix> Parse(std::string_view text);
  static Prefix From(const netaddr::Prefix& prefix);
  std::string String() const;
  void Mask();
  friend bool operator==(const Prefix& a, const Prefix& b) = default;
};

template <typename P>
class AllowedIPsT {
 public:
  using PeerPtr = std::shared_ptr<P>;

  void Insert(Prefix p, const PeerPtr& peer) {
    p.Mask();
    std::unique_lock g(mu_);
    Node* n = Root(p.v6);
    for (int i = 0; i < p.bits; i++) {
      int b = Bit(p.addr.data(), i);
      if (!n->child[b]) n->child[b] = std::make_unique<Node>();
      n = n->child[b].get();
    }
    n->peer = peer;
  }

  // Removes one prefix when it belongs to this peer.
  void Remove(Prefix p, const P* peer) {
    p.Mask();
    std::unique_lock g(mu_);
    Node* n = Root(p.v6);
    for (int i = 0; i < p.bits && n; i++) n = n->child[Bit(p.addr.data(), i)].get();
    if (n && n->peer.get() == peer) n->peer.reset();
  }

  void RemoveByPeer(const P* peer) {
    std::unique_lock g(mu_);
    RemoveIn(&v4_, peer);
    RemoveIn(&v6_, peer);
  }

  // Prefixes of one peer, IPv4 first, each family in address order.
  std::vector<Prefix> EntriesForPeer(const P* peer) const {
    std::shared_lock g(mu_);
    std::vector<Prefix> out;
    Prefix p;
    p.v6 = false;
    Collect(&v4_, peer, p, 0, out);
    p = Prefix{};
    p.v6 = true;
    Collect(&v6_, peer, p, 0, out);
    return out;
  }

  // Longest-prefix match on raw address bytes (4 or 16).
  PeerPtr Lookup(const uint8_t* addr, bool v6) const {
    std::shared_lock g(mu_);
    return LookupLocked(addr, v6);
  }
  const P* LookupRaw(const uint8_t* addr, bool v6) const {
    std::shared_lock g(mu_);
    const Node* n = v6 ? &v6_ : &v4_;
    const P* best = n->peer.get();
    int bits = v6 ? 128 : 32;
    for (int i = 0; i < bits; i++) {
      n = n->child[Bit(addr, i)].get();
      if (!n) break;
      if (n->peer) best = n->peer.get();
    }
    return best;
  }

 private:
  struct Node {
    std::unique_ptr<Node> child[2];
    PeerPtr peer;
  };
  static int Bit(const uint8_t* a, int i) { return (a[i / 8] >> (7 - i % 8)) & 1; }
  Node* Root(bool v6) { return v6 ? &v6_ : &v4_; }

  PeerPtr LookupLocked(const uint8_t* addr, bool v6) const {
    const Node* n = v6 ? &v6_ : &v4_;
    const PeerPtr* best = n->peer ? &n->peer : nullptr;
    int bits = v6 ? 128 : 32;
    for (int i = 0; i < bits; i++) {
      n = n->child[Bit(addr, i)].get();
      if (!n) break;
      if (n->peer) best = &n->peer;
    }
    return best ? *best : PeerPtr();
  }

  // Returns true when the node is now empty (no peer, no children) and may be freed.
  static bool RemoveIn(Node* n, const P* peer) {
    if (n->peer.get() == peer) n->peer.reset();
    for (auto& c : n->child) {
      if (c && RemoveIn(c.get(), peer)) c.reset();
    }
    return !n->peer && !n->child[0] && !n->child[1];
  }

  static void Collect(const Node* n, const P* peer, Prefix& cur, int depth, std::vector<Prefix>& out) {
    if (n->peer.get() == peer) {
      Prefix p = cur;
      p.bits = depth;
      out.push_back(p);
    }
    for (int b = 0; b < 2; b++) {
      if (!n->child[b]) continue;
      uint8_t mask = uint8_t(0x80 >> (depth % 8));
      if (b) cur.addr[depth / 8] |= mask;
      Collect(n->child[b].get(), peer, cur, depth + 1, out);
      if (b) cur.addr[depth / 8] &= uint8_t(~mask);
    }
  }

  mutable std::shared_mutex mu_;
  Node v4_;
  Node v6_;
};

}  // namespace tavren::wireguard
