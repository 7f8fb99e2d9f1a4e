// The window under a real X server (Xvfb) with a tray host: the page loads from the resources, a
// call made through the page-side runtime reaches App and comes back, native events reach the
// page, the tray icon docks and follows the status; screenshots go to $TAVREN_TEST_OUTPUT.
#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QMenuBar>
#include <QTimer>
#include <QWebEnginePage>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/app.h"
#include "desktop/app_log.h"
#include "desktop/menu.h"
#include "desktop/window_tray.h"

namespace tavren::desktop {
namespace {

template <typename F>
bool SpinUntil(F done, int ms = 10000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

QString OutputDir() {
  QString dir = qEnvironmentVariable("TAVREN_TEST_OUTPUT", QStringLiteral("/tmp"));
  std::filesystem::create_directories(dir.toStdString());
  return dir;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App::Options o;
    o.openUrl = [](const std::string&) { return true; };
    o.startDaemonTasks = false;
    o.daemon.socket_path = qEnvironmentVariable("TMPDIR", "/tmp").toStdString() + "/no-daemon.sock";
    o.daemon.fallback_paths = {o.daemon.socket_path};
    // The page asks for EnsureDaemon at start: no candidate binary, so nothing is ever started.
    DaemonStarterOptions starter;
    starter.self_executable = "/nonexistent/Tavren";
    starter.fixed_dirs = {};
    o.daemon.starter = std::make_shared<DaemonStarter>(starter);
    app_ = std::make_unique<App>(o);
    window_ = std::make_unique<MainWindow>(*app_);
    QObject::connect(window_.get(), &MainWindow::pageLoaded, [this](bool ok) { loaded_ = ok ? 1 : -1; });
    createApplicationMenu(*window_, *app_);
    tray_ = std::make_shared<QtTrayView>(*app_);
    app_->initApp(window_.get(), tray_);
    window_->show();
    ASSERT_TRUE(SpinUntil([&] { return loaded_ != 0; }, 20000)) << "page never finished loading";
    ASSERT_EQ(loaded_, 1);
  }
  void TearDown() override {
    app_->tray().Detach();
    tray_->Close();
    tray_.reset();
    window_.reset();
    app_.reset();
  }

  // Runs a script in the page and returns its value as text.
  QString Js(const QString& script) {
    QString result;
    bool done = false;
    window_->view()->page()->runJavaScript(script, [&](const QVariant& v) {
      result = v.toString();
      done = true;
    });
    EXPECT_TRUE(SpinUntil([&] { return done; })) << script.toStdString();
    return result;
  }
  // Calls a native method through the runtime and waits for its settled outcome as JSON text.
  QString CallFromPage(const QString& callExpr) {
    Js("window.__r = null; " + callExpr +
       ".then(v => { window.__r = JSON.stringify({ok: v === undefined ? null : v}); },"
       "      e => { window.__r = JSON.stringify({err: e.message}); }); 1");
    QString r;
    SpinUntil([&] {
      r = Js("window.__r === null ? '' : window.__r");
      return !r.isEmpty();
    });
    return r;
  }

  std::unique_ptr<App> app_;
  std::unique_ptr<MainWindow> window_;
  std::shared_ptr<QtTrayView> tray_;
  int loaded_ = 0;
};

TEST_F(WindowTest, PageRuntimeEventsTrayAndScreenshot) {
  EXPECT_EQ(window_->windowTitle(), QStringLiteral("Tavren 零信任客户端"));
  EXPECT_EQ(window_->minimumSize(), QSize(820, 560));
  EXPECT_EQ(window_->maximumSize(), QSize(1120, 780));
  EXPECT_EQ(Js("document.title").toStdString(), "Tavren");

  // The application menu: its menus in order, and the shortcuts of the operations menu.
  QStringList menus;
  for (QAction* a : window_->menuBar()->actions()) menus << a->text();
  EXPECT_EQ(menus.join('|').toStdString(), "Tavren|操作|编辑|显示|窗口|帮助");
  QStringList ops;
  for (QAction* a : window_->menuBar()->actions()[1]->menu()->actions())
    if (!a->isSeparator()) ops << a->text() + "=" + a->shortcut().toString();
  EXPECT_EQ(ops.join('|').toStdString(), "显示主界面=Ctrl+O|快速连接 / 断开=Ctrl+Shift+C|关闭窗口=Ctrl+W");
  EXPECT_EQ(Js("window.location.protocol"), "qrc:");
  EXPECT_EQ(Js("typeof window.tavrenNative.call + typeof window.tavrenNative.on"), "functionfunction");

  // A call through the runtime reaches App and returns; an error keeps its message unchanged.
  EXPECT_EQ(CallFromPage("window.tavrenNative.call('FocusWindow')").toStdString(), R"({"ok":true})");
  EXPECT_EQ(CallFromPage("window.tavrenNative.call('OpenExternal', 'ftp://files.example')").toStdString(),
            R"({"err":"安全策略拒绝打开非受控协议: ftp"})");
  EXPECT_EQ(CallFromPage("window.tavrenNative.call('GetAutoLaunch')").toStdString(), R"({"ok":false})");

  // Native events reach the page's handlers; an unsubscribed handler hears nothing more. (The web
  // interface itself reacts to these events too, so each handler keeps its own list.)
  Js("window.__st = []; window.__tabs = []; window.__quick = [];"
     "window.__off = window.tavrenNative.on('event:daemon-status-updated', v => window.__st.push(v));"
     "window.tavrenNative.on('event:switch-preferences-tab', v => window.__tabs.push(v));"
     "window.tavrenNative.on('event:trigger-quick-connect', v => window.__quick.push(typeof v)); 1");
  app_->EmitEvent("event:daemon-status-updated",
                  Json{{"status", nullptr}, {"online", false}, {"socketPath", "/var/run/tavren.sock"}});
  EXPECT_EQ(CallFromPage("window.tavrenNative.call('OpenPreferences', 'logs')").toStdString(), R"({"ok":null})");
  app_->TriggerQuickConnect();
  EXPECT_TRUE(SpinUntil([&] { return Js("String(window.__st.length > 0 && window.__quick.length > 0)") == "true"; }));
  EXPECT_EQ(Js("JSON.stringify(window.__st)").toStdString(),
            R"([{"online":false,"socketPath":"/var/run/tavren.sock","status":null}])");
  EXPECT_EQ(Js("String(window.__tabs.includes('logs'))"), "true");
  EXPECT_EQ(Js("window.__quick[0]"), "undefined");
  Js("window.__off(); 1");
  app_->EmitEvent("event:daemon-status-updated", Json{{"online", true}});
  SpinUntil([] { return false; }, 500);
  EXPECT_EQ(Js("String(window.__st.length)"), "1");

  // What the page makes the application log passes the daemon's redaction rules: the URL of a blocked
  // request with a token in its query, a console error carrying a credential in a JSON text.
  {
    std::mutex mu;
    std::vector<std::string> lines;
    InstallRedactingLogHandler([&](std::string_view line) {
      std::lock_guard g(mu);
      lines.emplace_back(line);
    });
    Js("var s = document.createElement('script'); s.src = 'https://127.0.0.1:9/x.js?token=leak-q-123&v=1';"
       "document.head.appendChild(s); console.error('sign-in failed: {\"userToken\":\"leak-j-456\"}'); 1");
    auto find = [&](const std::string& part) {
      std::lock_guard g(mu);
      for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return l;
      return std::string();
    };
    EXPECT_TRUE(SpinUntil([&] { return !find("page request blocked").empty() && !find("sign-in failed").empty(); }));
    InstallRedactingLogHandler(nullptr);
    qInstallMessageHandler(nullptr);
    EXPECT_EQ(find("page request blocked"), "page request blocked: https://127.0.0.1:9/x.js?token=[REDACTED]&v=1\n");
    EXPECT_THAT(find("sign-in failed"), ::testing::StartsWith(R"(page: sign-in failed: {"userToken":"[REDACTED]"})"));
    EXPECT_EQ(find("leak-"), "");
  }

  // The page cannot navigate away from the resources.
  Js("window.location.href = 'http://127.0.0.1:9/'; 1");
  SpinUntil([] { return false; }, 500);
  EXPECT_EQ(window_->view()->url().scheme(), "qrc");

  // The tray menu in its order (separators as "-"), with the preferences submenu.
  auto labels = [](QMenu* m) {
    QStringList out;
    for (QAction* a : m->actions()) out << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return out.join('|').toStdString();
  };
  EXPECT_EQ(labels(&tray_->menu()), "显示主界面|-|状态: 未连接|虚拟 IP: -|快速连接|-|偏好设置|-|退出 Tavren");
  EXPECT_EQ(labels(tray_->menu().actions()[6]->menu()),
            "常规设置...|网络与网关详情...|节点与对端状态...|网络与故障诊断...|运行与守护日志...|-|关于 Tavren");

  // The tray docks in the tray host and follows the status.
  EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  EXPECT_TRUE(tray_->icon().isVisible());
  app_->tray().UpdateStatusWithIP("Connected", "100.96.0.2");
  EXPECT_TRUE(SpinUntil([&] { return tray_->statusText() == QStringLiteral("状态: 安全防护中"); }));
  EXPECT_EQ(tray_->icon().toolTip(), QStringLiteral("Tavren ZTNA Client - 安全防护中 (100.96.0.2)"));
  EXPECT_EQ(tray_->toggleText(), QStringLiteral("断开连接"));

  // Closing only hides.
  SpinUntil([] { return false; }, 300);
  const QString out = OutputDir();
  EXPECT_TRUE(window_->grab().save(out + "/window.png"));
  EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(out + "/screen.png"));
  window_->close();
  EXPECT_TRUE(SpinUntil([&] { return !window_->isVisible(); }));
  EXPECT_FALSE(app_->isWindowVisible());
  app_->ShowMainWindow();
  EXPECT_TRUE(window_->isVisible());

  // Quitting from the page ends the run cleanly; TearDown then takes things down in main()'s order.
  QTimer::singleShot(0, window_.get(), [this] {
    window_->view()->page()->runJavaScript(QStringLiteral("window.tavrenNative.call('QuitApp'); 1"));
  });
  QTimer::singleShot(5000, qApp, [] { QCoreApplication::exit(3); });  // a quit that never comes fails
  EXPECT_EQ(QApplication::exec(), 0);
}

}  // namespace
}  // namespace tavren::desktop

int main(int argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tavren"));
  QApplication::setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
