/*
 * Puts the web page in a window and a status item in the system tray, and links both to App.
 * MainWindow readies the profile, request interceptor, page settings, channel and injected script
 * first and loads the start page last, so the first request already meets them. Page requests are
 * judged by the interceptor and main-frame navigation by ShellPage. Tray updates may arrive on any
 * thread and are queued to the UI thread through Post(), while menu clicks go straight to App or
 * its TrayManager.
 */
#include "desktop/window_tray.h"

#include <QCloseEvent>
#include <QPointer>

#include <future>
#include <QFile>
#include <QStandardPaths>
#include <QWebChannel>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>

#include "desktop/request_policy.h"

namespace tavren::desktop {
namespace {

QString ReadResource(const QString& path) {
  QFile f(path);
  // A missing resource yields an empty string and a warning, so callers carry on without that
  // text.
  if (!f.open(QIODevice::ReadOnly)) {
    qWarning("missing resource %s", qPrintable(path));
    return {};
  }
  return QString::fromUtf8(f.readAll());
}

PageRequestKind KindOf(QWebEngineUrlRequestInfo::ResourceType t) {
  switch (t) {
    case QWebEngineUrlRequestInfo::ResourceTypeMainFrame: return PageRequestKind::kMainFrame;
    case QWebEngineUrlRequestInfo::ResourceTypeSubFrame: return PageRequestKind::kSubFrame;
    case QWebEngineUrlRequestInfo::ResourceTypeXhr: return PageRequestKind::kFetch;
    case QWebEngineUrlRequestInfo::ResourceTypeImage:
    case QWebEngineUrlRequestInfo::ResourceTypeFavicon: return PageRequestKind::kImage;
    default: return PageRequestKind::kOther;
  }
}

// The persistent profile keeps the page's local storage (settings, sign-in) across starts; the
// default profile of Qt 6 is off the record.
QWebEngineProfile* MakeProfile(QObject* parent) {
  auto* profile = new QWebEngineProfile(QStringLiteral("Tavren"), parent);
  const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  // An empty location would give "/webengine" at the file system root, so the profile's default
  // paths stay in that case.
  if (!data.isEmpty()) {
    profile->setPersistentStoragePath(data + QStringLiteral("/webengine"));
    profile->setCachePath(data + QStringLiteral("/webengine-cache"));
  }
  profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  return profile;
}

}  // namespace

void PageRequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info) {
  if (!AllowPageRequest(info.requestUrl().scheme().toStdString(), KindOf(info.resourceType()))) {
    // toDisplayString() drops a password, but a token in the query is still there and left to the
    // log handler to redact.
    qInfo("page request blocked: %s", qPrintable(info.requestUrl().toDisplayString()));
    info.block(true);
  }
}

ShellPage::ShellPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

bool ShellPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
  if (!isMainFrame) return true;  // frames are judged by the request rules
  return url.scheme() == QStringLiteral("qrc");
}

QWebEnginePage* ShellPage::createWindow(WebWindowType) { return nullptr; }

void ShellPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                         const QString& source) {
  if (level == ErrorMessageLevel) qWarning("page: %s (%s:%d)", qPrintable(message), qPrintable(source), line);
  else qDebug("page: %s", qPrintable(message));
}

// app must outlive the window, whose destructor still calls it.
MainWindow::MainWindow(App& app, QWidget* parent)
    : QMainWindow(parent), app_(app), profile_(MakeProfile(this)), interceptor_(this) {
  setWindowTitle(QString::fromUtf8(kWindowTitle));
  setWindowIcon(AppIcon());
  resize(920, 640);
  setMinimumSize(820, 560);
  setMaximumSize(1120, 780);
  const QColor background(248, 249, 250, 255);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, background);
  setPalette(pal);
#ifdef __APPLE__
  // The closest Qt offers to a transparent, title-less bar over full-size content with a toolbar.
  setUnifiedTitleAndToolBarOnMac(true);
