// The Updater's installation: the disk image, the bundle checks and the installer script.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "desktop/core/update_script.h"
#include "desktop/core/update_tools_linux.h"
#include "desktop/core/updater.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/sys/process.h"

namespace tavren::desktop {
namespace fs = std::filesystem;
namespace {

constexpr char kMountPrefix[] = "tavren-dmg-mount-";
constexpr char kScriptPrefix[] = "tavren-self-update-";
constexpr char kDesignatedPrefix[] = "designated => ";

bool LstatIs(const std::string& path, mode_t type) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

// The first ".app" folder (not a link) in the image, in name order; "" when there is none.
Result<std::string> FindAppInImage(const std::string& mountPoint) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(mountPoint, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return base::Errorf("read %s: %s", mountPoint, ec.message());
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string p = mountPoint + "/" + n;
    if (base::HasSuffix(base::ToLower(n), ".app") && LstatIs(p, S_IFDIR)) return p;
  }
  return std::string();
}

// The text after "designated => " in codesign's display of the requirement; "" when absent.
std::string DesignatedRequirement(const std::string& output) {
  for (const auto& line : base::Split(output, "\n")) {
    std::string l = base::TrimSpace(line);
    if (base::HasPrefix(l, kDesignatedPrefix)) return base::TrimSpace(l.substr(sizeof(kDesignatedPrefix) - 1));
  }
  return "";
}

}  // namespace

