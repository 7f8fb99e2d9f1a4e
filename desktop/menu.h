// The application menu bar: "Tavren", "操作", the standard Edit, View and Window menus, and "帮助".
//
// On macOS the bar is the system's menu bar and Qt moves the items with roles (About, Preferences,
// Quit) into the application menu. On Linux it sits at the top of the main window; the macOS-only
// items have Linux meanings: Hide hides the window to the tray, Show All shows it, and Services and
// Hide Others (which have none) are left out. Shortcuts are written with Ctrl, which Qt shows as Cmd
// on macOS.
//
// The standard items are named through Qt's own catalogues (see translations.h), so with the zh_CN
// translations installed they read as the system's own do ("隐藏 Tavren", "全部显示", "撤消"); the
// three standard menu titles, which Qt's catalogues lack, are written in Chinese here.
#pragma once

#include <QMenuBar>
#include <QWebEnginePage>

#include <functional>

namespace tavren::desktop {

class App;
class MainWindow;

// What each item does; every member must be set.
struct MenuActions {
  std::function<void()> about;
  std::function<void()> preferences;  // the "general" tab
  std::function<void()> hide;         // hide the window to the tray
  std::function<void()> showAll;      // show the window
  std::function<void()> quit;
  std::function<void()> showMainWindow;
  std::function<void()> toggleConnect;
  std::function<void()> closeWindow;  // only hides it
  std::function<void()> minimize;
  std::function<void()> zoom;                          // maximise, or back to normal
  std::function<void()> help;                          // the product's web portal
  std::function<void(QWebEnginePage::WebAction)> web;  // editing and reloading in the page
};

// The About box's text: the product name and the application's product version.
QString AboutText();

// Adds the six menus to `bar` (owned by the caller); the menus are children of the bar.
void FillApplicationMenu(QMenuBar* bar, const MenuActions& actions);

// Builds the bar into the window (Linux) or as the application's bar (macOS); owned by the window.
QMenuBar* createApplicationMenu(MainWindow& window, App& app);

}  // namespace tavren::desktop
