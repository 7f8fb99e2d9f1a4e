// The single-instance guard keyed "com.brevlin.tavren": the first process listens on a local socket
// of that name; a later process connects, hands over its launch arguments and ends.
//
// The socket lives where QLocalServer puts names (the temporary folder, so TMPDIR separates test
// runs) and is restricted to the user. The handover is one JSON array of texts, at most
// kMaxMessageBytes long and kMaxArgs entries; anything else is dropped. Lives on the UI thread.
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
  static constexpr int kHandoverTimeoutMs = 2000;

  explicit SingleInstance(QString key = kInstanceKey, QObject* parent = nullptr);

  // True: this process is now the primary instance and listens. False: another instance took the
  // arguments (this process should end); also false when the handover failed and listening did too.
  bool Acquire(const QStringList& args);

  // Parses one handover message; empty when it is not a JSON array of at most kMaxArgs texts.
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
};

}  // namespace tavren::desktop
