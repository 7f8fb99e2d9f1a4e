// The tavren-client executable run as a subprocess, with a cleared environment and its config file
// and home in a temporary directory.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sys/command_runner.h"
#include "platform/sys/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace {

// The build passes the version in as a macro, so the expected texts follow the build and no number
// has to be kept up to date here.
const std::string kVersion = TAVREN_BUILD_VERSION;

// Tests change env_ or write the config file first, then call Run, which blocks and returns the
// captured output, or Start, which returns a process id to signal and reap. Both get their command
// line from Argv, so a change to env_ takes effect with the next call and not in a client that is
// already running.
class ClientBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run at the same time out of each
    // other's directories. A directory left behind under the same name is cleared before use.
    dir_ = fs::temp_directory_path() / ("client_bin_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Neither the home directory nor the config file is created here, so a test that writes no
    // config starts the client without one.
    env_ = {{"HOME", (dir_ / "home").string()}, {"CONFIG_FILE", Config()}, {"PATH", "/usr/bin:/bin"}};
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Config() const { return (dir_ / "config.json").string(); }

  // Builds "/usr/bin/env -i KEY=VALUE... client args...". The -i drops the test runner's own
  // variables, so a setting in the developer's shell cannot reach the client. env replaces itself
  // with the client by exec, which keeps the process id: the id Start returns is the client's own.
  std::vector<std::string> Argv(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    for (const auto& [k, v] : env_) argv.push_back(k + "=" + v);
    argv.push_back(TAVREN_CLIENT_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  tavren::sys::CommandOutput Run(const std::vector<std::string>& args) {
    // The 30 s limit keeps a client that does not end from blocking the test run.
    return tavren::sys::NewProcessRunner()->Run(tavren::sys::Command{Argv(args), {}, 30s});
  }
  // Starts the client in the background with its output in `log`.
  pid_t Start(const std::vector<std::string>& args, const fs::path& log) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    tavren::sys::SpawnOptions o;
    o.path = "/usr/bin/env";
    o.argv = Argv(args);
    // Both streams share one open file and so one write offset; their texts follow each other
    // instead of overwriting.
    o.stdout_fd = o.stderr_fd = fd;
    auto pid = tavren::sys::SpawnDetached(o);
    ::close(fd);
    // A fatal assertion cannot be used in a method that returns a value. Callers therefore check
    // for an id above 0 before they signal, since kill with -1 would address every process the
    // user may signal.
    EXPECT_TRUE(pid.ok());
    return pid.ok() ? *pid : -1;
  }
  // A file that cannot be opened reads as an empty string, so the polling tests can call this
  // before the client has created its log or lock.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Waits (bounded) until pred holds.
  template <typename Pred>
  static bool Eventually(Pred pred) {
    // 1000 rounds of 10 ms give about 10 s plus the time spent in pred. The check after the loop
    // covers a condition that becomes true during the last sleep.
    for (int i = 0; i < 1000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(ClientBinaryTest, VersionFlag) {
  auto out = Run({"-version"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text, "Tavren ZTNA Client version " + kVersion + "\n");
  EXPECT_EQ(out.stderr_text, "");
  EXPECT_FALSE(fs::exists(Config()));  // nothing is saved
}

TEST_F(ClientBinaryTest, ShowConfigWinsOverVersion) {
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // client reads it.
  std::ofstream(Config()) << R"({"endpoint":"https://e.example","secret":"0123456789abcdef"})";
  // One setting comes from each source, file, environment and command line, so that the origin
  // printed in brackets can be checked for all three.
  env_["MTU"] = "1400";
  auto out = Run({"--version", "--show-config", "-dns", "1.1.1.1"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_THAT(out.stdout_text, StartsWith("\n=== Tavren Client Configuration ===\n\nConfig File: " + Config() +
                                          "\nConfig File Status: ✓ exists\n"));
  EXPECT_THAT(out.stdout_text, HasSubstr("  endpoint     = https://e.example [file]\n"));
  // Of the 16 characters the first four and the last four stay readable, and four stars stand for
  // the eight between them.
  EXPECT_THAT(out.stdout_text, HasSubstr("  secret       = 0123****cdef [file]\n"));
  EXPECT_THAT(out.stdout_text, HasSubstr("  mtu          = 1400 [environment]\n"));
  EXPECT_THAT(out.stdout_text, HasSubstr("  dns          = 1.1.1.1 [cli]\n"));
  EXPECT_THAT(out.stdout_text, ::testing::Not(HasSubstr("version")));
}

// A rejected flag and a request for help take the same path: usage goes to standard error, the
// failure line to standard output, and the status is 0. Scripts cannot tell this from success by
// the status alone.
TEST_F(ClientBinaryTest, UnknownFlagExitsZeroAfterUsage) {
  auto out = Run({"-bogus"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text, "Failed to load configuration: flag provided but not defined: -bogus\n");
  EXPECT_THAT(out.stderr_text, StartsWith("flag provided but not defined: -bogus\nUsage of service:\n"));
  EXPECT_THAT(out.stderr_text, HasSubstr("  -mtu int\n    \tMTU to use (default 1280)\n"));

  out = Run({"-h"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text, "Failed to load configuration: flag: help requested\n");
  EXPECT_THAT(out.stderr_text, StartsWith("Usage of service:\n"));
}

TEST_F(ClientBinaryTest, MalformedConfigFileExitsZero) {
  // The text breaks off after a comma, so it is not valid JSON. Just the start of the message is
  // compared below, because its end is the parser's own wording.
  std::ofstream(Config()) << "{\"mtu\": 1400,";
  auto out = Run({});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_THAT(out.stdout_text, StartsWith("Failed to load configuration: failed to load config file: failed to "
                                          "parse config file: "));
  EXPECT_THAT(out.stdout_text, ::testing::EndsWith("\n"));
  EXPECT_EQ(Read(Config()), "{\"mtu\": 1400,");  // left as it was
}

// Unlike the main flags, a failing subcommand ends with status 1 and reports on standard error.
// Leaving out --parent-pid and passing 0 give the same message, which says that the option must be
// given and be greater than 0.
TEST_F(ClientBinaryTest, SubcommandFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      // clang-format off
      {{"watchdog"}, "watchdog failed: --parent-pid 必须指定且大于 0\n"},
      {{"watchdog", "--parent-pid=0"}, "watchdog failed: --parent-pid 必须指定且大于 0\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto out = Run(c.args);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.stderr_text, c.err);
  }
  auto out = Run({"watchdog", "-nope"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_THAT(out.stderr_text, StartsWith("flag provided but not defined: -nope\nUsage of watchdog:\n"));
  EXPECT_THAT(out.stderr_text, HasSubstr("  -interval duration\n    \t存活检查间隔 (default 5s)\n"));
  // The flag error appears twice: first above the usage text, then as the last line with the
  // subcommand's prefix.
  EXPECT_THAT(out.stderr_text, ::testing::EndsWith("watchdog failed: flag provided but not defined: -nope\n"));
}

TEST_F(ClientBinaryTest, DetachingArguments) {
  // Removed and not acted upon.
  auto out = Run({"--daemon=false", "-version"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text, "Tavren ZTNA Client version " + kVersion + "\n");
  // Already detached: runs in the foreground.
  env_["TAVREN_DETACHED"] = "1";
  out = Run({"--daemon", "-version"});
  EXPECT_EQ(out.stdout_text, "Tavren ZTNA Client version " + kVersion + "\n");
  // Left in place, this variable would keep the next run in the foreground too, and its output
  // would not go to the daemon log.
  env_.erase("TAVREN_DETACHED");
  // Detaches: the parent says nothing, the child writes to the daemon log.
  env_["TAVREN_DAEMON_LOG"] = (dir_ / "daemon.log").string();
  out = Run({"-daemon", "-version"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text, "");
  // The parent may exit before the child has written anything, so the log is polled. Comparing the
  // whole content also shows that nothing else was written to it.
  EXPECT_TRUE(Eventually([&] { return Read(dir_ / "daemon.log") == "Tavren ZTNA Client version " + kVersion + "\n"; }))
      << Read(dir_ / "daemon.log");
}

TEST_F(ClientBinaryTest, SecondDaemonFindsTheLockAndLeavesTheConfigAlone) {
  // The test does not create the "run" directory, so a lock file turning up there also shows that
  // the client creates it.
  const std::string sock = (dir_ / "run" / "t.sock").string();
  const std::string lock = sock + ".lock";
  pid_t first = Start({"-enable-api", "-socket-path", sock, "-secret", "s3cr3t-value"}, dir_ / "first.log");
  ASSERT_GT(first, 0);
  // The lock file holds the daemon's process id and a newline. It can equal the id from Start
  // because env hands its process over to the client.
  ASSERT_TRUE(Eventually([&] { return Read(lock) == std::to_string(first) + "\n"; })) << Read(dir_ / "first.log");
  // The lock alone does not show that the config has been written, so the log message is awaited
  // before the file is read for the later comparison.
  ASSERT_TRUE(Eventually([&] { return Read(dir_ / "first.log").find("Saved client config") != std::string::npos; }));
  const std::string saved = Read(Config());
  EXPECT_THAT(saved, HasSubstr("\"mtu\": 1280"));

  // A different MTU makes an unwanted save visible: the file would then hold 1400 instead of 1280.
  auto out = Run({"-enable-api", "-socket-path", sock, "-mtu", "1400"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_THAT(out.stdout_text,
              HasSubstr("Another tavren-client daemon is already active and holding lock (" + lock +
                        "): instance lock already held by another process: resource temporarily unavailable. "
                        "Exiting.\n"));
  // The pattern has to match the whole output, so the version line must come first, with the
  // warning after it.
  EXPECT_THAT(out.stdout_text, MatchesRegex("INFO: [0-9/]+ [0-9:]+ Tavren ZTNA Client version .*\nWARN: .*"));
  EXPECT_EQ(Read(Config()), saved);

  ASSERT_EQ(::kill(first, SIGTERM), 0);
  int status = 0;
  // Reaping the process before reading its log ensures that all its output is there. A normal exit
  // also shows that the client handled SIGTERM and was not killed by it.
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string log = Read(dir_ / "first.log");
  EXPECT_THAT(log, HasSubstr("Shutdown signal received: terminated (SIGTERM), cleaning up...\n"));
  EXPECT_THAT(log, HasSubstr("Shutdown complete\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("s3cr3t-value")));
  EXPECT_FALSE(fs::exists(lock));
  // Saved with the credential, owner-only.
  EXPECT_THAT(Read(Config()), HasSubstr("\"secret\": \"s3cr3t-value\""));
  // The mask leaves out the set-id and sticky bits, so the comparison is with plain mode 0600.
  EXPECT_EQ(fs::status(Config()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ClientBinaryTest, WithoutApiNoLockFileAndSigintEndsWithZero) {
  const std::string sock = (dir_ / "t.sock").string();
  pid_t pid = Start({"-socket-path", sock}, dir_ / "out.log");
  ASSERT_GT(pid, 0);
  // The message shows that start-up has reached its waiting point. A SIGINT sent much earlier
  // could end the process by the signal's default action, and the status would not be 0.
  ASSERT_TRUE(Eventually(
      [&] { return Read(dir_ / "out.log").find("waiting for API connection trigger") != std::string::npos; }));
  EXPECT_FALSE(fs::exists(sock + ".lock"));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_THAT(Read(dir_ / "out.log"), HasSubstr("Shutdown signal received: interrupt (SIGINT), cleaning up...\n"));
}

// A shutdown signal at any point of start-up ends the daemon: also when the run's task begins only
// after the stop found nothing to stop. The deadline is a hang guard; the time taken is reported.
TEST_F(ClientBinaryTest, SigtermAtEveryPointOfStartupEndsTheDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon's start checks for administrator rights";
  // Nothing listens on this loopback port: the control channel keeps retrying, the run stays up.
  const std::vector<std::string> args = {
      "-socket-path", (dir_ / "t.sock").string(), "-endpoint", "http://127.0.0.1:9", "-id", "client-sig", "-secret",
      "s3cr3t"};
  std::chrono::milliseconds worst{0};
  for (int i = 0; i < 30; ++i) {
    const fs::path log = dir_ / ("sig" + std::to_string(i) + ".log");
    pid_t pid = Start(args, log);
    ASSERT_GT(pid, 0);
    // The delay grows by 5 ms per start, from 0 to 145 ms, which moves the signal across the
    // start-up sequence.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const auto sent = std::chrono::steady_clock::now();
    int status = 0;
    pid_t done = 0;
    // With WNOHANG, waitpid returns 0 while the client runs, its id once it has been reaped and -1
    // on an error. The latter two end the loop at once, otherwise it gives up after 20 s.
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - sent < 20s) {
      std::this_thread::sleep_for(2ms);
    }
    // FAIL leaves the test immediately, so the process is killed and reaped first; otherwise it
    // would outlive the test and its directory.
    if (done != pid) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the daemon was still running 20 s after SIGTERM (delay " << 5 * i << " ms):\n" << Read(log);
    }
    worst =
        std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent));
    // Before the daemon takes over the signal (the first milliseconds) it ends by the signal itself.
    EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 0) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM))
        << status << "\n"
        << Read(log);
  }
  // The slowest time is printed and stored as a test property but not compared with a limit, so a
  // loaded machine does not fail the test.
  std::cout << "[ measured ] slowest exit after SIGTERM of 30 starts: " << worst.count() << " ms\n";
  ::testing::Test::RecordProperty("sigterm_worst_ms", int(worst.count()));
}

}  // namespace
