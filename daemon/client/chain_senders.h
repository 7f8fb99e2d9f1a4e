// The on-demand chains of a run. A site is set up on demand in three steps tied together by one chain
// identifier: the daemon repeats "client/wg/server/peer/init" (on a name lookup, with the site marked
// pending, or on a local API request); the server's handshake answer makes it repeat
// "client/wg/server/peer/add" under the same identifier; the server's "client/wg/peer/add" ends both.
// The reconciliation of "client/sync" starts peer/add senders of its own under "sync-" and the site id.
// Each sender's stop function is stored under its chain identifier; the senders end when answered,
// cancelled, after their last send, or with the run (StopAll).
//
// Owned by Client, one per process. The channel to send on is handed to each call that starts a
// sender, so senders always go out on the channel of the run that asked.
//
// Locking: `peerSendMu` guards the three tables and is taken alone, for the whole of each operation;
// under it only the senders' stop functions and the channel's SendMessageInterval are called, and both
// return at once. Every operation is safe from any task. Nothing here fails: a chain that is not
// stored is simply not there to stop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "daemon/internal/peers/monitor/peer_monitor.h"
#include "daemon/internal/tunnel/contracts.h"
#include "platform/async/clock.h"
#include "platform/async/tasks.h"

namespace tavren::client {

// One chain identifier for the whole daemon (16 lower-case hexadecimal characters, secure random).
using peers::monitor::generateChainId;

class ChainSenders {
 public:
  // Each sender repeats every `interval`, `maxCount` sends at most.
  ChainSenders(int lockRank, async::Clock& clock, async::Duration interval, int maxCount);
  ChainSenders(const ChainSenders&) = delete;
  ChainSenders& operator=(const ChainSenders&) = delete;

  // A name lookup needs the site: starts its init sender under a new chain and marks the site pending,
  // unless a mark whose sender may still be sending exists (then nothing is sent).
  void AskForSite(tunnel::ControlSignaler& ws, int64_t siteId);
  // The local API's request for a site's resource: an init sender under a new chain; no mark.
  void AskForResource(tunnel::ControlSignaler& ws, const std::string& site, const std::string& resource);
  // Starts the repeating "client/wg/server/peer/add" of a chain, replacing one stored under its id.
  void StartPeerAdd(tunnel::ControlSignaler& ws, int64_t siteId, const std::string& chainId);

  // "client/wg/peer/add" arrived: the chain's init and peer/add senders end; without a chain every
  // peer/add sender ends (the init senders stay).
  void EndForPeerAdd(const std::string& chainId);
  // The site is here, whichever way it came: its pending mark and the init sender it names end.
  void SiteArrived(int64_t siteId);
  // The handshake of a site arrived: the chain's init sender and the site's mark end; without a chain
  // every init sender and every mark ends.
  void EndForHandshake(int64_t siteId, const std::string& chainId);
  // "client/wg/peer/chain/cancel": every part of the chain ends; whether a sender of it existed.
  bool Cancel(const std::string& chainId);
  // The run's end: every sender stops, every mark goes.
  void StopAll();

  // Snapshots of the tables (chain identifiers of the peer/add and init senders; marks by site).
  std::set<std::string> PeerAddChains();
  std::set<std::string> InitChains();
  std::map<int64_t, std::string> PendingSites();

 private:
  bool stopPeerSendLocked(const std::string& chainId);
  bool stopPeerInitLocked(const std::string& chainId);
  // Forgets the site's pending mark and stops the init sender it names.
  void clearJITPendingLocked(int64_t siteId);
  // Whether the site is marked and its init sender may still be sending; a mark whose sender has
  // used up its sends (it ends by itself, unanswered) is cleared here.
  bool jitPendingLocked(int64_t siteId);
  void startInitLocked(tunnel::ControlSignaler& ws, const std::string& chainId, const nlohmann::json& data);

  async::Clock& clock_;
  const async::Duration interval_;
  const int maxCount_;
  async::RankedMutex peerSendMu_;
  std::map<std::string, std::function<void()>> stopPeerSends_;
  std::map<std::string, std::function<void()>> stopPeerInits_;
  std::map<int64_t, std::string> jitPendingSites_;
  std::map<int64_t, async::TimePoint> jitPendingSince_;  // when each mark's init sender started
};

}  // namespace tavren::client
