#include "desktop/menu.h"

#include <QApplication>
#include <QMessageBox>
#include <QWebEngineView>

#include "desktop/app.h"
#include "desktop/window_tray.h"

namespace tavren::desktop {
namespace {

QAction* Add(QMenu* menu, const QString& label, const QKeySequence& keys, std::function<void()> fn) {
  QAction* a = menu->addAction(label);
  if (!keys.isEmpty()) a->setShortcut(keys);
  QObject::connect(a, &QAction::triggered, menu, std::move(fn));
  return a;
}

void AddWebAction(QMenu* menu, QWebEngineView* view, const QString& label, QKeySequence::StandardKey key,
                  QWebEnginePage::WebAction action) {
  Add(menu, label, QKeySequence(key), [view, action] { view->page()->triggerAction(action); });
}

}  // namespace

QMenuBar* createApplicationMenu(MainWindow& window, App& app) {
#ifdef __APPLE__
  auto* bar = new QMenuBar(nullptr);  // the global menu bar
#else
  QMenuBar* bar = window.menuBar();
#endif
  QWebEngineView* view = window.view();

  QMenu* tavren = bar->addMenu(QStringLiteral("Tavren"));
  QAction* about = Add(tavren, QStringLiteral("About Tavren"), {}, [&window] {
    QMessageBox::about(&window, QStringLiteral("Tavren"),
                       QStringLiteral("Tavren 零信任客户端\n%1").arg(QApplication::applicationVersion()));
  });
  about->setMenuRole(QAction::AboutRole);
  tavren->addSeparator();
  QAction* prefs = Add(tavren, QStringLiteral("偏好设置..."), QKeySequence(QStringLiteral("Ctrl+,")),
                       [&app] { app.OpenPreferences("general"); });
  prefs->setMenuRole(QAction::PreferencesRole);
  tavren->addSeparator();
  Add(tavren, QStringLiteral("Hide Tavren"), QKeySequence(QStringLiteral("Ctrl+H")), [&app] { app.HideTrayWindow(); });
  Add(tavren, QStringLiteral("Show All"), {}, [&app] { app.ShowMainWindow(); });
  tavren->addSeparator();
  QAction* quit = Add(tavren, QStringLiteral("Quit Tavren"), QKeySequence(QStringLiteral("Ctrl+Q")), [&app] { app.QuitApp(); });
  quit->setMenuRole(QAction::QuitRole);

  QMenu* ops = bar->addMenu(QStringLiteral("操作"));
  Add(ops, QStringLiteral("显示主界面"), QKeySequence(QStringLiteral("Ctrl+O")), [&app] { app.ShowMainWindow(); });
  Add(ops, QStringLiteral("快速连接 / 断开"), QKeySequence(QStringLiteral("Ctrl+Shift+C")),
      [&app] { app.tray().OnToggleConnect(); });
  ops->addSeparator();
  Add(ops, QStringLiteral("关闭窗口"), QKeySequence(QStringLiteral("Ctrl+W")), [&app] { app.HideTrayWindow(); });

  QMenu* edit = bar->addMenu(QStringLiteral("Edit"));
  AddWebAction(edit, view, QStringLiteral("Undo"), QKeySequence::Undo, QWebEnginePage::Undo);
  AddWebAction(edit, view, QStringLiteral("Redo"), QKeySequence::Redo, QWebEnginePage::Redo);
  edit->addSeparator();
  AddWebAction(edit, view, QStringLiteral("Cut"), QKeySequence::Cut, QWebEnginePage::Cut);
  AddWebAction(edit, view, QStringLiteral("Copy"), QKeySequence::Copy, QWebEnginePage::Copy);
  AddWebAction(edit, view, QStringLiteral("Paste"), QKeySequence::Paste, QWebEnginePage::Paste);
  AddWebAction(edit, view, QStringLiteral("Select All"), QKeySequence::SelectAll, QWebEnginePage::SelectAll);

  QMenu* viewMenu = bar->addMenu(QStringLiteral("View"));
  AddWebAction(viewMenu, view, QStringLiteral("Reload"), QKeySequence::Refresh, QWebEnginePage::Reload);

  QMenu* win = bar->addMenu(QStringLiteral("Window"));
  Add(win, QStringLiteral("Minimize"), QKeySequence(QStringLiteral("Ctrl+M")), [&window] { window.showMinimized(); });
  Add(win, QStringLiteral("Zoom"), {}, [&window] {
    window.isMaximized() ? window.showNormal() : window.showMaximized();
  });

  QMenu* help = bar->addMenu(QStringLiteral("帮助"));
  Add(help, QStringLiteral("官方技术支持与文档"), {}, [&app] { (void)app.OpenExternal(app.options().portalUrl); });
  return bar;
}

}  // namespace tavren::desktop
