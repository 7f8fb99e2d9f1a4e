// The window under a real X server (Xvfb) with a tray host: the page loads from the resources, a
// call made through the page-side runtime reaches App and comes back, native events reach the
// page, the tray icon docks and follows the status; screenshots go to $TAVREN_TEST_OUTPUT.
#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWebEnginePage>
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/app.h"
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
  EXPECT_EQ(Js("document.title"), "Tavren");
  EXPECT_EQ(Js("window.location.protocol"), "qrc:");
  EXPECT_EQ(Js("typeof window.tavrenNative.call + typeof window.tavrenNative.on"), "functionfunction");

  // A call through the runtime reaches App and returns; an error keeps its message unchanged.
  EXPECT_EQ(CallFromPage("window.tavrenNative.call('FocusWindow')"), R"({"ok":true})");
  EXPECT_EQ(CallFromPage("window.tavrenNative.call('OpenExternal', 'ftp://files.example')"),
            R"({"err":"安全策略拒绝打开非受控协议: ftp"})");
  EXPECT_EQ(CallFromPage("window.tavrenNative.call('GetPendingAuthCallback')"), R"({"ok":""})");

  // Native events reach the page's handlers; an unsubscribed handler hears nothing more.
  Js("window.__ev = []; window.__off = window.tavrenNative.on('event:daemon-status-updated', v => window.__ev.push(v));"
     "window.tavrenNative.on('event:switch-preferences-tab', v => window.__ev.push('tab:' + v));"
     "window.tavrenNative.on('event:trigger-quick-connect', v => window.__ev.push('quick:' + typeof v)); 1");
  app_->EmitEvent("event:daemon-status-updated", Json{{"status", nullptr}, {"online", false}, {"socketPath", "/var/run/tavren.sock"}});
  EXPECT_EQ(CallFromPage("window.tavrenNative.call('OpenPreferences', 'logs')"), R"({"ok":null})");
  app_->TriggerQuickConnect();
  EXPECT_TRUE(SpinUntil([&] { return Js("String(window.__ev.length)") == "3"; }));
  EXPECT_EQ(Js("JSON.stringify(window.__ev)"),
            R"([{"online":false,"socketPath":"/var/run/tavren.sock","status":null},"tab:logs","quick:undefined"])");
  Js("window.__off(); 1");
  app_->EmitEvent("event:daemon-status-updated", Json{{"online", true}});
  app_->TriggerQuickConnect();
  EXPECT_TRUE(SpinUntil([&] { return Js("String(window.__ev.length)") == "4"; }));
  EXPECT_EQ(Js("window.__ev[3]"), "quick:undefined");

  // The page cannot navigate away from the resources.
  Js("window.location.href = 'http://127.0.0.1:9/'; 1");
  SpinUntil([] { return false; }, 500);
  EXPECT_EQ(window_->view()->url().scheme(), "qrc");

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
