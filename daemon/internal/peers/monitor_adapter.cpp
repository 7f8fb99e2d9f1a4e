#include "daemon/internal/peers/monitor/peer_monitor.h"
#include "daemon/internal/peers/peer_monitor_like.h"

namespace tavren::peers {
namespace {

class MonitorAdapter final : public PeerMonitorLike {
 public:
  explicit MonitorAdapter(std::shared_ptr<monitor::PeerMonitor> m) : m_(std::move(m)) {}

  Error AddPeer(int64_t siteId, const std::string& serverAddr, const std::string& holepunchEndpoint,
                const std::vector<std::string>& localEndpoints, const std::vector<std::string>& tunnelIPs) override {
    return m_->AddPeer(siteId, serverAddr, holepunchEndpoint, localEndpoints, tunnelIPs);
  }
  void UpdatePeerEndpoint(int64_t siteId, const std::string& serverAddr,
                          const std::vector<std::string>& tunnelIPs) override {
    m_->UpdatePeerEndpoint(siteId, serverAddr, tunnelIPs);
  }
  // The monitor's path checks (public and LAN endpoints) and its relay watch are not part of the
  // monitor yet; until they are, the endpoints they would test have nowhere to go.
  void UpdateHolepunchEndpoint(int64_t, const std::string&) override {}
  void UpdateLocalEndpoints(int64_t, const std::vector<std::string>&) override {}
  void SetRelay(const std::string&, const std::string&) override {}
  void ClearRelay() override {}

  void RemovePeer(int64_t siteId) override { m_->RemovePeer(siteId); }
  bool IsPeerRelayed(int64_t siteId) override { return m_->IsPeerRelayed(siteId); }
  void SetForceRelay(bool forceRelay) override { m_->SetForceRelay(forceRelay); }
  void Start() override { m_->Start(); }
  void Close() override { m_->Close(); }
  void SetPublicDNS(std::vector<std::string> servers) override { m_->SetPublicDNS(std::move(servers)); }
  Error TriggerProbe(const async::Context& ctx) override { return m_->TriggerProbe(ctx); }
  void MarkPeerRelayed(int64_t siteId, bool relayed) override { m_->MarkPeerRelayed(siteId, relayed); }
  void SetLocalConnectionCallbacks(std::function<void(int64_t, const std::string&)> onSwitch,
                                   std::function<void(int64_t)> onFallback) override {
    m_->SetLocalConnectionCallbacks(std::move(onSwitch), std::move(onFallback));
  }
  void SetStatusChangeCallback(std::function<void(int64_t)> callback) override {
    m_->SetStatusChangeCallback(std::move(callback));
  }
  Quality GetConnectionQuality(int64_t siteId) override {
    auto q = m_->GetConnectionQuality(siteId);
    return {q.Connected, q.Relayed, q.RTT};
  }
  std::shared_ptr<monitor::PeerMonitor> Monitor() override { return m_; }

 private:
  std::shared_ptr<monitor::PeerMonitor> m_;
};

}  // namespace

std::shared_ptr<PeerMonitorLike> NewMonitorAdapter(const MonitorParams& p) {
  return std::make_shared<MonitorAdapter>(monitor::PeerMonitor::NewPeerMonitor(
      p.Signaler, p.MiddleDevice, p.LocalIP, p.SharedBind, p.StatusReporter, p.PublicDNS));
}

}  // namespace tavren::peers