#endif

  profile_->setUrlRequestInterceptor(&interceptor_);
  view_ = new QWebEngineView(this);
  auto* page = new ShellPage(profile_, view_);  // goes with the view, before the profile
  page->setBackgroundColor(background);
  QWebEngineSettings* s = page->settings();
  s->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
  s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  // The page counts as local content because of its qrc scheme, so remote loads need this; the
  // interceptor still judges each one.
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);  // update document, logos
  s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  s->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
  s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);

  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("app"), &app_);
  page->setWebChannel(channel);

  // The channel client and the runtime run before any script of the page.
  QWebEngineScript runtime;
  runtime.setName(QStringLiteral("tavren-runtime"));
  runtime.setInjectionPoint(QWebEngineScript::DocumentCreation);
  // Page scripts run in the main world and could not see the runtime from another one.
  runtime.setWorldId(QWebEngineScript::MainWorld);
  runtime.setRunsOnSubFrames(false);
  // The lone semicolon ends whatever statement the first script leaves open, and the line breaks
  // close a trailing line comment.
  runtime.setSourceCode(ReadResource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) + QStringLiteral("\n;\n") +
                        ReadResource(QStringLiteral(":/tavren/runtime/tavren_runtime.js")));
  page->scripts().insert(runtime);

  view_->setPage(page);
  // Developer tools stay off: no inspector, and the context menu offers no source view.
  view_->setContextMenuPolicy(Qt::NoContextMenu);
  setCentralWidget(view_);
  connect(page, &QWebEnginePage::loadFinished, this, &MainWindow::pageLoaded);
  page->load(QUrl(QString::fromUtf8(kStartPage)));
  InstallStoredGatewayReader();
}

// The restricted proxy lets local targets through only on the gateway of the stored settings, which
// the web interface keeps in its local storage. Read there in the application's own script world, so
// that page scripts cannot change what JSON.parse or getItem answer; waited for at most one second.
void MainWindow::InstallStoredGatewayReader() {
  QPointer<MainWindow> self(this);
  App* app = &app_;
  // The reader blocks its caller while the UI thread runs the script. Called on the UI thread
  // itself, it would hold up the queued task and return "" after one second.
  app_.SetStoredGatewayReader([self, app]() -> std::string {
    // Shared, because the answer may come after the wait has timed out and still needs a promise
    // to set.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    QMetaObject::invokeMethod(
        app,
        [self, promise] {
          // Tested on the UI thread, where the window is also destroyed, so it cannot go away
          // between test and use.
          if (!self || !self->view_) {
            promise->set_value("");
            return;
          }
          // No stored entry parses as {} and gives '', and so do broken JSON and a serverUrl that
          // is not a string.
          self->view_->page()->runJavaScript(
              QStringLiteral(
                  "(function(){try{var c=JSON.parse(window.localStorage.getItem('tavren:desktop_config')||'{}');"
                  "return (c&&typeof c.serverUrl==='string')?c.serverUrl:'';}catch(e){return '';}})()"),
              QWebEngineScript::ApplicationWorld,
              [promise](const QVariant& v) { promise->set_value(v.toString().toStdString()); });
        },
        Qt::QueuedConnection);
    if (future.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return "";
    // If the callback is dropped uncalled, the last promise copy dies and get() throws; callers
    // see "" as for an unset gateway.
    try {
      return future.get();
    } catch (const std::future_error&) {  // the page went away before answering
      return "";
    }
  });
}

MainWindow::~MainWindow() {
  // Cleared first, so no new read is aimed at a view about to go.
  app_.SetStoredGatewayReader(nullptr);
  // The page must go before its profile.
  delete view_;
  // Left to the base destructor, children go in order of creation, which would take the profile
  // first.
  view_ = nullptr;
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // An ignored close keeps the window and its loaded page for ShowMainWindow() to bring back.
  if (!app_.handleMainWindowClosing()) event->ignore();
  else event->accept();
}

// ---------------------------------------------------------------------------------------------

QIcon TrayIcon(TrayImage image) {
  switch (image) {
    case TrayImage::kConnected: return QIcon(QStringLiteral(":/tavren/images/tray_connected.png"));
    case TrayImage::kFrameFaint: return QIcon(QStringLiteral(":/tavren/images/tray_frame_faint.png"));
    case TrayImage::kFrameHalf: return QIcon(QStringLiteral(":/tavren/images/tray_frame_half.png"));
    case TrayImage::kDisconnected: break;
  }
  return QIcon(QStringLiteral(":/tavren/images/tray_disconnected.png"));
}

QIcon AppIcon() { return QIcon(QStringLiteral(":/tavren/images/app_icon.png")); }

