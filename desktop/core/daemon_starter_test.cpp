/*
 * Checks the daemon launcher and the Linux tool runner against temporary file trees, comparing
 * command lines and user messages exactly. TempTree builds files with chosen modes, and
 * TreeOptions turns such a tree into launcher options whose trusted owner is the current user and
 * whose trust walk ends at the tree's root. Most tests pass a recording runner, which keeps each
 * command and gives a canned answer, so no administrator prompt appears. The last two tests put
 * the Linux runner over such a fallback and cover the path from the osascript line to the shell or
 * pkexec.
 */
#include "desktop/core/daemon_starter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/core/desktop_tools_linux.h"
#include "platform/sys/process.h"
#include "platform/sys/recording_runner.h"
#include "tests/support/temp_dir.h"

namespace tavren::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A temporary tree; folders above it are outside the trust walk (they include the world-writable /tmp).
class TempTree {
 public:
  // The root is the trust anchor, and only folders strictly above the anchor are exempt, so its
  // own mode must pass the rule as well.
  TempTree() { ::chmod(root_.c_str(), 0755); }
  std::string Path(const std::string& rel) const { return dir_.Path(rel); }
  // The chmod comes after the write because the umask narrows the mode of a new file but does not
  // touch chmod: 0775 stays 0775 even under umask 022. An existing file is emptied and rewritten.
  std::string File(const std::string& rel, mode_t mode = 0755, const std::string& text = "#!/bin/sh\n") const {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    std::ofstream(Path(rel)) << text;
    ::chmod(Path(rel).c_str(), mode);
    return Path(rel);
  }
  std::string Dir(const std::string& rel, mode_t mode = 0755) const {
    fs::create_directories(Path(rel));
    ::chmod(Path(rel).c_str(), mode);
    return Path(rel);
  }
  const std::string& root() const { return root_; }

 private:
  testsupport::TempDir dir_{"tavren-starter"};
  // Must stay below dir_: members are initialized in declaration order, and this one reads dir_.
  const std::string root_ = dir_.path();
};

// Using the effective user as trusted owner lets the tests pass without root, since the files they
// create belong to that user. The anchor keeps the walk inside the tree, and the two fixed folders
// replace the real install folders, so an installed daemon cannot change a result.
DaemonStarterOptions TreeOptions(const TempTree& t, std::shared_ptr<sys::CommandRunner> runner = nullptr) {
  DaemonStarterOptions o;
  o.runner = runner ? runner : std::make_shared<sys::RecordingRunner>();
  o.trusted_owner = ::geteuid();
  o.trust_anchor = t.root();
  o.fixed_dirs = {t.Path("fixed/a"), t.Path("fixed/b")};
  return o;
}

// The list has three groups in a fixed order: four places beside the executable, three inside the
// bundle's Contents folder, then the fixed folders. Here that makes 4 + 3 + 2 = 9; outside a
// bundle the middle group is left out and 4 + 2 = 6 remain.
TEST(DaemonStarter, CandidateOrderInsideAndOutsideAnAppBundle) {
  TempTree t;
  auto o = TreeOptions(t);
  o.self_executable = t.File("Tavren.app/Contents/MacOS/Tavren");
  const std::string m = t.Path("Tavren.app/Contents/MacOS"), c = t.Path("Tavren.app/Contents");
  EXPECT_THAT(
      DaemonStarter(o).Candidates(),
      ElementsAre(m + "/tavren-client", m + "/bin/tavren-client", m + "/resources/bin/tavren-client",
                  m + "/resources/tavren-client", c + "/Resources/bin/tavren-client", c + "/Resources/tavren-client",
                  c + "/MacOS/tavren-client", t.Path("fixed/a/tavren-client"), t.Path("fixed/b/tavren-client")));

  // "contents" in another case still counts; a folder that does not end in ".app" does not.
  o.self_executable = t.File("Other.APP/contents/MacOS/Tavren");
  // The count alone shows that the bundle was recognized: without its three entries the list would
  // have 6.
  EXPECT_EQ(DaemonStarter(o).Candidates().size(), 9u);
  o.self_executable = t.File("plain/Contents/MacOS/Tavren");
  EXPECT_THAT(
      DaemonStarter(o).Candidates(),
      ElementsAre(t.Path("plain/Contents/MacOS/tavren-client"), t.Path("plain/Contents/MacOS/bin/tavren-client"),
                  t.Path("plain/Contents/MacOS/resources/bin/tavren-client"),
                  t.Path("plain/Contents/MacOS/resources/tavren-client"), t.Path("fixed/a/tavren-client"),
                  t.Path("fixed/b/tavren-client")));
}

