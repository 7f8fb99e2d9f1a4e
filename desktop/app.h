// App: the desktop application's one native object. Its exported methods are what the web interface
// calls (through the QWebChannel object "app" and the page-side runtime) and what the tray, the menu
// and the deep-link paths call natively.
//
// Threading: App lives on the UI thread. The page's calls arrive there through `invoke`; methods that
// touch windows, the clipboard or the tray run right there, methods that wait on the daemon or the
// network run on App's bounded worker pool, and every answer goes back to the page on the UI thread
// through `callDone`. Events to the page (`EmitEvent`) may be sent from any thread. `mu_` guards the
// fields marked below and is never held across I/O or a call into Qt.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "desktop/autolaunch.h"
#include "desktop/core/daemon_client.h"
#include "desktop/core/device_facts.h"
#include "desktop/core/http_proxy.h"
#include "desktop/core/updater.h"
#include "desktop/tray.h"
#include "platform/base/error.h"

#ifndef TAVREN_PORTAL_URL
#define TAVREN_PORTAL_URL "https://www.brevlin.com/"
#endif

class QWidget;

namespace tavren::desktop {

using Json = nlohmann::json;

class App : public QObject, public TrayActions {
  Q_OBJECT
 public:
  struct Options {
    bool startHidden = false;
    std::vector<std::string> launchArgs;  // after the program name
    AutoLaunchEnv autoLaunch = SystemAutoLaunchEnv();
    // Hands a checked link to the system's browser or mail program; null: QDesktopServices.
    std::function<bool(const std::string&)> openUrl;
    // The product's web portal behind the help menu's item (a build setting).
    std::string portalUrl = TAVREN_PORTAL_URL;
    int maxWorkers = 4;
    int maxPendingCalls = 64;
    // The link to the daemon (socket paths, launcher, timings).
    DaemonClientOptions daemon;
    // Start the status polling and, 300 ms after start, EnsureDaemon (off in tests without a daemon).
    bool startDaemonTasks = true;
    // The restricted proxy; its configured gateway is filled in by App from the stored settings.
    HttpProxyOptions proxy;
    // The self-update; its progress and quit hooks are filled in by App when empty.
    UpdaterOptions updater;
  };

  explicit App(Options options, QObject* parent = nullptr);
  ~App() override;

  // Wires the window (may be null: headless tests) and the tray; handles deep links among the launch
  // arguments. Call once, on the UI thread.
  void initApp(QWidget* window, std::shared_ptr<TrayView> trayView);
  TrayManager& tray() { return *tray_; }
  const Options& options() const { return options_; }

  // The page's one entry: runs `method` with the JSON array `argsJson`; the answer arrives as
  // callDone(id, {"ok": value} or {"error": "message"}).
  Q_INVOKABLE void invoke(int id, const QString& method, const QString& argsJson);

  // Sends a named event with a JSON value (none: the page's handler gets undefined). Any thread.
  void EmitEvent(const std::string& name, std::optional<Json> value = std::nullopt);

  // ---- exported methods of the shell ----
  void ShowMainWindow() override;
  void SetWindowVisible(bool visible);
  void ToggleWindow() override;
  bool FocusWindow();
  void HideTrayWindow();
  void OpenPreferences(const std::string& tab) override;
  void QuitApp() override;
  void HandleAuthDeepLink(const std::string& url);
  std::string GetPendingAuthCallback();
  Result<bool> OpenExternal(const std::string& link);
  bool SetClipboardText(const std::string& text) override;
  bool GetAutoLaunch();
  Result<bool> SetAutoLaunch(bool enable);
  bool ExportLogs() { return true; }

  // ---- framework callbacks ----
  void handleSecondInstance(const std::vector<std::string>& args);
  void handleLaunchedWithURL(const std::string& url);
  // The window's close: hides it; returns false (the close is cancelled).
  bool handleMainWindowClosing();
  // The application ends (aboutToQuit): stops the tray animation and ends the calls in flight.
  void handleShutdown();

  bool isWindowVisible();

  // TrayActions
  void StopTunnelFromTray() override;
  void TriggerQuickConnect() override;

  // Reads the gateway of the page's stored settings (the settings live in the page's storage); set
  // by the window. Called on worker threads; "" when unknown.
  void SetStoredGatewayReader(std::function<std::string()> reader);
  DaemonClient& daemon() { return *daemon_; }

  // Names of every method the page can call.
  std::vector<std::string> MethodNames() const;

 signals:
  void callDone(int id, const QString& resultJson);
  void nativeEvent(const QString& name, const QString& payloadJson);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  enum class Where { kUi, kWorker };
  struct Method {
    Where where;
    std::function<Result<Json>(const Json& args)> fn;
  };
  void RegisterShellMethods();
  void RegisterDaemonMethods();
  void Register(const std::string& name, Where where, std::function<Result<Json>(const Json&)> fn);
  void Finish(int id, const Result<Json>& result);
  void PostToUi(std::function<void()> fn);
  void HideWindowOnUi();
  void OnTrayStatus(const std::string& status, const std::string& address);
  std::string StoredGateway();

  Options options_;
  std::map<std::string, Method> methods_;
  QThreadPool pool_;
  std::atomic<int> pendingCalls_{0};
  std::atomic<bool> shuttingDown_{false};
  QPointer<QWidget> mainWindow_;
  std::unique_ptr<TrayManager> tray_;
  std::shared_ptr<DeviceFacts> facts_;
  std::unique_ptr<HttpProxy> proxy_;
  std::unique_ptr<DaemonClient> daemon_;  // after tray_: its polling feeds the tray, so it goes first
  std::unique_ptr<Updater> updater_;      // ended first: its download task sends events through App
  std::string lastTrayLog_;               // polling task only

  std::mutex mu_;
  std::string pendingAuthUrl_;                        // guarded by mu_
  bool isWindowVisible_ = true;                       // guarded by mu_
  std::function<std::string()> storedGatewayReader_;  // guarded by mu_
};

}  // namespace tavren::desktop
