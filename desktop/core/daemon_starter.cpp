/*
 * Locates the daemon's executable, decides whether it may run with administrator rights, and
 * starts it on macOS through osascript. The search walks an ordered candidate list and takes the
 * first file that passes the link, mode and ownership checks. The privileged start repeats those
 * path checks itself instead of relying on the search, then passes the resolved path to the
 * runner. A clean osascript exit shows only that the launch was issued, because the script puts
 * the daemon in the background; the log-tail diagnostics supply a message for a daemon that then
 * fails to answer.
 */
#include "desktop/core/daemon_starter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "desktop/core/desktop_tools_linux.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/sys/process.h"

namespace tavren::desktop {

namespace fs = std::filesystem;

// Sends SIGTERM, polls up to 40 times at 0.25 s (about 10 s), then sends SIGKILL to whatever is
// left. The "|| true" parts keep a missing process from counting as a failure. The AppleScript
// below carries its own copy of this sequence, so a change here does not reach it.
const char kStopDaemonStep[] =
    "pkill -TERM -x tavren-client 2>/dev/null || true; i=0; while pgrep -x tavren-client >/dev/null 2>&1 && "
    "[ $i -lt 40 ]; do sleep 0.25; i=$((i+1)); done; pkill -9 -x tavren-client 2>/dev/null || true; sleep 0.2; ";

// The values arrive as argv items; "quoted form of" makes each one a single shell word.
const char kStartDaemonScript[] =
    "on run argv\n"
    "\tset binPath to item 1 of argv\n"
    "\tset sockPath to item 2 of argv\n"
    "\tset logDir to item 3 of argv\n"
    "\tset logPath to item 4 of argv\n"
    "\tset stopStep to \"pkill -TERM -x tavren-client 2>/dev/null || true; i=0; while pgrep -x tavren-client "
    ">/dev/null 2>&1 && [ $i -lt 40 ]; do sleep 0.25; i=$((i+1)); done; pkill -9 -x tavren-client 2>/dev/null "
    "|| true; sleep 0.2; \"\n"
    "\tset logStep to \"mkdir -p -m 0755 \" & quoted form of logDir & \" && chown root:wheel \" & quoted form of "
    "logDir & \" && chmod 0755 \" & quoted form of logDir & \" && if [ -L \" & quoted form of logPath & \" ]; "
    "then rm -f \" & quoted form of logPath & \"; fi && \"\n"
    "\tset runStep to quoted form of binPath & \" --daemon --enable-api --socket-path \" & quoted form of "
    "sockPath & \" --log-file \" & quoted form of logPath & \" > /dev/null 2>&1 &\"\n"
    "\tdo shell script (stopStep & logStep & runStep) with administrator privileges\n"
    "end run\n";

namespace {

// realpath(3); the error names the path the way Go's filepath.EvalSymlinks does.
Result<std::string> ResolveLinks(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return base::Errorf("lstat %s: %s", path, std::strerror(errno));
  }
  return std::string(buf);
}

// The folder of the application's executable, resolved; "" when it cannot be determined.
std::string ExecutableDir(const std::string& given) {
  std::string exe = given.empty() ? sys::SelfExecutable() : given;
  if (exe.empty()) return "";
  // A relative path is joined to the current folder: "./app/Tavren" run from /opt becomes
  // /opt/app/Tavren.
  if (exe[0] != '/') {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return "";
    std::string rel = base::HasPrefix(exe, "./") ? exe.substr(2) : exe;
    exe = (cwd / rel).string();
  }
  // Following links makes a launcher symlink lead to the real install folder. If that fails, the
  // unresolved path is still used.
  if (auto r = ResolveLinks(exe); r.ok()) exe = *r;
  return fs::path(exe).parent_path().string();
}

// The trust rule for a resolved binary: owner, and every folder above it owned by root (or the
// trusted owner) and not writable by group or others.
Error CheckTrustedLocation(const std::string& resolved, const DaemonStarterOptions& opt) {
  struct stat st {};
  if (::lstat(resolved.c_str(), &st) != 0) return base::Errorf("lstat %s: %s", resolved, std::strerror(errno));
  // The file must belong to exactly trusted_owner, while the folders above it may also belong to
  // uid 0.
  if (st.st_uid != opt.trusted_owner) {
    return base::Errorf("守护进程二进制不归 root 所有，拒绝以管理员权限执行: %s", resolved);
  }
  // Whoever can write to a folder can replace what is inside it, so checking the file alone is not
  // enough. For /opt/tavren/bin/x the loop checks /opt/tavren/bin, /opt/tavren, /opt and /.
  fs::path dir = fs::path(resolved).parent_path();
  for (;;) {
    struct stat ds {};
    if (::lstat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) {
      return base::Errorf("读取守护进程所在目录信息失败: %s", dir.string());
    }
    // The mask is octal: 0755 & 022 is 0 and passes, 0775 & 022 is 020 and is refused.
    if ((ds.st_uid != 0 && ds.st_uid != opt.trusted_owner) || (ds.st_mode & 022) != 0) {
      return base::Errorf("守护进程所在目录不安全 (须归 root 所有且组和其他用户不可写): %s", dir.string());
    }
    // The anchor folder is itself checked before the walk stops. An anchor that is not on the path
    // has no effect, and the walk goes on to the root.
    if (!opt.trust_anchor.empty() && dir == fs::path(opt.trust_anchor)) break;
    if (dir == dir.root_path() || dir.empty()) break;
    dir = dir.parent_path();
  }
  return {};
}

// A bare file name has no parent part, so "." stands in and the script's mkdir never gets an empty
// word.
std::string ParentDir(const std::string& path) {
  std::string dir = fs::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

}  // namespace

DaemonStarter::DaemonStarter() : DaemonStarter(DaemonStarterOptions{}) {}

DaemonStarter::DaemonStarter(DaemonStarterOptions options) : options_(std::move(options)) {
  if (!options_.runner) options_.runner = NewDesktopRunner();
}

// Order is priority: folders around the application come before the fixed ones, and without a
// known executable folder only the fixed ones remain.
std::vector<std::string> DaemonStarter::Candidates() const {
  std::vector<std::string> out;
  const std::string dir = ExecutableDir(options_.self_executable);
  if (!dir.empty()) {
    fs::path d(dir);
    out.push_back((d / kDaemonName).string());
    out.push_back((d / "bin" / kDaemonName).string());
    out.push_back((d / "resources" / "bin" / kDaemonName).string());
    out.push_back((d / "resources" / kDaemonName).string());
    fs::path contents = d.parent_path();
    // For an executable in /X/Tavren.app/Contents/MacOS, the parent is Contents inside an .app
    // folder, so the bundle's Resources folders are added too.
    if (base::EqualFold(contents.filename().string(), "Contents") &&
        base::HasSuffix(base::ToLower(contents.parent_path().string()), ".app")) {
      out.push_back((contents / "Resources" / "bin" / kDaemonName).string());
      out.push_back((contents / "Resources" / kDaemonName).string());
      out.push_back((contents / "MacOS" / kDaemonName).string());
    }
  }
  for (const auto& fixed : options_.fixed_dirs) out.push_back((fs::path(fixed) / kDaemonName).string());
  return out;
}

// Each failed check moves on to the next candidate without reporting why; "" means that none
// passed.
std::string DaemonStarter::findDaemonBinary() const {
  for (const auto& candidate : Candidates()) {
    if (candidate.empty() || candidate[0] != '/') continue;
    auto resolved = ResolveLinks(candidate);
    if (!resolved.ok()) continue;
    struct stat st {};
    if (::lstat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 022) != 0) continue;
    // A file nobody may execute cannot start: skipping it lets a later candidate run instead of a
    // start that ends only in the readiness time-out.
    if ((st.st_mode & 0111) == 0) continue;
    if (CheckTrustedLocation(*resolved, options_)) continue;
    return *resolved;
  }
  return "";
}