TEST(DaemonStarter, RelativeExecutablePathIsJoinedToTheWorkingFolder) {
  TempTree t;
  auto o = TreeOptions(t);
  t.File("app/Tavren");
  // The working folder belongs to the whole process, so it is saved here and put back before the
  // check, which leaves later tests unaffected even when the check fails.
  auto cwd = fs::current_path();
  fs::current_path(t.Path("app"));
  o.self_executable = "./Tavren";
  auto first = DaemonStarter(o).Candidates().front();
  fs::current_path(cwd);
  // The "./" is gone from the joined path, so the result compares equal to a plain absolute path.
  EXPECT_EQ(first, t.Path("app/tavren-client"));
}

// Puts one unacceptable entry at each early position, so that only the sixth candidate can win. A
// search that stopped at the first existing name would return one of the others.
TEST(DaemonStarter, FindSkipsUnsafeCandidatesAndReturnsTheResolvedLink) {
  TempTree t;
  auto o = TreeOptions(t);
  o.self_executable = t.File("Tavren.app/Contents/MacOS/Tavren");
  // 1: missing. 2: a folder. 3: group-writable. 4: world-writable. 5: not executable. 6: a link to a
  // safe file.
  t.Dir("Tavren.app/Contents/MacOS/bin/tavren-client");
  // 0775 is executable, so the group write bit alone rules this one out.
  t.File("Tavren.app/Contents/MacOS/resources/bin/tavren-client", 0775);
  t.File("Tavren.app/Contents/MacOS/resources/tavren-client", 0666);
  // 0644 has no write bit for group or others; it is the missing execute bit that rules it out.
  t.File("Tavren.app/Contents/Resources/bin/tavren-client", 0644);
  std::string real = t.File("store/tavren-client-1.2", 0755);
  fs::create_symlink(real, t.Path("Tavren.app/Contents/Resources/tavren-client"));
  // The answer is the link's target, not the link: the path that was checked is the one that will
  // be run.
  EXPECT_EQ(DaemonStarter(o).findDaemonBinary(), real);

  // A link to a file nobody may execute is skipped like the file itself.
  fs::remove(t.Path("Tavren.app/Contents/Resources/bin/tavren-client"));
  fs::remove(t.Path("Tavren.app/Contents/Resources/tavren-client"));
  // The link resolves, but its 0600 target has no execute bit, so no candidate is left and the
  // search returns an empty string instead of an error.
  fs::create_symlink(t.File("store/data", 0600), t.Path("Tavren.app/Contents/Resources/tavren-client"));
  EXPECT_EQ(DaemonStarter(o).findDaemonBinary(), "");

  // Inside the bundle, candidates 1 and 7 name the same file; the first wins. Execute permission for
  // its owner is enough (the daemon runs as root).
  std::string m1 = t.File("Tavren.app/Contents/MacOS/tavren-client", 0700);
  // Nothing else in the tree has become acceptable, so this result comes from the new file at the
  // first position.
  EXPECT_EQ(DaemonStarter(o).findDaemonBinary(), m1);
}

