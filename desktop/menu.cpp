/*
 * Builds the menu bar in two layers. FillApplicationMenu lays out titles, items and shortcuts and
 * knows only a set of callbacks, so it can run without a window or an App. createApplicationMenu
 * picks the bar for the platform, binds those callbacks to the real window, App and web view, and
 * passes them on. Labels are translated once, while the bar is filled, so Qt's translations must
 * be installed before that.
 */
#include "desktop/menu.h"

#include <QApplication>
#include <QMessageBox>
#include <QWebEngineView>

#include "desktop/app.h"
#include "desktop/window_tray.h"

namespace tavren::desktop {
namespace {

// A text from Qt's own catalogue (the context and source text Qt itself uses for that item).
QString QtText(const char* context, const char* source) { return QCoreApplication::translate(context, source); }

// The menu owns the action and is also the context of the connection, so the callback goes away
// with the menu. Empty `keys` leave the item without a shortcut.
QAction* Add(QMenu* menu, const QString& label, const QKeySequence& keys, std::function<void()> fn) {
  QAction* a = menu->addAction(label);
  if (!keys.isEmpty()) a->setShortcut(keys);
  QObject::connect(a, &QAction::triggered, menu, std::move(fn));
  return a;
}

void AddWebAction(QMenu* menu, const MenuActions& actions, const QString& label, QKeySequence::StandardKey key,
                  QWebEnginePage::WebAction action) {
  // Copies the web callback instead of keeping a reference to `actions`, which is a local of
  // createApplicationMenu and is gone by the time an item is clicked.
  Add(menu, label, QKeySequence(key), [web = actions.web, action] { web(action); });
}

}  // namespace

QString AboutText() {
  return QStringLiteral("Tavren 零信任客户端\n%1").arg(QString::fromStdString(getProductVersion()));
}

// Tests find items by position, separators included, so adding or moving one shifts the indices
// they use.
void FillApplicationMenu(QMenuBar* bar, const MenuActions& actions) {
  const QString name = QStringLiteral("Tavren");
  QMenu* tavren = bar->addMenu(name);
  // The name is filled in after the lookup, because "%1" is part of the source text that the
  // catalogue is searched by.
  QAction* about = Add(tavren, QtText("MAC_APPLICATION_MENU", "About %1").arg(name), {}, actions.about);
  // Set explicitly, so that Qt need not infer the role from a translated label.
  about->setMenuRole(QAction::AboutRole);
  tavren->addSeparator();
  QAction* prefs =
      Add(tavren, QStringLiteral("偏好设置..."), QKeySequence(QStringLiteral("Ctrl+,")), actions.preferences);
  prefs->setMenuRole(QAction::PreferencesRole);
  tavren->addSeparator();
  Add(tavren, QtText("MAC_APPLICATION_MENU", "Hide %1").arg(name), QKeySequence(QStringLiteral("Ctrl+H")),
      actions.hide);
  Add(tavren, QtText("MAC_APPLICATION_MENU", "Show All"), {}, actions.showAll);
  tavren->addSeparator();
  QAction* quit = Add(tavren, QtText("MAC_APPLICATION_MENU", "Quit %1").arg(name),
                      QKeySequence(QStringLiteral("Ctrl+Q")), actions.quit);
  quit->setMenuRole(QAction::QuitRole);

  QMenu* ops = bar->addMenu(QStringLiteral("操作"));
  Add(ops, QStringLiteral("显示主界面"), QKeySequence(QStringLiteral("Ctrl+O")), actions.showMainWindow);
  Add(ops, QStringLiteral("快速连接 / 断开"), QKeySequence(QStringLiteral("Ctrl+Shift+C")), actions.toggleConnect);
  ops->addSeparator();
  Add(ops, QStringLiteral("关闭窗口"), QKeySequence(QStringLiteral("Ctrl+W")), actions.closeWindow);

  // Qt's catalogues have no titles for these three standard menus: the system's own Chinese names.
  QMenu* edit = bar->addMenu(QStringLiteral("编辑"));
  AddWebAction(edit, actions, QtText("QLineEdit", "&Undo"), QKeySequence::Undo, QWebEnginePage::Undo);
  AddWebAction(edit, actions, QtText("QLineEdit", "&Redo"), QKeySequence::Redo, QWebEnginePage::Redo);
  edit->addSeparator();
  AddWebAction(edit, actions, QtText("QLineEdit", "Cu&t"), QKeySequence::Cut, QWebEnginePage::Cut);
  AddWebAction(edit, actions, QtText("QLineEdit", "&Copy"), QKeySequence::Copy, QWebEnginePage::Copy);
  AddWebAction(edit, actions, QtText("QLineEdit", "&Paste"), QKeySequence::Paste, QWebEnginePage::Paste);
  AddWebAction(edit, actions, QtText("QLineEdit", "Select All"), QKeySequence::SelectAll, QWebEnginePage::SelectAll);

  QMenu* view = bar->addMenu(QStringLiteral("显示"));
  AddWebAction(view, actions, QtText("QShortcut", "Reload"), QKeySequence::Refresh, QWebEnginePage::Reload);

  QMenu* win = bar->addMenu(QStringLiteral("窗口"));
  Add(win, QtText("QMdiSubWindow", "Minimize"), QKeySequence(QStringLiteral("Ctrl+M")), actions.minimize);
  Add(win, QtText("QMdiSubWindow", "Maximize"), {}, actions.zoom);

  QMenu* help = bar->addMenu(QStringLiteral("帮助"));
  Add(help, QStringLiteral("官方技术支持与文档"), {}, actions.help);
}

QMenuBar* createApplicationMenu(MainWindow& window, App& app) {
#ifdef __APPLE__
  auto* bar = new QMenuBar(nullptr);  // the global menu bar
#else
  QMenuBar* bar = window.menuBar();
#endif
  // The pointer is taken once and kept by the web callback, so the window must keep this same view
  // for as long as the menu is in use.
  QWebEngineView* view = window.view();
  // The callbacks hold references to the window and the App, so both must outlive any use of the
  // menu.
  MenuActions a;
  a.about = [&window] { QMessageBox::about(&window, QStringLiteral("Tavren"), AboutText()); };
  a.preferences = [&app] { app.OpenPreferences("general"); };
  a.hide = [&app] { app.HideTrayWindow(); };
  a.showAll = [&app] { app.ShowMainWindow(); };
  a.quit = [&app] { app.QuitApp(); };
  a.showMainWindow = [&app] { app.ShowMainWindow(); };
  // The tray is looked up on the click, not here: main builds this menu before it passes the tray
  // view to initApp.
  a.toggleConnect = [&app] { app.tray().OnToggleConnect(); };
  a.closeWindow = [&app] { app.HideTrayWindow(); };
  a.minimize = [&window] { window.showMinimized(); };
  // Decides by the window's state at the click, so a window maximised by other means also goes
  // back to normal.
  a.zoom = [&window] { window.isMaximized() ? window.showNormal() : window.showMaximized(); };
  a.help = [&app] { (void)app.OpenExternal(app.options().portalUrl); };  // a refusal has nowhere to be shown
  // Asks the view for its page on each click, so the action reaches whichever page is current.
  a.web = [view](QWebEnginePage::WebAction action) { view->page()->triggerAction(action); };
  FillApplicationMenu(bar, a);
  return bar;
}

}  // namespace tavren::desktop
