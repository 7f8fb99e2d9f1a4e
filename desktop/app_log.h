// The application's log: every line the process writes through Qt's message functions (our own
// qInfo/qWarning lines, Qt's warnings, the page's console messages) passes the redaction rules the
// daemon uses (platform/base/redact.h) and loses its control characters before it reaches standard
// error, so a URL with a token in its query, a server's answer or a page's message cannot put a
// credential, or a forged line, into the output a user copies into a bug report.
//
// Threading: Qt calls the handler on whichever thread logs; the sink must be safe for that (the
// default, standard error, writes each line with one write call).
#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>
#include <string>
#include <string_view>

namespace tavren::desktop {

// One finished line as the application writes it: Qt's message pattern (QT_MESSAGE_PATTERN), then
// the credentials masked and control characters escaped, then a line feed.
std::string RedactedLogLine(QtMsgType type, const QMessageLogContext& context, const QString& message);

// Installs the message handler for the whole process. sink receives each finished line; null:
// standard error. Call first thing in main, before Qt logs anything.
void InstallRedactingLogHandler(std::function<void(std::string_view line)> sink = nullptr);

}  // namespace tavren::desktop