// Every other test replaces them: the folders a real installation is searched in, in their order.
TEST(DaemonStarter, DefaultInstallFolders) {
  EXPECT_THAT(DaemonStarterOptions{}.fixed_dirs,
              ElementsAre("/Applications/Tavren.app/Contents/MacOS", "/Applications/Tavren.app/Contents/Resources/bin",
                          "/opt/tavren/bin", "/opt/tavren", "/usr/local/bin"));
  // Only Candidates() is called on these options. It lists paths whether or not they exist, so the
  // invented bundle path and the real install folders need nothing on disk.
  DaemonStarterOptions o;
  o.runner = std::make_shared<sys::RecordingRunner>();
  o.self_executable = "/nonexistent/Tavren.app/Contents/MacOS/Tavren";
  auto candidates = DaemonStarter(o).Candidates();
  // 4 beside the executable + 3 in the bundle + 5 fixed = 12, so the fixed folders begin at index
  // 7. The assertion must stop the test on a shorter list, because begin() + 7 would then run past
  // the end.
  ASSERT_EQ(candidates.size(), 12u);
  EXPECT_THAT(
      std::vector<std::string>(candidates.begin() + 7, candidates.end()),
      ElementsAre("/Applications/Tavren.app/Contents/MacOS/tavren-client",
                  "/Applications/Tavren.app/Contents/Resources/bin/tavren-client", "/opt/tavren/bin/tavren-client",
                  "/opt/tavren/tavren-client", "/usr/local/bin/tavren-client"));
}

// The second fixed folder is filled while the first stays empty, which shows that the search goes
// on after a missing candidate.
TEST(DaemonStarter, FindFallsBackToFixedFoldersAndToNothing) {
  TempTree t;
  auto o = TreeOptions(t);
  o.self_executable = t.File("bin/Tavren");
  EXPECT_EQ(DaemonStarter(o).findDaemonBinary(), "");
  std::string fixed = t.File("fixed/b/tavren-client", 0700);
  EXPECT_EQ(DaemonStarter(o).findDaemonBinary(), fixed);
}

// Starts from a tree that passes and then breaks one condition at a time, so each refusal has a
// single cause.
TEST(DaemonStarter, ParentFolderWritableByOthersOrForeignOwnerIsRefused) {
  TempTree t;
  auto o = TreeOptions(t);
  std::string bin = t.File("opt/tavren/bin/tavren-client", 0755);
  ASSERT_TRUE(DaemonStarter(o).validatePrivilegedDaemonBinary(bin).ok());

  ::chmod(t.Path("opt/tavren").c_str(), 0775);  // a group member could swap bin/ for their own
  auto r = DaemonStarter(o).validatePrivilegedDaemonBinary(bin);
  ASSERT_FALSE(r.ok());
  // The binary and its own bin/ folder still pass; the message names the folder two levels up that
  // failed, so the user knows what to correct.
  EXPECT_EQ(r.error().message(),
            "守护进程所在目录不安全 (须归 root 所有且组和其他用户不可写): " + t.Path("opt/tavren"));
  // The search applies the same trust rule as the validation, but skips the candidate silently
  // where the validation returns a message.
  o.fixed_dirs = {t.Path("opt/tavren/bin")};
  EXPECT_EQ(DaemonStarter(o).findDaemonBinary(), "");
  ::chmod(t.Path("opt/tavren").c_str(), 0755);

  // A binary that belongs to someone else than the trusted owner.
  auto other = o;
  // Changing the expected owner instead of the file's owner avoids chown, which needs root. The
  // folders now have the wrong owner too, yet the message is about the binary, so the binary is
  // checked before the folders.
  other.trusted_owner = ::geteuid() + 4242;
  r = DaemonStarter(other).validatePrivilegedDaemonBinary(bin);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "守护进程二进制不归 root 所有，拒绝以管理员权限执行: " + bin);

  // Without an anchor the walk goes up to "/" and meets the world-writable /tmp.
  auto strict = o;
  // Clearing the anchor gives the behaviour of the application, where the walk ends at "/".
  strict.trust_anchor.clear();
  EXPECT_FALSE(DaemonStarter(strict).validatePrivilegedDaemonBinary(bin).ok());
}

