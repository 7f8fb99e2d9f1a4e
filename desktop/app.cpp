/*
 * Connects the page in the desktop window with native code: it answers the page's calls, sends it
 * events, and ties together the tray, the proxy, the updater and the daemon client. A call enters
 * through invoke, runs on the UI thread or in a worker pool depending on its method, and is
 * answered by Finish with a signal carrying the call's id. Work from other threads that touches
 * the window or emits to the page goes through PostToUi. mu_ guards the visibility flag and the
 * pending sign-in link, and shuttingDown_ keeps new pool work from starting.
 */
#include "desktop/app.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFileOpenEvent>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include "desktop/launch_args.h"
#include "desktop/open_external.h"
#include "platform/base/json.h"

namespace tavren::desktop {
namespace {
constexpr int kEnsureDaemonDelayMs = 300;     // the daemon check after start
constexpr qsizetype kMaxArgsChars = 8 << 20;  // arguments of one call from the page
}  // namespace

App::App(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
  pool_.setMaxThreadCount(options_.maxWorkers);
  tray_ = std::make_unique<TrayManager>(*this, [this](std::function<void()> job) {
    if (shuttingDown_) return;
    pool_.start([job = std::move(job)] {
      // An exception leaving a pool thread would end the whole application, so it is logged here.
      try {
        job();
      } catch (const std::exception& e) {
        qWarning("tray task failed: %s", e.what());
      }
    });
  });
  facts_ = options_.daemon.device_facts ? options_.daemon.device_facts : std::make_shared<DeviceFacts>();
  // The facts object is written back to the options before the daemon client is built from them,
  // so both hold the same one.
  options_.daemon.device_facts = facts_;
  HttpProxyOptions proxy = options_.proxy;
  // Hooks already set in the options win, here and for the updater below; the defaults that call
  // back into this object fill just the gaps.
  if (!proxy.configured_gateway) proxy.configured_gateway = [this] { return StoredGateway(); };
  proxy_ = std::make_unique<HttpProxy>(std::move(proxy));
  daemon_ = std::make_unique<DaemonClient>(options_.daemon);
  daemon_->SetTraySink(
      [this](const std::string& status, const std::string& address) { OnTrayStatus(status, address); });
  daemon_->SetEventSink([this](const std::string& event, const Json& value) { EmitEvent(event, value); });
  UpdaterOptions updater = options_.updater;
  if (!updater.on_progress)
    updater.on_progress = [this](const UpdateProgress& p) { EmitEvent("event:update-progress", p.ToJson()); };
  if (!updater.quit) updater.quit = [this] { QuitApp(); };
  updater_ = std::make_unique<Updater>(std::move(updater));
  RegisterShellMethods();
  RegisterDaemonMethods();
  // A filter on the application object sees the events of all its objects, which is how
  // eventFilter gets the file-open event.
  if (qApp) qApp->installEventFilter(this);
}

App::~App() {
  updater_.reset();  // cancels and waits for a running download
  // Ending the daemon and proxy calls first lets the running jobs return soon. Queued jobs are
  // then dropped and running ones awaited, because they hold a pointer to this object and must not
  // outlive its members.
  handleShutdown();
  tray_->Detach();
  pool_.clear();
  pool_.waitForDone();
}

void App::initApp(QWidget* window, std::shared_ptr<TrayView> trayView) {
  mainWindow_ = window;
  {
    std::lock_guard lock(mu_);
    // Set before the links are handled: a link in the launch arguments shows the window and sets
    // the flag to true, which must hold even when the application starts hidden.
    isWindowVisible_ = !options_.startHidden;
  }
  for (const auto& link : DeepLinkArgs(options_.launchArgs)) HandleAuthDeepLink(link);
  tray_->Init(std::move(trayView));
  if (!options_.startDaemonTasks) return;
  // With this object as context, the timer does not fire after its destruction. The check itself
  // runs in the pool, so a slow daemon does not freeze the window.
  QTimer::singleShot(kEnsureDaemonDelayMs, this, [this] {
    if (shuttingDown_) return;
    pool_.start([this] {
      const Json r = daemon_->EnsureDaemon();
      qInfo("daemon check: %s", base::EncodeJSON(r).c_str());
    });
  });
  daemon_->StartStatusPolling();
}

// ---------------------------------------------------------------------------------------------
// Calls from the page

void App::invoke(int id, const QString& method, const QString& argsJson) {
  const std::string name = method.toStdString();
  auto it = methods_.find(name);
  if (it == methods_.end()) {
    Finish(id, Error::New("unknown method: " + name));
    return;
  }
  // The size is checked before the text is converted and parsed, so an oversized call costs
  // little.
  if (argsJson.size() > kMaxArgsChars) {
    Finish(id, Error::New("invalid arguments for " + name + ": too large"));
    return;
  }
  // An empty text means no arguments and becomes []. A text such as {"a":1} parses but is refused
  // below, because methods take their arguments as an array.
  Json args = Json::array();
  if (!argsJson.isEmpty()) {
    auto parsed = base::ParseJSON(argsJson.toStdString());
    if (!parsed.ok()) {
      Finish(id, Error::New("invalid arguments for " + name));
      return;
    }
    args = std::move(*parsed);
  }
  if (!args.is_array()) {
    Finish(id, Error::New("invalid arguments for " + name));
    return;
  }
  // Wraps the method so that an exception becomes an error answer, whichever thread it runs on. It
  // owns copies of what it needs, as the worker may run it after invoke has returned.
  auto run = [fn = it->second.fn, args = std::move(args), name]() -> Result<Json> {
    try {
      return fn(args);
    } catch (const std::exception& e) {
      return Error::New(name + " failed: " + e.what());
    }
  };
  if (it->second.where == Where::kUi) {
    Finish(id, run());
    return;
  }
  // Queued and running calls count together. With a limit of 2 and two calls under way, a third is
  // refused at once instead of waiting in the queue.
  if (shuttingDown_ || pendingCalls_.load() >= options_.maxPendingCalls) {
    Finish(id, Error::New("too many calls in progress: " + name));
    return;
  }
  ++pendingCalls_;
  pool_.start([this, id, run = std::move(run)] {
    Result<Json> result = run();
    // The place is given back before the answer is posted, so an answer waiting for the UI thread
    // does not count against the limit.
    --pendingCalls_;
    PostToUi([this, id, result = std::move(result)] { Finish(id, result); });
  });
}

void App::Finish(int id, const Result<Json>& result) {
  Json answer = result.ok() ? Json{{"ok", *result}} : Json{{"error", result.error().message()}};
  // Texts from the daemon or a server may hold broken UTF-8: replace it rather than fail.
  const std::string text = base::EncodeJSON(answer);
  emit callDone(id, QString::fromStdString(text));
}

// Runs fn at once when already on this object's thread, otherwise queues it for that thread.
// Queued functions from one thread run in the order they were posted, which keeps "show the
// window" ahead of the event that follows it.
void App::PostToUi(std::function<void()> fn) {
  if (QThread::currentThread() == thread()) {
    fn();
    return;
  }
  QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void App::EmitEvent(const std::string& name, std::optional<Json> value) {
  std::string payload;
  // Without a value the page receives an empty text, whereas a JSON null arrives as "null". Broken
  // UTF-8 is replaced here as well.
  if (value) payload = value->dump(-1, ' ', false, Json::error_handler_t::replace);
  PostToUi([this, name, payload = std::move(payload)] {
    emit nativeEvent(QString::fromStdString(name), QString::fromStdString(payload));
  });
}

// ---------------------------------------------------------------------------------------------
// Window

void App::ShowMainWindow() {
  PostToUi([this] {
    if (!mainWindow_) return;
    QWidget* w = mainWindow_;
    // Clears just the minimized bit, so a maximized window comes back maximized.
    w->setWindowState((w->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    w->show();
    w->raise();
    w->activateWindow();
    // The flag is set on the UI thread together with the window change, so ToggleWindow, which
    // decides there too, sees the two in step.
    SetWindowVisible(true);
  });
}

void App::SetWindowVisible(bool visible) {
  std::lock_guard lock(mu_);
  isWindowVisible_ = visible;
}

bool App::isWindowVisible() {
  std::lock_guard lock(mu_);
  return isWindowVisible_;
}

void App::HideWindowOnUi() {
  PostToUi([this] {
    if (!mainWindow_) return;
    mainWindow_->hide();
    SetWindowVisible(false);
  });
}

void App::ToggleWindow() {
  PostToUi([this] {
    if (!mainWindow_) return;
    if (isWindowVisible()) HideWindowOnUi();
    else ShowMainWindow();
  });
}

bool App::FocusWindow() {
  ShowMainWindow();
  return true;
}

void App::HideTrayWindow() { HideWindowOnUi(); }

void App::OpenPreferences(const std::string& tab) {
  ShowMainWindow();
  EmitEvent("event:switch-preferences-tab", Json(tab));
}

void App::QuitApp() {
  // exit(), not quit(): Qt 6's quit() first asks every window to close, and the main window refuses
  // (closing only hides it), so quit() would never end the application.
  PostToUi([] {
    if (qApp) QCoreApplication::exit(0);
  });
}

bool App::handleMainWindowClosing() {
  HideWindowOnUi();
  // False refuses the close, so the window is just hidden and the application goes on in the
  // background.
  return false;
}

void App::handleShutdown() {
  // Set first, so that invoke and the tray refuse new pool work while the rest is being shut down.
  shuttingDown_ = true;
  tray_->stopAnimation();
  // Calls in flight end now rather than at their time-outs (a hung daemon would hold the quit for
  // up to 15 s); their answers are no longer wanted.
  if (proxy_) proxy_->Shutdown();
  if (daemon_) daemon_->Shutdown();
}

// ---------------------------------------------------------------------------------------------
// Deep links

void App::HandleAuthDeepLink(const std::string& url) {
  auto link = AcceptDeepLink(url);
  if (!link) return;
  {
    std::lock_guard lock(mu_);
    // Stored before the event goes out: a page that is not listening yet can still fetch the link
    // with GetPendingAuthCallback. A second link replaces one not yet fetched.
    pendingAuthUrl_ = *link;
  }
  ShowMainWindow();
  EmitEvent("event:auth-callback", Json(*link));
}

std::string App::GetPendingAuthCallback() {
  std::lock_guard lock(mu_);
  // Hands the link out once and clears it under the same lock, so a repeated call gets an empty
  // string and the sign-in is not handled twice.
  return std::exchange(pendingAuthUrl_, std::string());
}

void App::handleSecondInstance(const std::vector<std::string>& args) {
  // Starting the application again brings the running window to the front even when no link was
  // passed.
  ShowMainWindow();
  for (const auto& link : DeepLinkArgs(args)) HandleAuthDeepLink(link);
}

void App::handleLaunchedWithURL(const std::string& url) {
  if (!url.empty()) HandleAuthDeepLink(url);
}

bool App::eventFilter(QObject* watched, QEvent* event) {
  // The system opening the application for a "tavren://" URL (macOS sends it as a file-open event).
  if (event->type() == QEvent::FileOpen) {
    auto* open = static_cast<QFileOpenEvent*>(event);
    // File-open events for other URLs or plain files go on to the default handling.
    if (!open->url().isEmpty() && open->url().scheme().compare("tavren", Qt::CaseInsensitive) == 0) {
      handleLaunchedWithURL(open->url().toString(QUrl::FullyEncoded).toStdString());
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------------------
// Links, clipboard, launch at login

Result<bool> App::OpenExternal(const std::string& link) {
  // Nothing is opened unless the link passes the check, and the checked form is what gets opened,
  // not the text from the caller.
  auto checked = ValidateExternalLink(link);
  if (!checked.ok()) return checked.error();
  if (!qApp) return true;  // nothing to open with, as without an application object
  const std::string target = *checked;
  // True means that the link was accepted and handed on; whether a browser really opened is not
  // reported back.
  PostToUi([this, target] {
    if (options_.openUrl) options_.openUrl(target);
    else QDesktopServices::openUrl(QUrl(QString::fromStdString(target), QUrl::StrictMode));
  });
  return true;
}

bool App::SetClipboardText(const std::string& text) {
  if (!qApp || !QGuiApplication::clipboard()) return false;
  PostToUi([text] {
    // The clipboard is looked up again on the UI thread, since the application may be ending by
    // the time this runs.
    if (auto* cb = QGuiApplication::clipboard()) cb->setText(QString::fromStdString(text));
  });
  return true;
}

bool App::GetAutoLaunch() { return isAutoLaunchEnabled(options_.autoLaunch); }

Result<bool> App::SetAutoLaunch(bool enable) {
  if (auto err = setMacAutoLaunch(options_.autoLaunch, enable)) return err;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Tray actions

void App::TriggerQuickConnect() { EmitEvent("event:trigger-quick-connect"); }

}  // namespace tavren::desktop
