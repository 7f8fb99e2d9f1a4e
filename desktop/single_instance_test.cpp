#include "desktop/single_instance.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tavren::desktop {
namespace {

TEST(SingleInstanceMessage, DecodeIsStrict) {
  struct Case {
    QByteArray msg;
    bool ok;
  } cases[] = {
      // clang-format off
      {"[]", true},
      {"[\"--minimized\",\"tavren://x\"]", true},
      {"[1]", false},
      {"{\"a\":1}", false},
      {"not json", false},
      {"[\"a\"", false},
      {QByteArray(SingleInstance::kMaxMessageBytes + 1, ' '), false},
      {QByteArray(30000, '[') + QByteArray(30000, ']'), false},  // nested beyond the parser's bound
  };
  // clang-format on
  for (const auto& c : cases) {
    bool ok = true;
    SingleInstance::DecodeArgs(c.msg, &ok);
    EXPECT_EQ(ok, c.ok) << c.msg.left(40).toStdString();
  }
  QStringList many;
  for (int i = 0; i <= SingleInstance::kMaxArgs; ++i) many << "x";
  bool ok = true;
  SingleInstance::DecodeArgs(SingleInstance::EncodeArgs(many), &ok);
  EXPECT_FALSE(ok);
  auto back = SingleInstance::DecodeArgs(SingleInstance::EncodeArgs({"a b", "\"q\"", "中文"}), &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(back, (QStringList{"a b", "\"q\"", "中文"}));
}

class TwoProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert("TMPDIR", dir_.path());  // the guard's socket lives here, away from a real Tavren
    env_.insert("PROBE_LIFETIME_MS", "8000");
  }
  void TearDown() override {
    if (first_.state() != QProcess::NotRunning) {
      first_.kill();
      first_.waitForFinished(3000);
    }
  }
  QString Probe() { return QStringLiteral(TAVREN_PROBE); }
  QByteArray RunSecond(const QStringList& args) {
    QProcess second;
    second.setProcessEnvironment(env_);
    second.start(Probe(), args);
    EXPECT_TRUE(second.waitForFinished(5000));
    EXPECT_EQ(second.exitCode(), 0);
    return second.readAllStandardOutput();
  }
  static QByteArray LineOf(QProcess& p) {
    while (!p.canReadLine())
      if (!p.waitForReadyRead(5000)) return {};
    return p.readLine().trimmed();
  }
  QByteArray FirstLine() { return LineOf(first_); }
  QTemporaryDir dir_;
  QProcessEnvironment env_;
  QProcess first_;
};

TEST_F(TwoProcesses, SecondLaunchHandsOverItsArgumentsAndEnds) {
  first_.setProcessEnvironment(env_);
  first_.start(Probe(), {"--minimized"});
  ASSERT_EQ(FirstLine(), "primary");
  EXPECT_EQ(RunSecond({"tavren://auth-callback?code=C0DE&state=ST4TE"}), "handed over\n");
  EXPECT_EQ(FirstLine(), "second: tavren://auth-callback?code=C0DE&state=ST4TE");

  // Garbage on the socket is dropped; the guard keeps serving.
  QLocalSocket raw;
  raw.connectToServer(dir_.path() + "/" + kInstanceKey);
  ASSERT_TRUE(raw.waitForConnected(2000));
  raw.write("{\"not\":\"a list\"}");
  raw.flush();
  raw.disconnectFromServer();

  EXPECT_EQ(RunSecond({"a", "quit"}), "handed over\n");
  EXPECT_EQ(FirstLine(), "second: a|quit");
  EXPECT_TRUE(first_.waitForFinished(5000));
  EXPECT_EQ(first_.exitCode(), 0);
}

TEST_F(TwoProcesses, StaleSocketOfACrashedInstanceIsTakenOver) {
  first_.setProcessEnvironment(env_);
  first_.start(Probe(), {});
  ASSERT_EQ(FirstLine(), "primary");
  first_.kill();  // leaves its socket file behind
  first_.waitForFinished(3000);
  ASSERT_TRUE(QFile::exists(dir_.path() + "/" + kInstanceKey));

  first_.start(Probe(), {});
  ASSERT_EQ(FirstLine(), "primary");
  EXPECT_EQ(RunSecond({"quit"}), "handed over\n");
  EXPECT_EQ(FirstLine(), "second: quit");
}

// A start while the running instance quits (its event loop has ended, its teardown still runs): the
// quitting instance would never read a handover, so the start becomes the running instance at once,
// while the old one still lingers, and later starts reach the new one, also after the old one ended.
TEST_F(TwoProcesses, AStartDuringAQuitBecomesTheRunningInstance) {
  env_.insert("PROBE_LINGER_MS", "3000");
  first_.setProcessEnvironment(env_);
  first_.start(Probe(), {});
  ASSERT_EQ(FirstLine(), "primary");
  EXPECT_EQ(RunSecond({"quit"}), "handed over\n");
  EXPECT_EQ(FirstLine(), "second: quit");

  QProcess relaunch;
  relaunch.setProcessEnvironment(env_);
  relaunch.start(Probe(), {"tavren://auth-callback?code=R1&state=S1"});
  EXPECT_EQ(LineOf(relaunch), "primary");
  // The old instance is still in its teardown ("ended" comes after it): the start did not wait for it.
  first_.waitForReadyRead(200);
  EXPECT_FALSE(first_.canReadLine()) << "the start waited for the old instance to end";
  EXPECT_TRUE(first_.waitForFinished(10000));
  EXPECT_EQ(FirstLine(), "ended");
  EXPECT_EQ(RunSecond({"after"}), "handed over\n");
  EXPECT_EQ(LineOf(relaunch), "second: after");
  relaunch.kill();
  relaunch.waitForFinished(3000);
}

// A running instance that takes the handover and closes without answering did not take the
// arguments: the start runs as the instance itself rather than ending with its link lost.
TEST_F(TwoProcesses, AHandoverCountsOnlyWhenAnswered) {
  QLocalServer mute;
  ASSERT_TRUE(mute.listen(dir_.path() + "/" + kInstanceKey));
  QByteArray received;
  QObject::connect(&mute, &QLocalServer::newConnection, [&] {
    while (QLocalSocket* s = mute.nextPendingConnection()) {
      QObject::connect(s, &QLocalSocket::readyRead, [&received, s] {
        received += s->readAll();
        if (received.endsWith('\n')) s->abort();  // read, and gone without a word
      });
    }
  });
  QProcess second;
  second.setProcessEnvironment(env_);
  second.start(Probe(), {"tavren://auth-callback?code=M1&state=S1"});
  QElapsedTimer t;
  t.start();
  while (!second.canReadLine() && t.elapsed() < 8000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    second.waitForReadyRead(20);
  }
  EXPECT_EQ(second.readLine().trimmed(), "primary");
  EXPECT_EQ(received, "[\"tavren://auth-callback?code=M1&state=S1\"]\n");
  second.kill();
  second.waitForFinished(3000);
}

}  // namespace
}  // namespace tavren::desktop