Result<std::string> DaemonStarter::validatePrivilegedDaemonBinary(const std::string& path) const {
  if (base::TrimSpace(path).empty()) return Error::New("守护进程路径为空");
  // The explicit length 3 is needed because the literal starts with a NUL, which would otherwise
  // end it at length zero.
  if (path.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return Error::New("守护进程路径包含非法控制字符");
  }
  if (!base::HasPrefix(path, "/")) return base::Errorf("拒绝以管理员权限执行相对路径二进制: %s", path);
  // Links are resolved first so that the checks below, and the path returned for launching,
  // concern the real file.
  auto resolved = ResolveLinks(path);
  if (!resolved.ok()) return base::Errorf("解析守护进程二进制路径失败: %w", resolved.error());
  struct stat st {};
  if (::lstat(resolved->c_str(), &st) != 0) {
    return base::Errorf("读取守护进程二进制信息失败: %w",
                        base::Errorf("lstat %s: %s", *resolved, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return base::Errorf("守护进程路径非常规可执行文件: %s", *resolved);
  if ((st.st_mode & 022) != 0) {
    return base::Errorf("守护进程二进制权限不安全 (存在组或其他用户写权限): %s", *resolved);
  }
  if (Error err = CheckTrustedLocation(*resolved, options_)) return err;
  return *resolved;
}

// The items after the script become its argv items 1 to 4, so their order must match the "set"
// lines there. Passing paths as arguments keeps them out of the script's source text.
std::vector<std::string> DaemonStarter::OsascriptArgv(const std::string& resolved_binary,
                                                      const std::string& socket_path, const std::string& log_file) {
  return {kOsascriptPath, "-e", kStartDaemonScript, resolved_binary, socket_path, ParentDir(log_file), log_file};
}

// Returns nullopt when osascript succeeds, otherwise a JSON object with success false and a
// message.
std::optional<nlohmann::json> DaemonStarter::startDaemonDarwin(const std::string& executable,
                                                               const std::string& log_file) const {
  auto fail = [](std::string message) { return nlohmann::json{{"success", false}, {"message", std::move(message)}}; };
  auto resolved = validatePrivilegedDaemonBinary(executable);
  if (!resolved.ok()) return fail(resolved.error().message());

  sys::Command cmd;
  cmd.argv = OsascriptArgv(*resolved, options_.socket_path, log_file);
  // This limit spans the whole osascript run, including the password dialog and the stop loop of
  // up to about 10 s.
  cmd.timeout = options_.start_timeout;
  sys::CommandOutput out = options_.runner->Run(cmd);
  if (out.err.ok()) return std::nullopt;

  const std::string text = base::TrimSpace(out.combined);
  // -128 is AppleScript's error number for a cancelled dialog. It is tested before the general
  // case so that cancelling gets its own message.
  if (base::Contains(text, "User canceled") || base::Contains(text, "-128")) {
    return fail("已取消系统管理员授权，核心网络服务无法启动");
  }
  if (!text.empty()) return fail(base::Sprintf("管理员授权失败: %s", text));
  return fail("管理员授权未通过或密码错误，请重试");
}

std::string DaemonStarter::buildStartDiagnostics(const std::string& log_file) {
  constexpr off_t kTail = 8192;
  std::string detail;
  struct stat st {};
  if (::lstat(log_file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // O_NOFOLLOW: the file checked above is the one read, even if a link appears in its place.
    int fd = ::open(log_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      // Only the tail is read: a 10000-byte log starts at offset 1808. A first line cut in half
      // does no harm unless it is also the last, since only the last line is used.
      off_t start = st.st_size > kTail ? st.st_size - kTail : 0;
      std::string buf(static_cast<size_t>(kTail), '\0');
      ssize_t n = ::pread(fd, buf.data(), buf.size(), start);
      ::close(fd);
      if (n > 0) {
        buf.resize(static_cast<size_t>(n));
        // Trimming before the split drops the final newline, so "a\nb\n" yields "b" and not an
        // empty last line.
        auto lines = base::Split(base::TrimSpace(buf), "\n");
        std::string last = base::TrimSpace(lines.back());
        if (!last.empty()) detail = "日志: " + last;
      }
    }
  }
  if (!detail.empty()) return base::Sprintf("服务启动异常 (%s)", detail);
  return "服务已拉起但初始化响应超时，请检查服务日志";
}

}  // namespace tavren::desktop
