/*
 * Lets code written against PeerMonitorLike drive a real monitor::PeerMonitor. Calls pass straight
 * to the monitor held in m_, with no locking, checks or state added on the way; only
 * GetConnectionQuality rebuilds its result, field by field. One factory creates the monitor from
 * MonitorParams and ends in the other, which wraps a monitor that exists already.
 */
#include "daemon/internal/peers/monitor/peer_monitor.h"
#include "daemon/internal/peers/peer_monitor_like.h"

namespace tavren::peers {
namespace {

class MonitorAdapter final : public PeerMonitorLike {
 public:
  // m must not be null: the forwarding calls use m_ without testing it, so a null would surface
  // only at the first of them.
  explicit MonitorAdapter(std::shared_ptr<monitor::PeerMonitor> m) : m_(std::move(m)) {}

  Error AddPeer(int64_t siteId, const std::string& serverAddr, const std::string& holepunchEndpoint,
                const std::vector<std::string>& localEndpoints, const std::vector<std::string>& tunnelIPs) override {
    return m_->AddPeer(siteId, serverAddr, holepunchEndpoint, localEndpoints, tunnelIPs);
  }
  void UpdatePeerEndpoint(int64_t siteId, const std::string& serverAddr,
                          const std::vector<std::string>& tunnelIPs) override {
    m_->UpdatePeerEndpoint(siteId, serverAddr, tunnelIPs);
  }
  void UpdateHolepunchEndpoint(int64_t siteId, const std::string& endpoint) override {
    m_->UpdateHolepunchEndpoint(siteId, endpoint);
  }
  void UpdateLocalEndpoints(int64_t siteId, const std::vector<std::string>& endpoints) override {
    m_->UpdateLocalEndpoints(siteId, endpoints);
  }
  void SetRelay(const std::string& serverIP, const std::string& tunnelIP) override { m_->SetRelay(serverIP, tunnelIP); }
  void ClearRelay() override { m_->ClearRelay(); }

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
    // Filled by position, so a change to the order of Quality's members needs the same change
    // here.
    return {q.Connected, q.Relayed, q.RTT};
  }
  Error RequestRelay(int64_t siteId) override { return m_->RequestRelay(siteId); }
  void RapidTestPaths(const async::Context& ctx, int64_t siteId, const std::string& endpoint,
                      const std::vector<std::string>& localEndpoints,
                      std::function<void(std::string, bool)> done) override {
    m_->RapidTestPaths(ctx, siteId, endpoint, localEndpoints, std::move(done));
  }
  // Shares ownership: a caller that keeps the pointer keeps the monitor alive after the adapter is
  // gone.
  std::shared_ptr<monitor::PeerMonitor> Monitor() override { return m_; }

 private:
  // The adapter has no destructor of its own, so dropping it releases this reference without
  // calling Close.
  std::shared_ptr<monitor::PeerMonitor> m_;
};

}  // namespace

std::shared_ptr<PeerMonitorLike> NewMonitorAdapter(const MonitorParams& p) {
  // Passes no clock, timing, path tester or executor, which leaves those to NewPeerMonitor's
  // defaults. A caller that needs its own, such as a fake clock, builds the monitor itself and
  // uses the overload below.
  return NewMonitorAdapter(monitor::PeerMonitor::NewPeerMonitor(p.Signaler, p.MiddleDevice, p.LocalIP, p.SharedBind,
                                                                p.StatusReporter, p.PublicDNS));
}

std::shared_ptr<PeerMonitorLike> NewMonitorAdapter(std::shared_ptr<monitor::PeerMonitor> monitor) {
  return std::make_shared<MonitorAdapter>(std::move(monitor));
}

}  // namespace tavren::peers
