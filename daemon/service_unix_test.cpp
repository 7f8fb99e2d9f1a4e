/*
 * Checks the detaching arguments, the choice and rotation of the daemon log, signal names and the
 * signal queue inside the test process. The argument and path rules are run as tables of input and
 * expected result. The log test works on real files in a temporary directory, and the queue test
 * sends a real signal to its own process.
 */
#include "daemon/service_unix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace tavren::daemon;

TEST(DaemonFlagsTest, ParseTable) {
  struct Case {
    std::vector<std::string> args;
    bool detach;
    std::vector<std::string> rest;
  } cases[] = {
      // clang-format off
      {{}, false, {}},
      {{"-enable-api"}, false, {"-enable-api"}},
      {{"--daemon"}, true, {}},
      {{"-daemon", "--enable-api"}, true, {"--enable-api"}},
      {{"--daemon=false", "-version"}, false, {"-version"}},
      {{"--daemon=yes"}, true, {}},  // unparsable counts as true
      {{"--daemon=0"}, false, {}},
      {{"--daemon", "--daemon=0"}, false, {}},  // the last one decides
      {{"--daemon=F", "-daemon=T"}, true, {}},
      {{"--daemon", "false"}, true, {"false"}},  // a separate value is never consumed
      {{"---daemon", "--daemonize", "daemon"}, false, {"---daemon", "--daemonize", "daemon"}},
      {{"watchdog", "--daemon"}, true, {"watchdog"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto [detach, rest] = parseDaemonFlags(c.args);
    // The arguments are printed on a failure, since the table rows have no names.
    EXPECT_EQ(detach, c.detach) << ::testing::PrintToString(c.args);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(DaemonLogTest, PathTable) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      // clang-format off
      {{{"TAVREN_DAEMON_LOG", "/x/d.log"}, {"HOME", "/home/u"}}, "/x/d.log"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/tavren-client/client-daemon.log"},
      {{{"TMPDIR", "/var/tmp"}}, "/var/tmp/tavren-client-daemon.log"},
      {{}, "/tmp/tavren-client-daemon.log"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Stands in for the process environment and returns an empty string for a name not in the row,
    // so the machine's own HOME or TMPDIR cannot change the result.
    auto env = [&](std::string_view n) {
      auto it = c.env.find(std::string(n));
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(daemonLogPath(env), c.want);
  }
}

TEST(DaemonLogTest, MovesOnlyFilesLargerThanTheLimit) {
  auto dir = fs::temp_directory_path() / ("daemon_log_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto path = (dir / "d.log").string();
  std::ofstream(path).close();
  // Sets the size to exactly the limit without writing 8 MiB of text. This is the largest file
  // that must stay in place.
  fs::resize_file(path, kDaemonLogMaxBytes);
  auto fd = openDaemonLog(path);
  ASSERT_TRUE(fd.ok());
  ASSERT_EQ(::write(*fd, "x", 1), 1);
  ::close(*fd);
  EXPECT_FALSE(fs::exists(path + ".old"));
  // The extra byte shows that the log is opened for appending: written at offset 0 it would have
  // left the size at the limit.
  EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(kDaemonLogMaxBytes + 1));

  // The log is now one byte over the limit, and an older ".old" is in the way. The sizes below
  // show that the move replaced it and that a new, empty log was opened.
  std::ofstream(path + ".old") << "older";
  fd = openDaemonLog(path);
  ASSERT_TRUE(fd.ok());
  ::close(*fd);
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(fs::file_size(path + ".old"), static_cast<uintmax_t>(kDaemonLogMaxBytes + 1));

  EXPECT_FALSE(openDaemonLog((dir / "missing" / "d.log").string()).ok());  // the directory is not created
  fs::remove_all(dir);
}

TEST(SignalNameTest, Names) {
  EXPECT_EQ(SignalName(SIGINT), "SIGINT");
  EXPECT_EQ(SignalName(SIGTERM), "SIGTERM");
}

TEST(SignalQueueTest, DeliversSignalsAndStops) {
  // The queue has to exist before the signal is sent: its constructor blocks SIGUSR1, whose
  // default action would end the test process.
  SignalQueue q({SIGUSR1}, 1);
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  std::stop_source never;
  EXPECT_EQ(q.Wait(never.get_token()), SIGUSR1);
  std::stop_source stopped;
  stopped.request_stop();
  // The signal has been taken, so the list is empty and the stop request alone must end the wait.
  // Without it this call would block.
  EXPECT_EQ(q.Wait(stopped.get_token()), std::nullopt);
  q.Stop();
}
