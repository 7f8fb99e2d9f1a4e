// Tavren: the tray application around the embedded web interface.
//
//   Tavren [--minimized|--silent] [tavren://...]
//   Tavren --verify-bundle BUNDLE     (the self-update's installer checks a staged bundle; no window)
//
// A second start hands its arguments to the running instance and ends.
#include <QApplication>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

#include "desktop/app.h"
#include "desktop/app_log.h"
#include "desktop/core/update_tools_linux.h"
#include "desktop/launch_args.h"
#include "desktop/menu.h"
#include "desktop/single_instance.h"
#include "desktop/translations.h"
#include "desktop/window_tray.h"

using namespace tavren::desktop;

int main(int argc, char** argv) {
  InstallRedactingLogHandler();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Before anything of Qt: the installer runs this as administrator.
  if (auto rc = RunVerifyBundleCommand(args, kReleasePublicKeyHex)) return *rc;
  const bool hidden = ShouldStartHidden(args);

  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication qapp(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tavren"));
  QApplication::setApplicationDisplayName(QStringLiteral("Tavren"));
  QApplication::setOrganizationDomain(QStringLiteral("brevlin.com"));
  QApplication::setApplicationVersion(QString::fromStdString(getProductVersion()));
  QApplication::setDesktopFileName(QStringLiteral("tavren"));
  QApplication::setQuitOnLastWindowClosed(false);  // closing the window only hides it
  QApplication::setWindowIcon(AppIcon());
  InstallQtTranslations(qapp);  // Qt's own texts (standard menu items, buttons) in Chinese like the rest

  QStringList qargs;
  for (const auto& a : args) qargs << QString::fromStdString(a);
  SingleInstance instance;
  if (!instance.Acquire(qargs)) return 0;  // the running instance took the arguments

  App::Options options;
  options.startHidden = hidden;
  options.launchArgs = args;
  int rc = 0;
  {
    App app(options);
    MainWindow window(app);
    createApplicationMenu(window, app);
    auto trayView = std::make_shared<QtTrayView>(app);
    app.initApp(&window, trayView);
    QObject::connect(&instance, &SingleInstance::secondInstance, &app, [&app](const QStringList& more) {
      std::vector<std::string> v;
      for (const auto& a : more) v.push_back(a.toStdString());
      app.handleSecondInstance(v);
    });
    QObject::connect(&qapp, &QCoreApplication::aboutToQuit, &app, [&app] { app.handleShutdown(); });
    if (!hidden) window.show();
    rc = QApplication::exec();
    if (rc != 0) qCritical("application run failed with status %d", rc);
    // The tray goes before the window and the application (see window_tray.h).
    app.tray().Detach();
    trayView->Close();
    trayView.reset();
  }
  return rc;
}
