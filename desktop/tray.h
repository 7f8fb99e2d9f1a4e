// TrayManager: the tray icon's state machine (status, address, tooltip, menu labels, connecting
// animation), independent of the GUI toolkit.
//
// The tray item and its menu are a `TrayView` (the Qt one lives in window_tray.*; tests use a fake);
// what the tray asks of the application goes through `TrayActions`. `UpdateStatusWithIP` is called by
// the status polling task; menu clicks arrive on the UI thread. Both are safe from any thread.
//
// Locking: `mu_` guards every field below and is held across the view calls of `UpdateStatusWithIP`
// (the Qt view only posts to the UI thread, so it never blocks). It is never held together with
// App's mutex: actions are called without it. The animation ticks on the injected clock's timer
// thread; a tick takes `mu_` to advance the frame and set the icon, so after `Detach` returns no
// view call happens any more.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/async/clock.h"

namespace tavren::desktop {

enum class TrayImage { kDisconnected, kConnected, kFrameFaint, kFrameHalf };

// The framework's tray item and menu as the tray drives them.
class TrayView {
 public:
  virtual ~TrayView() = default;
  virtual void SetIcon(TrayImage image) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  virtual void SetStatusText(const std::string& text) = 0;  // the disabled status line
  virtual void SetAddressItem(const std::string& text, bool visible) = 0;
  virtual void SetToggleText(const std::string& text) = 0;
  virtual void RefreshMenu() = 0;
};

// What the tray asks of the application (App implements it).
class TrayActions {
 public:
  virtual ~TrayActions() = default;
  virtual void ShowMainWindow() = 0;
  virtual void ToggleWindow() = 0;
  virtual void OpenPreferences(const std::string& tab) = 0;
  virtual void StopTunnelFromTray() = 0;   // StopTunnel, result dropped (the status poll shows it)
  virtual void TriggerQuickConnect() = 0;  // sends "event:trigger-quick-connect"
  virtual bool SetClipboardText(const std::string& text) = 0;
  virtual void QuitApp() = 0;
};

class TrayManager {
 public:
  struct Timing {
    async::Duration anim_frame = std::chrono::milliseconds(300);
  };
  // Runs a short job on a task of its own (clicks and toggles must not block the UI thread).
  using Spawn = std::function<void(std::function<void()>)>;

  TrayManager(TrayActions& actions, Spawn spawn, async::Clock& clock, Timing timing);
  TrayManager(TrayActions& actions, Spawn spawn, async::Clock& clock = async::RealClock())
      : TrayManager(actions, std::move(spawn), clock, Timing{}) {}
  ~TrayManager();
  TrayManager(const TrayManager&) = delete;
  TrayManager& operator=(const TrayManager&) = delete;

  // Attaches the view (null: nothing happens, as without an application object), shows the
  // disconnected state.
  void Init(std::shared_ptr<TrayView> view);
  void UpdateStatusWithIP(const std::string& status, const std::string& ip);
  void UpdateStatus(const std::string& status) { UpdateStatusWithIP(status, ""); }
  void stopAnimation();

  // Menu and icon callbacks.
  void OnLeftClick();
  void OnToggleConnect();
  void OnShowPreferences();
  void OnQuit();
  void OnCopyAddress();  // the address item: copies currentIP when there is one

  std::string currentStatus();
  std::string currentIP();
  bool animating();
  // Detaches the view and stops the animation; after it no view call happens (shutdown).
  void Detach();

 private:
  void startAnimationLocked();
  void stopAnimationLocked();
  void armTickLocked(uint64_t generation);
  void onTick(uint64_t generation);

  TrayActions& actions_;
  Spawn spawn_;
  async::Clock& clock_;
  const Timing timing_;

  std::mutex mu_;
  std::shared_ptr<TrayView> view_;
  std::string currentStatus_ = "Disconnected";
  std::string currentIP_;
  std::shared_ptr<async::Timer> animTicker_;  // set exactly while the animation runs
  uint64_t animGeneration_ = 0;               // tells a late tick of an ended animation apart
  uint64_t animatingFrame_ = 0;
};

}  // namespace tavren::desktop
