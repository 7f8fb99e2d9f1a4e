/*
 * Loads the two catalogues independently, so one missing file does not stop the other, and counts
 * those installed.
 */
#include "desktop/translations.h"

#include <QLibraryInfo>
#include <QTranslator>

namespace tavren::desktop {

int InstallQtTranslations(QObject& owner, const QString& dir) {
  const QString from = dir.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : dir;
  int installed = 0;
  for (const char* catalogue : {"qtbase_zh_CN", "qtwebengine_zh_CN"}) {
    auto* t = new QTranslator(&owner);
    // Both steps must succeed to count; a translator that fails either is deleted here rather than
    // left with owner.
    if (t->load(QString::fromLatin1(catalogue), from) && QCoreApplication::installTranslator(t)) {
      ++installed;
    } else {
      qWarning("Qt translation %s not found in %s: Qt's own texts stay English", catalogue, qPrintable(from));
      delete t;
    }
  }
  return installed;
}

}  // namespace tavren::desktop