Starter NewProcessStarter() {
  return [](const std::vector<std::string>& argv) -> Error {
    if (argv.empty()) return Error::New("empty command", ErrorKind::kInvalid);
    sys::SpawnOptions so;
    so.path = argv[0];
    so.argv = argv;
    auto pid = sys::SpawnDetached(so);
    if (!pid.ok()) return pid.error();
    // The child runs on without us; a waiter reaps it so that it leaves no zombie behind.
    std::thread([p = *pid] {
      int st = 0;
      while (::waitpid(p, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return {};
  };
}

std::string Updater::currentBundle() const {
  std::error_code ec;
  const std::string cwd = fs::current_path(ec).string();
  return currentMacAppBundlePath(options_.self_executable.empty() ? sys::SelfExecutable() : options_.self_executable,
                                 cwd);
}

void Updater::Detach(const std::string& mountPoint) {
  // Its outcome does not matter: the mount point is removed next and a failure leaves nothing to undo.
  (void)options_.runner->Run({kHdiutilPath, "detach", mountPoint, "-force"});
}

void Updater::RemoveMountPoint(const std::string& mountPoint) {
  // Only a folder this updater made is ever deleted.
  const std::string mine = CleanPath(tempDir()) + "/" + kMountPrefix;
  if (!base::HasPrefix(CleanPath(mountPoint), mine) ||
      CleanPath(mountPoint).find('/', mine.size()) != std::string::npos) {
    return;
  }
  std::error_code ec;
  fs::remove_all(mountPoint, ec);
}

Result<bool> Updater::verifyMacAppBundle(const std::string& newBundle, const std::string& currentBundle) {
  if (!LstatIs(newBundle + "/Contents/Info.plist", S_IFREG)) {
    return Error::New("更新包 .app 结构不完整 (缺少 Contents/Info.plist)");
  }
  if (!LstatIs(newBundle + "/Contents/MacOS", S_IFDIR)) {
    return Error::New("更新包 .app 结构不完整 (缺少 Contents/MacOS)");
  }
  const bool runningSigned =
      !currentBundle.empty() && options_.runner->Run({kCodesignPath, "--verify", currentBundle}).err.ok();
  if (!runningSigned && !LstatIs(newBundle + "/Contents/_CodeSignature", S_IFDIR)) {
    return false;  // neither side signed: the package's SHA-256 is the check
  }
  std::vector<std::string> verify = {kCodesignPath, "--verify", "--deep", "--strict"};
  if (runningSigned) {
    // A signed application accepts only a bundle of its own signer: the new bundle must satisfy the
    // running one's designated requirement, not merely carry some valid signature.
    auto shown = options_.runner->Run({kCodesignPath, "-d", "-r-", currentBundle});
    const std::string requirement = shown.err.ok() ? DesignatedRequirement(shown.combined) : "";
    if (requirement.empty()) {
      return Error::New("更新包数字签名校验未通过: 无法读取当前应用的签名要求");
    }
    verify.push_back("-R=" + requirement);
  }
  verify.push_back(newBundle);
  auto out = options_.runner->Run(verify);
  if (out.err) {
    return base::Errorf("更新包数字签名校验未通过: %w (%s)", out.err, base::TrimSpace(out.combined));
  }
  return true;
}

Error Updater::installMacDMGUpdate(const std::string& package) {
  const std::string bundle = currentBundle();
  if (!base::HasSuffix(base::ToLower(package), ".dmg")) {
    // Handing any other file to "open" would run whatever it is (an installer, a script).
    return Error::New("安装包不是磁盘镜像 (.dmg)，已拒绝打开", ErrorKind::kInvalid);
  }
  // The script deletes the package when it ends: it must be the file this updater downloaded.
  if (fs::path(CleanPath(package)).parent_path().string() != CleanPath(downloadDir())) {
    return Error::New("安全策略拒绝安装未经校验的安装包路径", ErrorKind::kPermission);
  }
  if (bundle.empty()) return options_.starter({kOpenPath, package});

  std::string tmpl = (fs::path(tempDir()) / (std::string(kMountPrefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return base::Errorf("创建挂载目录失败: %w", base::Errorf("mkdir %s: %s", tmpl, std::strerror(errno)));
  }
  const std::string mountPoint = tmpl;
  auto attach =
      options_.runner->Run({kHdiutilPath, "attach", "-nobrowse", "-readonly", "-mountpoint", mountPoint, package});
  if (attach.err) {
    RemoveMountPoint(mountPoint);
    return base::Errorf("挂载安装包失败: %w (%s)", attach.err, base::TrimSpace(attach.combined));
  }
  auto undo = [&] {
    Detach(mountPoint);
    RemoveMountPoint(mountPoint);
  };
  auto app = FindAppInImage(mountPoint);
  if (!app.ok()) {
    undo();
    return base::Errorf("读取挂载镜像失败: %w", app.error());
  }
  if (app->empty()) {
    undo();
    return Error::New("安装包镜像中未找到有效的 .app 应用包");
  }
  auto verified = verifyMacAppBundle(*app, bundle);
  if (!verified.ok()) {
    undo();
    return verified.error();
  }

  std::string script = (fs::path(tempDir()) / (std::string(kScriptPrefix) + "XXXXXX.sh")).string();
  int fd = ::mkstemps(script.data(), 3);
  if (fd < 0) {
    undo();
    return base::Errorf("创建更新脚本失败: %w", base::Errorf("open %s: %s", script, std::strerror(errno)));
  }
  const std::string text = UpdateScriptText();
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  const bool written = off == text.size();
  if (::close(fd) != 0 || !written || ::chmod(script.c_str(), 0700) != 0) {
    ::unlink(script.c_str());
    undo();
    return base::Errorf("写入更新脚本失败: %w", base::Errorf("write %s: %s", script, std::strerror(errno)));
  }
  if (Error err = options_.starter(
          {"/bin/sh", script, std::to_string(::getpid()), *app, bundle, mountPoint, package, *verified ? "1" : "0"})) {
    ::unlink(script.c_str());
    undo();
    return base::Errorf("启动更新脚本失败: %w", err);
  }
  if (options_.quit) {
    auto timer = clock_.AfterFunc(UpdaterTiming::kQuitDelay, [quit = options_.quit] { quit(); });
    std::lock_guard lock(mu_);
    quitTimer_ = std::move(timer);
  }
  return {};
}

}  // namespace tavren::desktop
