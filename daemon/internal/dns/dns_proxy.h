// The tunnel's DNS proxy. It owns a private user-space IP stack whose only address is the proxy
// address (taken from the utility subnet) and claims, on the middle TUN device, every UDP datagram the
// host sends to that address on port 53; replies leave the stack and are written straight back to the
// host's TUN interface. Names the daemon knows (site and relay aliases) are answered from the record
// store, and the reverse name of the proxy's own address (no such name) by the proxy itself; names
// inside the match domains go to the upstream servers, all others to the local (system) servers. With tunnel DNS on,
// upstream queries leave from the tunnel address through a second private stack whose packets are injected toward
// WireGuard.
//
// Work per query: the listener parses the query and answers local names itself (no blocking: a store
// lookup and a packet); queries that must be forwarded go to a bounded pool of workers through a bounded
// queue, so a flood of queries degrades by dropping instead of piling up threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daemon/internal/dns/ip.h"
#include "daemon/internal/dns/message.h"
#include "daemon/internal/dns/record_store.h"
#include "daemon/internal/dns/server_addr.h"
#include "platform/async/worker_pool.h"
#include "daemon/internal/tunnel/contracts.h"
#include "daemon/internal/util/util.h"
#include "platform/async/tasks.h"
#include "platform/base/error.h"
#include "platform/netstack/stack.h"

namespace tavren::device {
class MiddleDevice;
}

namespace tavren::dns {

// What the proxy needs of the middle TUN device. Handlers run on the task that moves the packet; they
// only look at the header, copy the packet and return.
class PacketPath {
 public:
  using Handler = std::function<bool(std::span<uint8_t> packet)>;
  virtual ~PacketPath() = default;
  virtual void AddRule(const netstack::IPAddr& dest, Handler handler) = 0;
  // Removes every rule on the address, whoever added it.
  virtual void RemoveRule(const netstack::IPAddr& dest) = 0;
  // Queues one packet toward WireGuard as if the host had sent it (dropped when the queue is full).
  virtual void InjectOutbound(std::vector<uint8_t> packet) = 0;
  // Writes packets to the host's TUN device, bypassing the rules.
  virtual Result<int> WriteToTun(std::span<const std::span<uint8_t>> bufs, size_t offset) = 0;
};

struct Timing {
  // Each upstream or local server gets this long to answer before the next one is asked.
  std::chrono::nanoseconds upstreamTimeout = std::chrono::seconds(2);
};

struct Limits {
  size_t forwardWorkers = 64;  // queries waiting on upstream servers at once
  size_t forwardQueue = 1024;  // forwarded queries waiting for a worker; more are dropped
  size_t jitQueue = 256;       // site ids waiting for the just-in-time handler
  size_t stackQueue = 256;     // packets queued on each stack's link and on the listener
};

inline constexpr uint32_t kLocalTTL = 300;
inline constexpr uint16_t kDNSPort = 53;
inline constexpr size_t kTunHeadroom = 16;

class DNSProxy : public tunnel::DNSRegistry, public std::enable_shared_from_this<DNSProxy> {
 public:
  using JITHandler = std::function<void(int64_t siteId)>;

  // Builds the proxy on any packet path (tests use their own); NewDNSProxy wraps the middle device.
  static Result<std::shared_ptr<DNSProxy>> New(std::shared_ptr<PacketPath> path, int mtu,
                                               std::string_view utilitySubnet,
                                               const std::vector<std::string>& upstreamDNS, bool tunnelDNS,
                                               std::string_view tunnelIP, const std::vector<std::string>& matchDomains,
                                               const std::vector<std::string>& localDNS, Timing timing = {},
                                               Limits limits = {});
  ~DNSProxy() override;
  DNSProxy(const DNSProxy&) = delete;
  DNSProxy& operator=(const DNSProxy&) = delete;

  Error Start();
  // Removes the rules, cancels the run and waits for every task (queries still waiting on upstream
  // servers end at once). Harmless twice. The just-in-time handler must not wait for whoever calls Stop.
  void Stop();

  netstack::IPAddr GetProxyIP() const { return proxyIP_; }
  void SetJITHandler(JITHandler handler);
  void SetLocalDNS(const std::vector<std::string>& servers);
  void SetUpstreamDNS(const std::vector<std::string>& servers);

  // tunnel::DNSRegistry
  Error AddDNSRecord(const std::string& name, const std::string& ip, int64_t siteId) override;
  void RemoveDNSRecord(const std::string& name, const std::optional<std::string>& ip) override;
  void RemoveDNSRecordForSite(const std::string& name, const std::string& ip, int64_t siteId) override;

  const DNSRecordStore& recordStore() const { return recordStore_; }

