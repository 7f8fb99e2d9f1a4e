// The main window (the embedded web interface in a frame that only hides on close) and the Qt tray
// view (QSystemTrayIcon with its menu) that TrayManager drives.
//
// Ownership: main() creates both after QApplication and destroys them before it; the tray icon and
// its menu are members, never QObject children of the application (a tray icon parented to the
// application crashes at exit next to a web view). All widgets live on the UI thread; QtTrayView's
// TrayView calls come from any thread and are posted there.
#pragma once

#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

#include <memory>
#include <mutex>

#include "desktop/app.h"
#include "desktop/tray.h"

namespace tavren::desktop {

inline constexpr char kWindowTitle[] = "Tavren 零信任客户端";
inline constexpr char kStartPage[] = "qrc:/tavren/web/index.html";

// Applies the page request rules to every request of the profile.
class PageRequestInterceptor : public QWebEngineUrlRequestInterceptor {
 public:
  using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
  void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

// Keeps the page inside the application: no navigation away from the resources, no new windows.
class ShellPage : public QWebEnginePage {
  Q_OBJECT
 public:
  ShellPage(QWebEngineProfile* profile, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;
};

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  // Builds the web view on a persistent profile, publishes `app` on the page's channel, injects the
  // channel script and the page-side runtime, and loads the start page.
  MainWindow(App& app, QWidget* parent = nullptr);
  ~MainWindow() override;
  QWebEngineView* view() { return view_; }

 signals:
  void pageLoaded(bool ok);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void InstallStoredGatewayReader();

  App& app_;
  QWebEngineProfile* profile_;
  PageRequestInterceptor interceptor_;
  QWebEngineView* view_;
};

// The tray item and its menu. Create on the UI thread after the App; call Close() before destroying.
class QtTrayView : public QObject, public TrayView {
  Q_OBJECT
 public:
  QtTrayView(App& app);
  ~QtTrayView() override;
  void Close();  // after it, TrayView calls from other threads do nothing
  QSystemTrayIcon& icon() { return *icon_; }
  QMenu& menu() { return *menu_; }

  void SetIcon(TrayImage image) override;
  void SetTooltip(const std::string& text) override;
  void SetStatusText(const std::string& text) override;
  void SetAddressItem(const std::string& text, bool visible) override;
  void SetToggleText(const std::string& text) override;
  void RefreshMenu() override {}

  // What the items show now (tests read them on the UI thread).
  QString statusText() const;
  QString toggleText() const;

 private:
  void Post(std::function<void()> fn);
  void BuildMenu();

  App& app_;
  std::mutex mu_;
  bool open_ = true;  // guarded by mu_
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  QAction* statusItem_ = nullptr;
  QAction* ipItem_ = nullptr;
  QAction* toggleItem_ = nullptr;
};

QIcon TrayIcon(TrayImage image);
QIcon AppIcon();

}  // namespace tavren::desktop
