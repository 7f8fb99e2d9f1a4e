/*
 * Turns a status and an address into calls on the tray view, and hands window, toggle and quit
 * clicks to spawned jobs. A status update first stops the running animation and starts a new one
 * only for "Connecting" or "Registering". Timer callbacks carry the generation number of their
 * animation, so a late tick finds itself outdated and does nothing. Detach drops the view under
 * the same mutex that ticks and updates hold.
 */
#include "desktop/tray.h"

#include "platform/base/format.h"

namespace tavren::desktop {
namespace {
constexpr TrayImage kFrames[3] = {TrayImage::kFrameFaint, TrayImage::kFrameHalf, TrayImage::kConnected};
}

TrayManager::TrayManager(TrayActions& actions, Spawn spawn, async::Clock& clock, Timing timing)
    : actions_(actions), spawn_(std::move(spawn)), clock_(clock), timing_(timing) {}

TrayManager::~TrayManager() { Detach(); }

void TrayManager::Init(std::shared_ptr<TrayView> view) {
  if (!view) return;
  {
    std::lock_guard lock(mu_);
    view_ = std::move(view);
    view_->SetIcon(TrayImage::kDisconnected);
    view_->SetTooltip("Tavren ZTNA Client - Disconnected");
  }
  // Called after the block has released mu_, because UpdateStatusWithIP locks it again and
  // std::mutex is not recursive.
  UpdateStatusWithIP("Disconnected", "");
}

void TrayManager::UpdateStatusWithIP(const std::string& status, const std::string& ip) {
  std::lock_guard lock(mu_);
  currentStatus_ = status;
  currentIP_ = ip;
  stopAnimationLocked();
  // Status and address are stored even without a view, so the click handlers can still read them.
  if (!view_) return;
  if (status == "Connected") {
    view_->SetIcon(TrayImage::kConnected);
    view_->SetTooltip(ip.empty() ? "Tavren ZTNA Client - Connected (安全防护中)"
                                 : Sprintf("Tavren ZTNA Client - 安全防护中 (%s)", ip));
    view_->SetStatusText("状态: 安全防护中");
    view_->SetAddressItem(ip.empty() ? "虚拟 IP: -" : Sprintf("虚拟 IP: %s (点击复制)", ip), !ip.empty());
    view_->SetToggleText("断开连接");
  } else if (status == "Connecting" || status == "Registering") {
    view_->SetTooltip("Tavren ZTNA Client - " + status + "...");
    view_->SetStatusText("状态: " + status + "...");
    view_->SetAddressItem("虚拟 IP: -", false);
    view_->SetToggleText("断开连接");
    // This branch sets no icon itself: the previous one stays until the first tick, one anim_frame
    // later.
    startAnimationLocked();
  } else if (status == "Error") {
    view_->SetIcon(TrayImage::kDisconnected);
    view_->SetTooltip("Tavren ZTNA Client - 连接异常");
    view_->SetStatusText("状态: 连接异常");
    view_->SetAddressItem("虚拟 IP: -", false);
    view_->SetToggleText("重新连接");
  } else {
    view_->SetIcon(TrayImage::kDisconnected);
    view_->SetTooltip("Tavren ZTNA Client - Disconnected");
    view_->SetStatusText("状态: 未连接");
    view_->SetAddressItem("虚拟 IP: -", false);
    view_->SetToggleText("快速连接");
  }
  view_->RefreshMenu();
}

void TrayManager::startAnimationLocked() {
  animatingFrame_ = 0;
  const uint64_t generation = ++animGeneration_;
  armTickLocked(generation);
}

void TrayManager::armTickLocked(uint64_t generation) {
  animTicker_ = clock_.AfterFunc(timing_.anim_frame, [this, generation] { onTick(generation); });
}

// One tick of the connecting animation: the frame list cycles faint, half-opaque, connected; the
// first frame shows one period after the start. The icon is set under mu_ so that no tick reaches a
// view after Detach; the views only post the change to the UI thread, so this never blocks.
void TrayManager::onTick(uint64_t generation) {
  std::lock_guard lock(mu_);
  // A callback already waiting for mu_ when its animation was stopped still gets here. If another
  // animation has started meanwhile, animTicker_ is set again and only the generation tells the
  // two apart.
  if (!animTicker_ || generation != animGeneration_ || !view_) return;
  // Counts 0, 1, 2, 3 give faint, half, connected, faint.
  const TrayImage image = kFrames[animatingFrame_ % 3];
  ++animatingFrame_;
  armTickLocked(generation);
  view_->SetIcon(image);
}

void TrayManager::stopAnimationLocked() {
  if (animTicker_) {
    animTicker_->Stop();
    animTicker_.reset();
  }
  // Stopping raises the number and starting raises it again: a restart goes from 4 through 5 to 6,
  // so a tick carrying 4 no longer matches.
  ++animGeneration_;
}

void TrayManager::stopAnimation() {
  std::lock_guard lock(mu_);
  stopAnimationLocked();
}

void TrayManager::Detach() {
  std::lock_guard lock(mu_);
  stopAnimationLocked();
  view_ = nullptr;
}

void TrayManager::OnLeftClick() {
  spawn_([this] { actions_.ToggleWindow(); });
}

void TrayManager::OnToggleConnect() {
  spawn_([this] {
    // Read inside the job, so the choice follows the status at the time it runs; the lock is
    // released again before the action is called.
    const std::string status = currentStatus();
    if (status == "Connected" || status == "Connecting" || status == "Registering") actions_.StopTunnelFromTray();
    else actions_.TriggerQuickConnect();
  });
}

void TrayManager::OnShowPreferences() {
  spawn_([this] { actions_.ShowMainWindow(); });
}

void TrayManager::OnQuit() {
  spawn_([this] { actions_.QuitApp(); });
}

void TrayManager::OnCopyAddress() {
  const std::string ip = currentIP();
  if (!ip.empty()) actions_.SetClipboardText(ip);
}

std::string TrayManager::currentStatus() {
  std::lock_guard lock(mu_);
  return currentStatus_;
}

std::string TrayManager::currentIP() {
  std::lock_guard lock(mu_);
  return currentIP_;
}

bool TrayManager::animating() {
  std::lock_guard lock(mu_);
  return animTicker_ != nullptr;
}

}  // namespace tavren::desktop
