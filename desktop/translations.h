// Qt's own Simplified Chinese catalogues, for the texts that Qt and its web engine name themselves: the
// standard menu items (About, Hide, Show All, Quit, Undo ... Select All, Minimize), dialog buttons and
// the page's editing menu. The interface is Chinese whatever the system's language, so zh_CN is loaded
// always, from Qt's translations folder (Debian: qt6-translations-l10n).
//
// Call once on the UI thread after the QApplication exists. A missing catalogue is logged and leaves Qt's
// texts in English: nothing else depends on it.
#pragma once

#include <QCoreApplication>
#include <QString>

namespace tavren::desktop {

// Installs "qtbase" and "qtwebengine" zh_CN from `dir` (empty: Qt's translations path), owned by `owner`
// (destroying it uninstalls them). Returns how many of the two were installed.
int InstallQtTranslations(QObject& owner, const QString& dir = {});

}  // namespace tavren::desktop
