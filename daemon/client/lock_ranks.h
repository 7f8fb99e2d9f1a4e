// The lock ranks of the orchestrator and of the components it owns, lowest taken first, in one place
// so that one total order can be read off it. Locks without an order between them get distinct ranks
// all the same, so that debug builds check one total order.
#pragma once

namespace tavren::client::rank {

inline constexpr int kLifecycleMu = 10;
inline constexpr int kPowerModeMu = 15;  // PowerMode
inline constexpr int kSetupMu = 25;
// After setupMu: the tunnel set-up connects and (on a rebuild) disconnects the relay gateway.
inline constexpr int kRelayMu = 27;  // RelayConnection
inline constexpr int kTunnelMu = 30;
inline constexpr int kRegisterMu = 40;  // Registration
inline constexpr int kTunnelConfigMu = 50;
inline constexpr int kMetaMu = 60;
inline constexpr int kPeerManagerMu = 65;
inline constexpr int kDnsMonitorMu = 66;  // SystemDnsController
inline constexpr int kDnsProxyMu = 67;
inline constexpr int kPeerSendMu = 70;          // ChainSenders
inline constexpr int kWebsocketMu = 80;         // guards only the channel handle
inline constexpr int kHolePunchMu = 85;         // guards only the hole-punch manager handle
inline constexpr int kKeyMu = 90;               // guards only the run's key pair
inline constexpr int kPendingSystemDNSMu = 92;  // SystemDnsController
inline constexpr int kDnsWatchdogMu = 94;       // SystemDnsController; guards only the watchdog handle

}  // namespace tavren::client::rank