  // For tests: the middle device's view of the two hooks, and counters.
  bool handlePacket(std::span<uint8_t> packet);
  bool handleTunnelResponse(std::span<uint8_t> packet);
  uint64_t droppedQueries() const { return dropped_.load(); }
  size_t activeTunnelPorts();

 private:
  struct TunnelQuery {
    netstack::AddrPort server;
    uint16_t id = 0;
  };
  struct ForwardJob;

  DNSProxy(std::shared_ptr<PacketPath> path, int mtu, Timing timing, Limits limits);

  // Query handling.
  void listenerTask(const std::shared_ptr<netstack::UDPConn>& conn, std::stop_token stop);
  void replySenderTask(std::stop_token stop);
  void tunnelSenderTask(std::stop_token stop);
  void handleDNSQuery(const std::shared_ptr<netstack::UDPConn>& ep, std::span<const uint8_t> query,
                      const netstack::AddrPort& from);
  bool matchesConfiguredDomains(const std::string& name) const;
  bool matchesNormalized(std::string_view name) const;
  // The fast path (local_answer.h): true when the packet was answered from the record store.
  bool answerLocally(std::span<const uint8_t> packet);
  // A packed local answer, or nullopt when the store does not know the name.
  std::optional<std::vector<uint8_t>> checkLocalRecords(const ldns_pkt* query, const Question& q);
  // A packed authoritative "no such name" for the reverse name of the proxy's own address (nullopt
  // for any other name; empty when it could not be packed, logged).
  std::optional<std::vector<uint8_t>> answerOwnReverseName(const ldns_pkt* query, const Question& q);
  Result<std::vector<uint8_t>> forwardToUpstream(std::span<const uint8_t> query, std::stop_token stop);
  Result<std::vector<uint8_t>> forwardToLocalDNS(const std::string& name, std::span<const uint8_t> query);
  Result<std::vector<uint8_t>> queryUpstreamDirect(std::string_view server, std::span<const uint8_t> query,
                                                   std::chrono::nanoseconds timeout);
  void sendReply(const std::shared_ptr<netstack::UDPConn>& ep, std::span<const uint8_t> reply,
                 const netstack::AddrPort& to);
  void callJIT(int64_t siteId);
  void noteDropped(const std::string& name);

  // Tunnel path.
  Error initTunnelNetstack();
  Result<std::pair<std::shared_ptr<netstack::UDPConn>, uint16_t>> dialTunnel(std::string_view server, uint16_t id);
  Result<std::vector<uint8_t>> queryUpstreamTunnel(std::string_view server, std::span<const uint8_t> query,
                                                   std::chrono::nanoseconds timeout, std::stop_token stop);
  void removeTunnelPort(uint16_t port);

  const std::shared_ptr<PacketPath> middleDevice_;
  const int mtu_;
  const Timing timing_;
  const Limits limits_;

  netstack::IPAddr proxyIP_;
  std::shared_ptr<netstack::Stack> stack_;
  bool tunnelDNS_ = false;
  netstack::IPAddr tunnelIP_;
  std::shared_ptr<netstack::Stack> tunnelStack_;

  DNSRecordStore recordStore_;

  mutable async::RankedSharedMutex matchMu_{kRankMatchMu, "DNSProxy.matchMu"};
  std::vector<std::string> matchDomains_;  // normalised patterns
  std::vector<std::string> localDNS_;
  std::vector<std::string> upstreamDNS_;
  JITHandler jitHandler_;

  async::RankedMutex tunnelPortsLock_{kRankTunnelPortsLock, "DNSProxy.tunnelPortsLock"};
  std::unordered_map<uint16_t, TunnelQuery> tunnelActivePorts_;

  std::mutex jitMu_;  // guards jitPending_
  std::set<int> jitPending_;

  std::stop_source cancel_;
  int cancelFd_ = -1;  // readable once the run is cancelled (wakes direct exchanges)
  std::unique_ptr<async::WorkerPool> forwardPool_;
  std::unique_ptr<async::WorkerPool> jitPool_;
  async::TaskGroup group_;
  std::mutex lifeMu_;  // serialises Start and Stop
  bool started_ = false;
  bool stopped_ = false;

  std::atomic<uint64_t> dropped_{0};
  std::atomic<int64_t> lastDropLog_{0};
};

// The proxy on the middle TUN device.
Result<std::shared_ptr<DNSProxy>> NewDNSProxy(std::shared_ptr<device::MiddleDevice> middleDevice, int mtu,
                                              std::string_view utilitySubnet,
                                              const std::vector<std::string>& upstreamDNS, bool tunnelDNS,
                                              std::string_view tunnelIP, const std::vector<std::string>& matchDomains,
                                              const std::vector<std::string>& localDNS);

using util::GetDestPort;

}  // namespace tavren::dns
