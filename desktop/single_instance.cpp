#include "desktop/single_instance.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QTimer>

#include <memory>

#include "platform/base/json.h"

namespace tavren::desktop {
namespace {
constexpr qsizetype kAckSize = sizeof(SingleInstance::kAck) - 1;
}  // namespace

SingleInstance::SingleInstance(QString key, QObject* parent) : QObject(parent), key_(std::move(key)) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::OnNewConnection);
}

QByteArray SingleInstance::EncodeArgs(const QStringList& args) {
  nlohmann::json list = nlohmann::json::array();
  for (const QString& arg : args) list.push_back(arg.toStdString());
  return QByteArray::fromStdString(base::EncodeJSON(list));
}

QStringList SingleInstance::DecodeArgs(const QByteArray& message, bool* ok) {
  *ok = false;
  if (message.size() > kMaxMessageBytes) return {};
  // The message comes from another process: parsed by the one strict parser, depth bounded.
  auto doc = base::ParseJSON(std::string_view(message.constData(), static_cast<size_t>(message.size())));
  if (!doc.ok() || !doc->is_array() || doc->size() > static_cast<size_t>(kMaxArgs)) return {};
  QStringList out;
  for (const auto& v : *doc) {
    if (!v.is_string()) return {};
    out << QString::fromStdString(v.get<std::string>());
  }
  *ok = true;
  return out;
}

bool SingleInstance::SendToPrimary(const QStringList& args) {
  QLocalSocket socket;
  socket.connectToServer(key_);
  if (!socket.waitForConnected(kHandoverTimeoutMs)) return false;
  QByteArray msg = EncodeArgs(args.mid(0, kMaxArgs));
  if (msg.size() > kMaxMessageBytes) msg = EncodeArgs({});  // too long: still wake the window
  socket.write(msg + '\n');                                 // compact JSON holds no line feed: it ends the message
  while (socket.bytesToWrite() > 0) {
    if (!socket.waitForBytesWritten(kHandoverTimeoutMs)) return false;
  }
  // Handed over only when the running instance says it took the arguments; a quitting one closes
  // without a word, and the wait ends with its close.
  QByteArray answer;
  QElapsedTimer waited;
  waited.start();
  while (answer.size() < kAckSize) {
    const qint64 left = kAckTimeoutMs - waited.elapsed();
    if (left <= 0) break;
    if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(static_cast<int>(left))) break;
    answer += socket.read(kAckSize - answer.size());
  }
  socket.abort();
  return answer == kAck;
}

bool SingleInstance::Acquire(const QStringList& args) {
  if (SendToPrimary(args)) return false;
  // Nobody took the arguments: a socket file left by a crashed instance would block listen().
  QLocalServer::removeServer(key_);
  if (!server_.listen(key_)) {
    qWarning("single instance: cannot listen on %s: %s", qPrintable(key_), qPrintable(server_.errorString()));
    // A racing first instance may have won; hand over to it once more.
    return !SendToPrimary(args);
  }
  serving_ = true;
  if (auto* app = QCoreApplication::instance()) {
    connect(app, &QCoreApplication::aboutToQuit, this, &SingleInstance::StopServing, Qt::UniqueConnection);
  }
  return true;
}

void SingleInstance::StopServing() {
  serving_ = false;
  server_.close();  // removes the name, and with it every start that has not been accepted yet
  for (QLocalSocket* socket : server_.findChildren<QLocalSocket*>()) socket->abort();
}

void SingleInstance::OnNewConnection() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    // One message per connection, ended by a line feed; bounded in size and time.
    struct Pending {
      QByteArray buffer;
      bool done = false;
    };
    auto pending = std::make_shared<Pending>();
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    // Ends the connection: answered only when the arguments were delivered.
    auto finish = [this, socket, pending, timer](const QByteArray* message) {
      if (pending->done) return;
      pending->done = true;
      timer->stop();
      socket->disconnect(this);
      timer->disconnect(this);
      bool ok = false;
      const QStringList args = message ? DecodeArgs(*message, &ok) : QStringList();
      if (ok && serving_) {
        emit secondInstance(args);
        socket->write(kAck, kAckSize);
        socket->flush();
        socket->disconnectFromServer();
      } else {
        socket->abort();
      }
      socket->deleteLater();
    };
    connect(socket, &QLocalSocket::readyRead, this, [socket, pending, finish] {
      pending->buffer.append(socket->readAll());
      const qsizetype end = pending->buffer.indexOf('\n');
      if (end >= 0) {
        const QByteArray message = pending->buffer.left(end);
        finish(&message);
      } else if (pending->buffer.size() > kMaxMessageBytes) {
        finish(nullptr);
      }
    });
    connect(socket, &QLocalSocket::disconnected, this, [finish] { finish(nullptr); });
    connect(timer, &QTimer::timeout, this, [finish] { finish(nullptr); });
    if (!serving_) {
      finish(nullptr);
      continue;
    }
    timer->start(kHandoverTimeoutMs);
  }
}

}  // namespace tavren::desktop
