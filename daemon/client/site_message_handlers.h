// The server's messages that change the sites of a running tunnel: one site ("client/wg/peer/add",
// "/remove", "/update"), its relay path ("/relay", "/unrelay"), the peer monitor's LAN requests
// ("/local", "/unlocal"), a site's remote subnets and aliases ("/data/add", "/data/remove",
// "/data/update"), its on-demand setup ("/holepunch/site/add", "/chain/cancel") and the server's full
// view of the run ("client/sync", whose reconciliation is also what a repeated connect message with
// unchanged addresses does).
//
// Owned by Client, one per process. The run's components (peer manager, hole-punch manager, control
// channel) are reached through Env on each message, so a message acts on the components that are
// current; the on-demand chains are the orchestrator's ChainSenders, which outlives this object.
// Before a handler acts, `admit` checks what its message needs (a running tunnel, a registered run,
// a peer manager) and drops it with the line of the first unmet need.
//
// Threading: the handlers run on the control channel's read task, one at a time; Reconcile also runs
// on the connect message's set-up (the same task). There is no state here and so no lock; Env
// functions take their own Client locks briefly, ChainSenders its peerSendMu.
//
// Errors: nothing is answered to the server. A message that cannot be decoded, a refused value and a
// failing step are logged and the message (or, for lists, the item) dropped; the next sync or connect
// message reconciles again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/client/chain_senders.h"
#include "daemon/client/relay_config.h"
#include "daemon/client/site_messages.h"
#include "daemon/internal/holepunch/manager.h"
#include "daemon/internal/peers/peer_manager.h"
#include "daemon/internal/tunnel/contracts.h"
#include "daemon/internal/websocket/message.h"
#include "platform/base/error.h"

namespace tavren::client {

class SiteMessageHandlers {
 public:
  struct Env {
    std::function<bool()> tunnelRunning;
    // Whether the run's connect message has set the tunnel up.
    std::function<bool()> registered;
    // The run's components; null between runs (and before the connect message, for the peer manager).
    std::function<std::shared_ptr<peers::PeerManager>()> peerManager;
    std::function<std::shared_ptr<holepunch::Manager>()> holePunch;
    std::function<std::shared_ptr<tunnel::ControlSignaler>()> channel;
    // Resolves a name through the run's public DNS servers.
    std::function<Result<std::string>(const std::string& endpoint)> resolvePublic;
    // Tells the local API that a site now goes through `endpoint`'s relay, or no longer; may be empty.
    std::function<void(int siteId, const std::string& endpoint, bool relayed)> relayStatus;
    // Brings the relay gateway to the one sent (null: none); see Client::syncRelayConnection.
    std::function<void(const std::optional<RelayConfig>& relay)> syncRelayGateway;
  };

  SiteMessageHandlers(Env env, ChainSenders& chains);
  SiteMessageHandlers(const SiteMessageHandlers&) = delete;
  SiteMessageHandlers& operator=(const SiteMessageHandlers&) = delete;

  // Registers the handlers of every message above on the run's channel.
  void Register(tunnel::ControlSignaler& ws);
  // Brings the run's sites to the server's list: sites not sent go, changed ones are updated, new ones
  // are asked for (with a key) or registered for their names (without). The relay gateway follows
  // `relay`.
  void Reconcile(const std::vector<ExpectedSite>& expected, const std::optional<RelayConfig>& relay);

 private:
  // What a message needs before its handler acts on it.
  enum Need : unsigned { kRunning = 1, kRegistered = 2, kPeerManager = 4 };
  struct Admission {
    bool admitted = false;
    std::shared_ptr<peers::PeerManager> pm;  // set when kPeerManager was asked for and admitted
    explicit operator bool() const { return admitted; }
  };
  // Checks the needs in the order running, registered, peer manager; the first unmet one drops the
  // message with its line, naming it by `what` ("add-peer message": "Not connected, ignoring add-peer
  // message").
  Admission admit(const char* what, unsigned needs);

  void handleWgPeerAdd(const websocket::WSMessage& msg);
  void handleWgPeerRemove(const websocket::WSMessage& msg);
  void handleWgPeerUpdate(const websocket::WSMessage& msg);
  void handleWgPeerRelay(const websocket::WSMessage& msg);
  void handleWgPeerUnrelay(const websocket::WSMessage& msg);
  void handleWgPeerLocal(const websocket::WSMessage& msg);
  void handleWgPeerUnlocal(const websocket::WSMessage& msg);
  void handleWgPeerHolepunchAddSite(const websocket::WSMessage& msg);
  void handleCancelChain(const websocket::WSMessage& msg);
  // The site data messages share one shape (handlers_data.cpp).
  struct DataTexts;
  template <typename T, typename Apply>
  void handleSiteData(const websocket::WSMessage& msg, const DataTexts& texts, Apply apply);
  void handleWgPeerAddData(const websocket::WSMessage& msg);
  void handleWgPeerRemoveData(const websocket::WSMessage& msg);
  void handleWgPeerUpdateData(const websocket::WSMessage& msg);
  void handleSync(const websocket::WSMessage& msg);
  void syncRelays(const std::vector<tunnel::Relay>& expected);

  const Env env_;
  ChainSenders& chains_;
};

}  // namespace tavren::client
