// The application menu bar: "Tavren", "操作", Edit, View, Window and "帮助".
//
// On macOS the bar is the system's menu bar and Qt moves the items with roles (About, Preferences,
// Quit) into the application menu. On Linux it sits at the top of the main window; the macOS-only
// items have Linux meanings: Hide hides the window to the tray, Show All shows it, and Services and
// Hide Others (which have none) are left out. Shortcuts are written with Ctrl, which Qt shows as Cmd
// on macOS.
#pragma once

#include <QMenuBar>

namespace tavren::desktop {

class App;
class MainWindow;

// Builds the bar into the window (Linux) or as the application's bar (macOS); owned by the window.
QMenuBar* createApplicationMenu(MainWindow& window, App& app);

}  // namespace tavren::desktop