// Each path leads to one message. The blank path counts as empty, yet " /x" is refused as relative
// with its space kept, so trimming serves only the emptiness test and never changes the path. The
// NUL case passes a length of 8 because a plain literal would end at the NUL and lose the "b".
TEST(DaemonStarter, ValidationMessages) {
  TempTree t;
  auto o = TreeOptions(t);
  DaemonStarter s(o);
  std::string ok = t.File("ok/tavren-client", 0755);
  std::string gw = t.File("gw/tavren-client", 0775);
  std::string dir = t.Dir("dir/tavren-client");
  struct Case {
    std::string path;
    std::string message;  // "" : accepted
  } cases[] = {
      // clang-format off
      {"", "守护进程路径为空"},
      {"  \t ", "守护进程路径为空"},
      {"/opt/tavren\n/x", "守护进程路径包含非法控制字符"},
      {std::string("/opt/a\0b", 8), "守护进程路径包含非法控制字符"},
      {"/opt/a\rb", "守护进程路径包含非法控制字符"},
      {"bin/tavren-client", "拒绝以管理员权限执行相对路径二进制: bin/tavren-client"},
      {" /x", "拒绝以管理员权限执行相对路径二进制:  /x"},
      {dir, "守护进程路径非常规可执行文件: " + dir},
      {gw, "守护进程二进制权限不安全 (存在组或其他用户写权限): " + gw},
      {ok, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = s.validatePrivilegedDaemonBinary(c.path);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << c.path;
    } else {
      // An assertion rather than an expectation, because the next line reads the error, which
      // exists only on failure.
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  auto missing = s.validatePrivilegedDaemonBinary(t.Path("nope/tavren-client"));
  ASSERT_FALSE(missing.ok());
  // Only the start is compared, which leaves the rest of the message open.
  EXPECT_THAT(missing.error().message(), StartsWith("解析守护进程二进制路径失败: lstat " + t.Path("nope")));
}

// The link shows that osascript receives the resolved path, and the log folder argument is derived
// from the log file by dropping its last component. The script is then checked in pieces, so that
// a change to the stop, log or run step fails its own line.
TEST(DaemonStarter, StartComposesTheExactOsascriptLine) {
  TempTree t;
  auto runner = std::make_shared<sys::RecordingRunner>();
  auto o = TreeOptions(t, runner);
  std::string real = t.File("opt/tavren-client", 0755);
  fs::create_symlink(real, t.Path("link"));
  DaemonStarter s(o);
  // nullopt means that the command ran; a map would carry a message for the user.
  EXPECT_EQ(s.startDaemonDarwin(t.Path("link"), kDarwinDaemonLogFile), std::nullopt);
  auto cmds = runner->Commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_THAT(cmds[0].argv, ElementsAre("/usr/bin/osascript", "-e", kStartDaemonScript, real, "/var/run/tavren.sock",
                                        "/Library/Logs/Tavren", "/Library/Logs/Tavren/tavren-client.log"));
  // The script takes the values as items of argv; none of them is inside its text.
  const std::string script = kStartDaemonScript;
  EXPECT_THAT(script, StartsWith("on run argv\n\tset binPath to item 1 of argv\n\tset sockPath to item 2 of argv\n"
                                 "\tset logDir to item 3 of argv\n\tset logPath to item 4 of argv\n"));
  // The stop step holds no caller's value, so it may stand inside the script text, unlike the four
  // arguments.
  EXPECT_THAT(script, HasSubstr(std::string("set stopStep to \"") + kStopDaemonStep + "\"\n"));
  EXPECT_THAT(script, HasSubstr("\"mkdir -p -m 0755 \" & quoted form of logDir & \" && chown root:wheel \" & "
                                "quoted form of logDir & \" && chmod 0755 \" & quoted form of logDir & \" && if "
                                "[ -L \" & quoted form of logPath & \" ]; then rm -f \" & quoted form of logPath & "
                                "\"; fi && \""));
  EXPECT_THAT(script, HasSubstr("quoted form of binPath & \" --daemon --enable-api --socket-path \" & quoted form "
                                "of sockPath & \" --log-file \" & quoted form of logPath & \" > /dev/null 2>&1 &\""));
  EXPECT_THAT(script, HasSubstr("\tdo shell script (stopStep & logStep & runStep) with administrator privileges\n"
                                "end run\n"));
  // The socket path was passed as an argument, so finding it in the script would mean that a value
  // had been pasted into the text.
  EXPECT_EQ(script.find("/var/run"), std::string::npos);
  EXPECT_EQ(cmds[0].timeout, o.start_timeout);
}

// The code (-128) is enough to recognize a cancelled prompt, as the second case lacks the words
// "User canceled". Other output is trimmed and shown after a prefix, and blank output gets a
// general message.
TEST(DaemonStarter, StartFailureMessages) {
  TempTree t;
  std::string bin = t.File("opt/tavren-client", 0755);
  struct Case {
    sys::CommandOutput out;
    std::string message;
  } cases[] = {
      // clang-format off
      {sys::RecordingRunner::Fail(1, "0:120: execution error: User canceled. (-128)\n"),
       "已取消系统管理员授权，核心网络服务无法启动"},
      {sys::RecordingRunner::Fail(1, "execution error: (-128)"), "已取消系统管理员授权，核心网络服务无法启动"},
      {sys::RecordingRunner::Fail(1, "  mkdir: /Library/Logs/Tavren: Read-only file system\n"),
       "管理员授权失败: mkdir: /Library/Logs/Tavren: Read-only file system"},
      {sys::RecordingRunner::Fail(1, " \n"), "管理员授权未通过或密码错误，请重试"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto runner = std::make_shared<sys::RecordingRunner>();
    runner->SetDefault(c.out);
    auto r = DaemonStarter(TreeOptions(t, runner)).startDaemonDarwin(bin, kDarwinDaemonLogFile);
    ASSERT_TRUE(r.has_value());
    // Comparing the whole map also fails if a key is added, not only if one of these two changes.
    EXPECT_EQ(*r, (nlohmann::json{{"success", false}, {"message", c.message}}));
  }
  // An unsafe binary: its validation message, nothing run.
  auto runner = std::make_shared<sys::RecordingRunner>();
  // Validation comes before the runner, so a relative path is refused without any prompt; the
  // empty record below confirms it.
  auto r = DaemonStarter(TreeOptions(t, runner)).startDaemonDarwin("tavren-client", kDarwinDaemonLogFile);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["message"], "拒绝以管理员权限执行相对路径二进制: tavren-client");
  EXPECT_TRUE(runner->Lines().empty());
}

// A missing, empty or blank log gives the general time-out text; otherwise the last line that is
// not blank is quoted, with the space around it trimmed.
TEST(DaemonStarter, StartDiagnostics) {
  TempTree t;
  const std::string timeout = "服务已拉起但初始化响应超时，请检查服务日志";
  EXPECT_EQ(DaemonStarter::buildStartDiagnostics(t.Path("missing.log")), timeout);
  EXPECT_EQ(DaemonStarter::buildStartDiagnostics(t.File("empty.log", 0644, "")), timeout);
  EXPECT_EQ(DaemonStarter::buildStartDiagnostics(t.File("blank.log", 0644, " \n\t\n  \n")), timeout);
  EXPECT_EQ(DaemonStarter::buildStartDiagnostics(t.File("one.log", 0644, "a\nERROR bind failed  \n\n")),
            "服务启动异常 (日志: ERROR bind failed)");
  // The file has 20000 + 1 + 9 + 1 = 20011 bytes, well over the 8192 read, and its last line still
  // lies whole inside that tail.
  std::string big(20000, 'x');
  big += "\nlast line\n";
  EXPECT_EQ(DaemonStarter::buildStartDiagnostics(t.File("big.log", 0644, big)), "服务启动异常 (日志: last line)");
  // A log of one long line: only its last 8192 bytes are read.
  std::string longline = "head" + std::string(9000, 'y');
  EXPECT_EQ(DaemonStarter::buildStartDiagnostics(t.File("long.log", 0644, longline)),
            "服务启动异常 (日志: " + std::string(8192, 'y') + ")");
  // The target is the log that gave a quoted error above, so the general text here means that the
  // link was not followed.
  fs::create_symlink(t.Path("one.log"), t.Path("link.log"));
  EXPECT_EQ(DaemonStarter::buildStartDiagnostics(t.Path("link.log")), timeout);
}

// Feeds the launcher's real argv to the Linux runner, so a change to the argument order on either
// side fails here.
TEST(DesktopToolRunner, StartRunsTheStepsDirectlyAsRootAndThroughPkexecOtherwise) {
  const auto argv = DaemonStarter::OsascriptArgv("/opt/tavren/tavren-client", "/var/run/tavren.sock",
                                                 "/var/log/tavren/tavren-client.log");
  for (bool as_root : {true, false}) {
    auto fallback = std::make_shared<sys::RecordingRunner>();
    DesktopToolOptions o;
    o.as_root = as_root;
    auto runner = NewDesktopToolRunner(fallback, o);
    sys::Command cmd{argv, {}, std::chrono::seconds(7)};
    EXPECT_TRUE(runner->Run(cmd).err.ok());
    auto cmds = fallback->Commands();
    ASSERT_EQ(cmds.size(), 1u);
    auto a = cmds[0].argv;
    if (!as_root) {
      ASSERT_EQ(a.front(), "/usr/bin/pkexec");
      // Drops the pkexec prefix, the only difference between the two ways, so that the checks
      // below serve both.
      a.erase(a.begin());
    }
    // Shell, "-c", script and "tavren-start" make four, and the four values make eight.
    ASSERT_EQ(a.size(), 8u);
    EXPECT_EQ(a[0], "/bin/sh");
    EXPECT_EQ(a[1], "-c");
    EXPECT_THAT(a[2], HasSubstr("pkill -TERM -x tavren-client"));
    EXPECT_THAT(a[2], HasSubstr("chown root:root \"$3\""));
    EXPECT_THAT(a[2],
                HasSubstr("\"$1\" --daemon --enable-api --socket-path \"$2\" --log-file \"$4\" > /dev/null 2>&1 &"));
    // After "sh -c SCRIPT" the first argument becomes $0. "tavren-start" fills that place, so the
    // binary is $1, the socket $2, the log folder $3 and the log file $4.
    EXPECT_THAT(std::vector<std::string>(a.begin() + 3, a.end()),
                ElementsAre("tavren-start", "/opt/tavren/tavren-client", "/var/run/tavren.sock", "/var/log/tavren",
                            "/var/log/tavren/tavren-client.log"));
    // The caller's limit must reach the real command, because the wait for the password prompt
    // counts against it.
    EXPECT_EQ(cmds[0].timeout, std::chrono::seconds(7));
  }
}

// Runs launcher and Linux runner together: status 126 becomes the osascript cancel text, which the
// launcher then turns into its own cancel message.
TEST(DesktopToolRunner, DismissedPkexecPromptIsACancel) {
  TempTree t;
  std::string bin = t.File("opt/tavren-client", 0755);
  auto fallback = std::make_shared<sys::RecordingRunner>();
  fallback->SetDefault(sys::RecordingRunner::Fail(126, "Error executing command as another user: Request dismissed"));
  DesktopToolOptions o;
  o.as_root = false;
  auto r = DaemonStarter(TreeOptions(t, NewDesktopToolRunner(fallback, o))).startDaemonDarwin(bin, "/tmp/x/y.log");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["message"], "已取消系统管理员授权，核心网络服务无法启动");

  // Status 127 is not rewritten, so pkexec's own words reach the user behind the general prefix.
  fallback->SetDefault(sys::RecordingRunner::Fail(127, "Error executing command as another user: Not authorized"));
  r = DaemonStarter(TreeOptions(t, NewDesktopToolRunner(fallback, o))).startDaemonDarwin(bin, "/tmp/x/y.log");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["message"], "管理员授权失败: Error executing command as another user: Not authorized");

  // pkexec missing: the start error is what the user sees.
  o.pkexec = t.Path("no-pkexec");
  // This uses the real process runner, but the pkexec path does not exist, so nothing starts. The
  // binary has to pass validation first, or the runner would not be reached.
  r = DaemonStarter(TreeOptions(t, NewDesktopToolRunner(sys::NewProcessRunner(), o)))
          .startDaemonDarwin(bin, "/tmp/x/y.log");
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT((*r)["message"].get<std::string>(), StartsWith("管理员授权失败: fork/exec " + t.Path("no-pkexec")));
}

}  // namespace
}  // namespace tavren::desktop
