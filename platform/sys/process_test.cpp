/*
 * Runs real programs through NewProcessRunner and SpawnDetached and compares what comes back with
 * fixed expectations: exit codes, error texts, stream contents, signal state and environment. The
 * runner hands back the output itself, while a spawned child writes into a temporary file that is
 * read only after waitpid has seen the child end. The last two tests start no program: one checks
 * the merged environment, the other the scripted answers of RecordingRunner.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sys/command_runner.h"
#include "platform/sys/process.h"
#include "platform/sys/recording_runner.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;
using tavren::ErrorKind;
using tavren::sys::Command;
using tavren::sys::NewProcessRunner;

TEST(ProcessRunnerTest, ExitStatusAndOutput) {
  // A code of -1 means there was no ordinary exit: the shell that sends itself SIGTERM and the two
  // programs that cannot be started give it, while "exit 3" gives 3 and the text "exit status 3".
  struct Case {
    // A name without a slash is looked up in $PATH, so a missing one fails with another text than
    // a missing absolute path.
    std::vector<std::string> argv;
    int code;
    std::string out, err, error;
  } cases[] = {
      // clang-format off
      {{"/bin/sh", "-c", "echo out; echo err >&2"}, 0, "out\n", "err\n", ""},
      {{"sh", "-c", "printf x; exit 3"}, 3, "x", "", "exit status 3"},
      {{"/bin/sh", "-c", "kill -TERM $$"}, -1, "", "", "signal: terminated"},
      {{"true"}, 0, "", "", ""},
      {{"no-such-program-xyz"}, -1, "", "", "exec: \"no-such-program-xyz\": executable file not found in $PATH"},
      {{"/nonexistent/prog"}, -1, "", "", "fork/exec /nonexistent/prog: No such file or directory"},
      // Arguments reach the program as they are: no shell interprets them.
      {{"/bin/echo", "$HOME", "a;b", "'q'"}, 0, "$HOME a;b 'q'\n", "", ""},
  };
  // clang-format on
  auto runner = NewProcessRunner();
  for (const auto& c : cases) {
    auto out = runner->Run(c.argv);
    EXPECT_EQ(out.exit_code, c.code) << c.argv[0];
    EXPECT_EQ(out.stdout_text, c.out);
    EXPECT_EQ(out.stderr_text, c.err);
    EXPECT_EQ(out.err.message(), c.error);
  }
}

TEST(ProcessRunnerTest, CombinedKeepsWriteOrder) {
  // The pauses keep the writes apart in time, so the expected order does not hang on how quickly
  // each stream is read.
  auto out = NewProcessRunner()->Run({"/bin/sh", "-c", "echo 1; sleep 0.05; echo 2 >&2; sleep 0.05; echo 3"});
  EXPECT_EQ(out.combined, "1\n2\n3\n");
}

TEST(ProcessRunnerTest, FeedsStandardInput) {
  std::string big(1 << 20, 'x');  // larger than a pipe buffer: input and output must interleave
  // cat writes back while it is still reading, so a runner that sent all 1048576 bytes before
  // reading would block, with cat stuck on a full output pipe.
  auto out = NewProcessRunner()->Run(Command{{"cat"}, big, 0ms});
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(out.stdout_text.size(), big.size());
  EXPECT_EQ(out.stdout_text, big);
}

TEST(ProcessRunnerTest, ChildIgnoringInputDoesNotKillUs) {
  // The shell closes its standard input unread. Writing to a pipe without a reader raises SIGPIPE,
  // which by default would end the test process.
  auto out =
      NewProcessRunner()->Run(Command{{"/bin/sh", "-c", "exec 0<&-; echo done"}, std::string(1 << 20, 'y'), 0ms});
  EXPECT_EQ(out.stdout_text, "done\n");
  EXPECT_EQ(out.exit_code, 0);
}

TEST(ProcessRunnerTest, TimeoutKillsTheChildAndItsGroup) {
  // The background sleep keeps stdout open; the group kill must end it too.
  auto out = NewProcessRunner()->Run(Command{{"/bin/sh", "-c", "sleep 30 & echo started; wait"}, {}, 200ms});
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err.Is(ErrorKind::kTimeout));
  EXPECT_EQ(out.exit_code, -1);
  // Output written before the kill is kept, although the run as a whole counts as failed.
  EXPECT_EQ(out.stdout_text, "started\n");
}

TEST(SpawnTest, StartsDetachedChildInNewSessionWithExtraEnv) {
  auto path = std::filesystem::temp_directory_path() / ("spawn_test_" + std::to_string(::getpid()));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::setenv("SPAWN_TEST_KEEP", "kept", 1);
  ::setenv("SPAWN_TEST_X", "old", 1);
  tavren::sys::SpawnOptions opts;
  opts.path = "/bin/sh";
  // Prints four lines: the two variables, the result of read, a session id and the shell's process
  // id. Field 6 of the stat file is the session of cut itself, which it inherits from the shell.
  opts.argv = {"sh", "-c",
               "echo $SPAWN_TEST_KEEP $SPAWN_TEST_X; read x || echo eof; cut -d' ' -f6 /proc/self/stat; echo $$"};
  opts.extra_env = {"SPAWN_TEST_X=new"};
  opts.stdout_fd = fd;
  opts.stderr_fd = fd;
  auto pid = tavren::sys::SpawnDetached(opts);
  ::close(fd);
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  int status = 0;
  // SpawnDetached does not wait, so this both reaps the child and makes sure its four lines are
  // written before the file is read.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  std::ifstream in(path);
  std::string line1, line2, sid, shpid;
  std::getline(in, line1);
  std::getline(in, line2);
  std::getline(in, sid);
  std::getline(in, shpid);
  EXPECT_EQ(line1, "kept new");
  EXPECT_EQ(line2, "eof");               // standard input is /dev/null
  EXPECT_EQ(sid, std::to_string(*pid));  // session leader
  EXPECT_EQ(shpid, std::to_string(*pid));
  std::filesystem::remove(path);
}

// Both ways of starting a program give the child a clean signal state, whatever the starting thread
// blocked or ignored: a daemon thread that blocks SIGTERM must not start a child that cannot be ended.
TEST(ProcessTest, ChildrenStartWithNoSignalBlockedOrIgnored) {
  // A blocked or ignored signal stays so across exec, so without a reset both children would
  // inherit the two settings made here.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto previous = ::signal(SIGUSR1, SIG_IGN);
  // grep reads its own status, which shows what the shell passed on to it. Field 5 of the stat
  // file for $$ is the shell's process group.
  const std::string script = "grep -E '^(SigBlk|SigIgn)' /proc/self/status; cut -d' ' -f5 /proc/$$/stat";

  auto run = NewProcessRunner()->Run({"/bin/sh", "-c", script});
  tavren::testsupport::TempDir dir("tavren-spawn-signals");
  int fd = ::open(dir.Path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  tavren::sys::SpawnOptions opts;
  opts.path = "/bin/sh";
  opts.argv = {"sh", "-c", script};
  opts.stdout_fd = fd;
  auto pid = tavren::sys::SpawnDetached(opts);
  ::close(fd);
  // The old signal state comes back before the first assertion that can leave the test after both
  // starts; later tests in this process would otherwise keep SIGTERM blocked.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::signal(SIGUSR1, previous);

  ASSERT_TRUE(pid.ok()) << pid.error().message();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  std::ifstream in(dir.Path("out"));
  const std::string spawned((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(run.err) << run.err.message();
  for (const std::string& text : {run.stdout_text, spawned}) {
    unsigned long long blocked = ~0ull, ignored = ~0ull;
    ASSERT_EQ(std::sscanf(text.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2) << text;
    EXPECT_EQ(blocked, 0u) << text;
    // Signal n is bit n-1 of the mask: where SIGUSR1 is 10, this tests bit 9, or 0x200.
    EXPECT_EQ(ignored & (1ull << (SIGUSR1 - 1)), 0u) << text;
  }
  // The search starts at size - 2 to step over the final newline. For "a\n12\n" (5 characters) it
  // starts at 3, finds the newline at 1 and yields "12\n".
  const std::string lastLine = spawned.substr(spawned.rfind('\n', spawned.size() - 2) + 1);
  EXPECT_EQ(lastLine, std::to_string(*pid) + "\n");  // the detached child leads its own group
}

TEST(SpawnTest, MergedEnvironmentReplacesKeys) {
  ::setenv("MERGE_TEST_A", "1", 1);
  auto env = tavren::sys::MergedEnvironment({"MERGE_TEST_A=2", "MERGE_TEST_B=3"});
  EXPECT_THAT(env, ::testing::Contains("MERGE_TEST_A=2"));
  EXPECT_THAT(env, ::testing::Not(::testing::Contains("MERGE_TEST_A=1")));
  // Extra entries are appended after the inherited ones, so the last extra is also the last of the
  // whole list.
  EXPECT_EQ(env.back(), "MERGE_TEST_B=3");
}

TEST(RecordingRunnerTest, RecordsLinesAndAnswersFromScript) {
  tavren::sys::RecordingRunner r;
  r.Respond("route -n get default", tavren::sys::RecordingRunner::Ok("gateway: 10.0.0.1\n"));
  // Two answers queue up for the same line: the first call takes the failure, the second gets
  // "second", and the third gets it again because the last answer stays.
  r.Respond("a", tavren::sys::RecordingRunner::Fail(1, "first"));
  r.Respond("a", tavren::sys::RecordingRunner::Ok("second"));
  r.RespondPrefix("/sbin/ifconfig", tavren::sys::RecordingRunner::Fail(2));
  EXPECT_EQ(r.Run({"route", "-n", "get", "default"}).stdout_text, "gateway: 10.0.0.1\n");
  EXPECT_EQ(r.Run({"a"}).exit_code, 1);
  EXPECT_EQ(r.Run({"a"}).stdout_text, "second");
  EXPECT_EQ(r.Run({"a"}).stdout_text, "second");
  EXPECT_EQ(r.Run({"/sbin/ifconfig", "utun5", "up"}).err.message(), "exit status 2");
  // Nothing is scripted for this line, so the default answer applies; the line is recorded all the
  // same.
  EXPECT_EQ(r.Run({"other"}).exit_code, 0);
  EXPECT_THAT(r.Lines(),
              ::testing::ElementsAre("route -n get default", "a", "a", "a", "/sbin/ifconfig utun5 up", "other"));
}
