/*
 * Connects message types on the control channel to member functions and decides whether a message
 * may act on the current run. Register installs one closure per table row; admit is the shared
 * gate that checks the state through Env and hands back the peer manager it found.
 */
#include "daemon/client/site_message_handlers.h"

#include "daemon/internal/logger/logger.h"

namespace tavren::client {

SiteMessageHandlers::SiteMessageHandlers(Env env, ChainSenders& chains) : env_(std::move(env)), chains_(chains) {}

void SiteMessageHandlers::Register(tunnel::ControlSignaler& ws) {
  using Handler = void (SiteMessageHandlers::*)(const websocket::WSMessage&);
  static const std::pair<const char*, Handler> kHandlers[] = {
      {"client/wg/peer/add", &SiteMessageHandlers::handleWgPeerAdd},
      {"client/wg/peer/remove", &SiteMessageHandlers::handleWgPeerRemove},
      {"client/wg/peer/update", &SiteMessageHandlers::handleWgPeerUpdate},
      {"client/wg/peer/relay", &SiteMessageHandlers::handleWgPeerRelay},
      {"client/wg/peer/unrelay", &SiteMessageHandlers::handleWgPeerUnrelay},
      {"client/wg/peer/local", &SiteMessageHandlers::handleWgPeerLocal},
      {"client/wg/peer/unlocal", &SiteMessageHandlers::handleWgPeerUnlocal},
      {"client/wg/peer/data/add", &SiteMessageHandlers::handleWgPeerAddData},
      {"client/wg/peer/data/remove", &SiteMessageHandlers::handleWgPeerRemoveData},
      {"client/wg/peer/data/update", &SiteMessageHandlers::handleWgPeerUpdateData},
      {"client/wg/peer/holepunch/site/add", &SiteMessageHandlers::handleWgPeerHolepunchAddSite},
      {"client/wg/peer/chain/cancel", &SiteMessageHandlers::handleCancelChain},
      {"client/sync", &SiteMessageHandlers::handleSync},
  };
  for (const auto& [type, handler] : kHandlers) {
    // The closure holds a bare `this`, so this object must outlive the channel's use of its
    // handlers.
    ws.RegisterHandler(type, [this, h = handler](const websocket::WSMessage& m) { (this->*h)(m); });
  }
}

// Needs that are not asked for are skipped, not assumed: with kRunning | kPeerManager (1 + 4 = 5)
// an unregistered run gets past the second check and is dropped by the peer manager's line.
SiteMessageHandlers::Admission SiteMessageHandlers::admit(const char* what, unsigned needs) {
  if ((needs & kRunning) && !env_.tunnelRunning()) {
    logger::Debug("Tunnel stopped, ignoring %s", what);
    return {};
  }
  if ((needs & kRegistered) && !env_.registered()) {
    logger::Warn("Not connected, ignoring %s", what);
    return {};
  }
  Admission a{true, nullptr};
  if (needs & kPeerManager) {
    // Fetched once and returned in the admission, so the caller works on the very manager that was
    // checked and shares its ownership, even if the run lets go of it meanwhile.
    a.pm = env_.peerManager();
    if (!a.pm) {
      logger::Debug("Ignoring %s: peerManager is nil (shutdown in progress)", what);
      return {};
    }
  }
  return a;
}

}  // namespace tavren::client
