// A process that takes the single-instance guard as Tavren does: the first one prints "primary" and
// then every handed-over argument list as one line "second: a|b|c"; a later one prints "handed over"
// and ends. The first ends after PROBE_LIFETIME_MS (default 5000) or on the argument "quit"; its event
// loop then ends and it lingers PROBE_LINGER_MS (default 0) before it exits, as an application whose
// teardown is slow, and prints "ended" just before it exits.
#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <cstdio>

#include "desktop/single_instance.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList args = app.arguments().mid(1);
  tavren::desktop::SingleInstance instance;
  if (!instance.Acquire(args)) {
    std::printf("handed over\n");
    return 0;
  }
  std::printf("primary\n");
  std::fflush(stdout);
  QObject::connect(&instance, &tavren::desktop::SingleInstance::secondInstance, [&](const QStringList& more) {
    std::printf("second: %s\n", more.join('|').toUtf8().constData());
    std::fflush(stdout);
    if (more.contains(QStringLiteral("quit"))) app.quit();
  });
  const int lifetime = qEnvironmentVariableIntValue("PROBE_LIFETIME_MS");
  QTimer::singleShot(lifetime > 0 ? lifetime : 5000, &app, &QCoreApplication::quit);
  const int rc = app.exec();
  QThread::msleep(static_cast<unsigned long>(qEnvironmentVariableIntValue("PROBE_LINGER_MS")));
  std::printf("ended\n");
  std::fflush(stdout);
  return rc;
}
