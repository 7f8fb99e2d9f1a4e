// The single-instance guard keyed "com.brevlin.tavren": the first process listens on a local socket
// of that name; a later process connects, hands over its launch arguments and ends once the running
// instance has acknowledged them.
//
// The socket lives where QLocalServer puts names (the temporary folder, so TMPDIR separates test
// runs) and is restricted to the user. The handover is one JSON array of texts, at most
// kMaxMessageBytes long and kMaxArgs entries, ended by a line feed; the running instance answers
// "ok\n" after it delivered them (secondInstance) and drops anything else unanswered.
//
// A handover counts only when acknowledged: an instance that is quitting stops serving when the
// application's event loop ends (aboutToQuit), before its slow teardown, so a start during that
// teardown finds nobody (or is dropped unanswered) and becomes the running instance itself instead
// of handing its arguments to a process that will never read them. Lives on the UI thread.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>

namespace tavren::desktop {

inline constexpr char kInstanceKey[] = "com.brevlin.tavren";

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kMaxMessageBytes = 64 * 1024;
  static constexpr int kMaxArgs = 64;
  static constexpr int kHandoverTimeoutMs = 2000;  // connecting and sending; the running side's read
  // The wait for the acknowledgement: the running instance answers from its event loop, which may be
  // busy for a moment (a page loading); a quitting one closes at once and the wait ends there.
  static constexpr int kAckTimeoutMs = 10000;
  static constexpr char kAck[] = "ok\n";

  explicit SingleInstance(QString key = kInstanceKey, QObject* parent = nullptr);

  // True: this process is now the primary instance and listens. False: another instance took the
  // arguments (this process should end); also false when the handover failed and listening did too.
  bool Acquire(const QStringList& args);

  // Stops serving: closes the socket (removing its name) and drops handovers in progress without an
  // answer. Called at aboutToQuit; idempotent.
  void StopServing();

  // Parses one handover message (without its line feed); empty when it is not a JSON array of at most
  // kMaxArgs texts.
  static QStringList DecodeArgs(const QByteArray& message, bool* ok);
  static QByteArray EncodeArgs(const QStringList& args);

 signals:
  // A second launch handed over its arguments (without its program name).
  void secondInstance(const QStringList& args);

 private:
  bool SendToPrimary(const QStringList& args);
  void OnNewConnection();

  QString key_;
  QLocalServer server_;
  bool serving_ = false;
};

}  // namespace tavren::desktop