QtTrayView::QtTrayView(App& app)
    : app_(app), menu_(std::make_unique<QMenu>()), icon_(std::make_unique<QSystemTrayIcon>()) {
  icon_->setIcon(TrayIcon(TrayImage::kDisconnected));
  icon_->setToolTip(QStringLiteral("Tavren ZTNA Client - Disconnected"));
  BuildMenu();
  // The icon does not own the menu; icon_ is declared after menu_ and so is destroyed before it.
  icon_->setContextMenu(menu_.get());
  connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) app_.tray().OnLeftClick();
  });
  icon_->show();
}

QtTrayView::~QtTrayView() { Close(); }

void QtTrayView::Close() {
  std::lock_guard lock(mu_);
  open_ = false;
}

void QtTrayView::BuildMenu() {
  QMenu* m = menu_.get();
  connect(m->addAction(QStringLiteral("显示主界面")), &QAction::triggered, this, [this] { app_.ShowMainWindow(); });
  m->addSeparator();
  statusItem_ = m->addAction(QStringLiteral("状态: 未连接"));
  statusItem_->setEnabled(false);
  ipItem_ = m->addAction(QStringLiteral("虚拟 IP: -"));
  ipItem_->setVisible(false);
  // The click goes to TrayManager, which holds the address, so the item's text is for display
  // only.
  connect(ipItem_, &QAction::triggered, this, [this] { app_.tray().OnCopyAddress(); });
  toggleItem_ = m->addAction(QStringLiteral("快速连接"));
  connect(toggleItem_, &QAction::triggered, this, [this] { app_.tray().OnToggleConnect(); });
  m->addSeparator();
  QMenu* prefs = m->addMenu(QStringLiteral("偏好设置"));
  const std::pair<const char*, const char*> tabs[] = {{"常规设置...", "general"},
                                                      {"网络与网关详情...", "network"},
                                                      {"节点与对端状态...", "peers"},
                                                      {"网络与故障诊断...", "diagnostics"},
                                                      {"运行与守护日志...", "logs"}};
  for (const auto& [label, tab] : tabs) {
    // A C++17 lambda cannot capture a structured binding, so the tab name goes through a local.
    std::string t = tab;
    connect(prefs->addAction(QString::fromUtf8(label)), &QAction::triggered, this,
            [this, t] { app_.OpenPreferences(t); });
  }
  prefs->addSeparator();
  connect(prefs->addAction(QStringLiteral("关于 Tavren")), &QAction::triggered, this,
          [this] { app_.OpenPreferences("about"); });
  m->addSeparator();
  connect(m->addAction(QStringLiteral("退出 Tavren")), &QAction::triggered, this, [this] { app_.QuitApp(); });
}

void QtTrayView::Post(std::function<void()> fn) {
  // Holding the lock across the check and the queuing means that once Close() returns, no call can
  // still be posting to this object. The call is queued even from the UI thread, which keeps
  // updates in order.
  std::lock_guard lock(mu_);
  if (!open_) return;
  QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void QtTrayView::SetIcon(TrayImage image) {
  Post([this, image] { icon_->setIcon(TrayIcon(image)); });
}

void QtTrayView::SetTooltip(const std::string& text) {
  // The text is copied before queuing, as the reference may be dead when the task runs.
  Post([this, t = QString::fromStdString(text)] { icon_->setToolTip(t); });
}

void QtTrayView::SetStatusText(const std::string& text) {
  Post([this, t = QString::fromStdString(text)] { statusItem_->setText(t); });
}

void QtTrayView::SetAddressItem(const std::string& text, bool visible) {
  // One task sets both, so the menu cannot paint a new text with the old visibility.
  Post([this, t = QString::fromStdString(text), visible] {
    ipItem_->setText(t);
    ipItem_->setVisible(visible);
  });
}

void QtTrayView::SetToggleText(const std::string& text) {
  Post([this, t = QString::fromStdString(text)] { toggleItem_->setText(t); });
}

// Reads the item itself, so a new text appears here only after the event loop has run the queued
// task.
QString QtTrayView::statusText() const { return statusItem_->text(); }
QString QtTrayView::toggleText() const { return toggleItem_->text(); }

}  // namespace tavren::desktop
