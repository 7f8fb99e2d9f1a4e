#include "desktop/single_instance.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTimer>

#include <memory>

namespace tavren::desktop {

SingleInstance::SingleInstance(QString key, QObject* parent) : QObject(parent), key_(std::move(key)) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::OnNewConnection);
}

QByteArray SingleInstance::EncodeArgs(const QStringList& args) {
  return QJsonDocument(QJsonArray::fromStringList(args)).toJson(QJsonDocument::Compact);
}

QStringList SingleInstance::DecodeArgs(const QByteArray& message, bool* ok) {
  *ok = false;
  if (message.size() > kMaxMessageBytes) return {};
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(message, &err);
  if (err.error != QJsonParseError::NoError || !doc.isArray()) return {};
  const QJsonArray arr = doc.array();
  if (arr.size() > kMaxArgs) return {};
  QStringList out;
  for (const auto& v : arr) {
    if (!v.isString()) return {};
    out << v.toString();
  }
  *ok = true;
  return out;
}

bool SingleInstance::SendToPrimary(const QStringList& args) {
  QLocalSocket socket;
  socket.connectToServer(key_);
  if (!socket.waitForConnected(kHandoverTimeoutMs)) return false;
  QStringList bounded = args.mid(0, kMaxArgs);
  QByteArray msg = EncodeArgs(bounded);
  if (msg.size() > kMaxMessageBytes) msg = EncodeArgs({});  // too long: still wake the window
  socket.write(msg);
  socket.flush();
  socket.disconnectFromServer();  // end of message
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(kHandoverTimeoutMs);
  return true;
}

bool SingleInstance::Acquire(const QStringList& args) {
  if (SendToPrimary(args)) return false;
  // Nobody answered: a socket file left by a crashed instance would block listen().
  QLocalServer::removeServer(key_);
  if (!server_.listen(key_)) {
    qWarning("single instance: cannot listen on %s: %s", qPrintable(key_),
             qPrintable(server_.errorString()));
    // A racing first instance may have won; hand over to it once more.
    return !SendToPrimary(args);
  }
  return true;
}

void SingleInstance::OnNewConnection() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    // One message per connection, ended by the sender closing; bounded in size and time.
    struct Pending {
      QByteArray buffer;
      bool done = false;
    };
    auto pending = std::make_shared<Pending>();
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    auto finish = [this, socket, pending, timer](bool deliver) {
      if (pending->done) return;
      pending->done = true;
      timer->stop();
      socket->disconnect(this);
      timer->disconnect(this);
      socket->abort();
      socket->deleteLater();
      bool ok = false;
      const QStringList args = deliver ? DecodeArgs(pending->buffer, &ok) : QStringList();
      if (ok) emit secondInstance(args);
    };
    connect(socket, &QLocalSocket::readyRead, this, [socket, pending, finish] {
      pending->buffer.append(socket->readAll());
      if (pending->buffer.size() > kMaxMessageBytes) finish(false);
    });
    connect(socket, &QLocalSocket::disconnected, this, [socket, pending, finish] {
      pending->buffer.append(socket->readAll());
      finish(true);
    });
    connect(timer, &QTimer::timeout, this, [finish] { finish(false); });
    timer->start(kHandoverTimeoutMs);
  }
}

}  // namespace tavren::desktop
