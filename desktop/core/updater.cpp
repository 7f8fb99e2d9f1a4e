// The Updater's state, its three exported methods and the download task.
#include "desktop/core/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "desktop/core/desktop_tools_linux.h"
#include "desktop/core/update_tools_linux.h"
#include "platform/base/encoding.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/http/curl.h"

namespace tavren::desktop {
namespace fs = std::filesystem;

namespace {

std::string EnvTmpdir() {
  const char* v = std::getenv("TMPDIR");
  return v ? v : "";
}

// Creates the download folder (mode 0700, parents) and makes sure it is a folder of ours that only
// we can enter: it lives in a shared temporary folder where others may have made the name first.
Error PrepareDownloadDir(const std::string& dir) {
  // An existing folder is no error here, whatever its owner or mode, so the checks below decide
  // whether it may be used.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Errorf("mkdir %s: %s", dir, ec.message());
  struct stat st {};
  // lstat does not follow a symbolic link in the last part of the path, so a link to a folder
  // fails the S_ISDIR test instead of passing as the folder it points to.
  if (::lstat(dir.c_str(), &st) != 0) return base::Errorf("lstat %s: %s", dir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return base::Errorf("%s is not a directory", dir);
  if (st.st_uid != ::geteuid()) return base::Errorf("%s belongs to another user", dir);
  // create_directories applies the default mode and an older folder keeps its own, so 0700 is set
  // on every call. This comes after the owner check, so only our own folder is changed.
  if (::chmod(dir.c_str(), 0700) != 0) return base::Errorf("chmod %s: %s", dir, std::strerror(errno));
  return {};
}

}  // namespace

// The clock initializer reads options_, not the parameter, which has been moved from by then; this
// relies on options_ being declared before clock_. clock_ is a reference, so a clock passed in
// must outlive the Updater.
Updater::Updater(UpdaterOptions options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : async::RealClock()) {
  if (!options_.runner) options_.runner = NewDesktopRunner();
  if (!options_.starter) options_.starter = NewUpdateStarter(NewProcessStarter());
  if (!options_.tmpdir) options_.tmpdir = EnvTmpdir();
}

Updater::~Updater() {
  std::thread task;
  {
    std::lock_guard lock(mu_);
    if (updateCancel_) updateCancel_();
    task = std::move(task_);
    // The owner is going away: a pending end of the application is no longer ours to send.
    if (quitTimer_) quitTimer_->Stop();
  }
  // The join happens without mu_ because the task takes that lock to clear updateCancel_ before it
  // ends. Joining inside the block above would deadlock.
  if (task.joinable()) task.join();
}

std::string Updater::downloadDir() const { return resolveUpdateDownloadDir(*options_.tmpdir); }
std::string Updater::tempDir() const { return SystemTempDir(*options_.tmpdir); }

// Runs the callback on the calling thread, which for a download's events is the task's own thread.
void Updater::emitUpdateProgress(const std::string& status, int percent, int64_t downloaded, int64_t total,
                                 const std::string& message, const std::string& path) {
  if (!options_.on_progress) return;
  options_.on_progress(UpdateProgress{status, percent, downloaded, total, message, path});
}

// Refuses bad input with an error before any state changes. Once the task runs, its failures are
// reported through progress events and not through this result.
Result<bool> Updater::StartAppUpdate(const std::string& url, const std::string& sha256) {
  auto checked = CheckUpdateUrl(url);
  if (!checked.ok()) return checked.error();
  const std::string hash = base::TrimSpace(sha256);
  if (!IsSha256Hex(hash)) {
    return Error::New("更新包缺少有效的 64 位 SHA256 校验值，已拒绝下载安装", ErrorKind::kInvalid);
  }
  std::thread previous;
  {
    std::lock_guard lock(mu_);
    if (updateCancel_) return true;  // one download at a time; the running one goes on
    auto [ctx, cancel] = async::WithCancel(async::Context::Background());
    updateCancel_ = cancel;
    // Forgetting the earlier package makes InstallDownloadedUpdate answer kNotFound until this run
    // has verified its own file.
    downloadedUpdatePath_.clear();
    downloadedUpdateSha256_.clear();
    previous = std::move(task_);  // ended already: it cleared updateCancel_ as its last step
    // The thread starts while mu_ is held, so even a task that fails at once cannot clear
    // updateCancel_ before task_ is assigned. URL, hash and context are captured by value because
    // the task outlives this call.
    task_ = std::thread([this, ctx = ctx, u = *checked, hash] {
      // An exception that left the thread function would call std::terminate, so each one becomes
      // an "error" event.
      try {
        downloadAndVerifyUpdate(ctx, u, hash);
      } catch (const std::exception& e) {
        emitUpdateProgress("error", 0, 0, 0, base::Sprintf("下载失败: %s", e.what()));
      } catch (...) {
        emitUpdateProgress("error", 0, 0, 0, "下载失败: internal error");
      }
      {
        std::lock_guard lock(mu_);
        // This also marks the end of the install step, which runs inside downloadAndVerifyUpdate.
        // Until then a new start is answered with true and does nothing.
        updateCancel_ = nullptr;
      }
      idle_.notify_all();
    });
  }
  // Joined outside the lock. The old thread has at most its notify_all left, so the wait is short.
  if (previous.joinable()) previous.join();
  return true;
}

bool Updater::CancelAppUpdate() {
  async::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    // The function is copied under the lock and called after it, so nothing that cancelling sets
    // off runs with mu_ held. The task itself sends the closing event later.
    cancel = updateCancel_;
  }
  if (cancel) cancel();
  return true;
}

// Returns at once when no task was started. It must not be called from on_progress during a task:
// that callback runs on the task's thread, which could then never clear updateCancel_.
void Updater::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return !updateCancel_; });
}

std::pair<std::string, std::string> Updater::Downloaded() {
  // One lock covers both reads, so path and hash belong to the same download.
  std::lock_guard lock(mu_);
  return {downloadedUpdatePath_, downloadedUpdateSha256_};
}

Result<bool> Updater::InstallDownloadedUpdate(const std::string& path) {
  std::string recorded, recordedHash;
  {
    std::lock_guard lock(mu_);
    recorded = downloadedUpdatePath_;
    recordedHash = downloadedUpdateSha256_;
  }
  if (recorded.empty() || !IsSha256Hex(recordedHash)) {
    return Error::New("未找到已通过完整性校验的安装包", ErrorKind::kNotFound);
  }
  // The recorded path is what gets checked and installed; the given one only has to name it.
  const std::string given = base::TrimSpace(path);
  if (!given.empty() && CleanPath(given) != CleanPath(recorded)) {
    return Error::New("安全策略拒绝安装未经校验的安装包路径", ErrorKind::kPermission);
  }
  const std::string target = recorded;
  // The file is hashed again although the download did so already, because it may have changed on
  // disk since it was recorded.
  auto sum = computeRegularFileSHA256(target);
  if (!sum.ok()) return base::Errorf("读取安装包校验失败: %w", sum.error());
  if (!base::EqualFold(*sum, recordedHash)) return Error::New("安装包完整性校验不匹配，拒绝执行安装");
  if (auto err = installMacDMGUpdate(target)) return err;
  return true;
}

// ---- the download task ----

namespace {

// One transfer: the part file, the running hash and the counts, filled in by the HTTP client's body
// callback on the download thread.
struct Transfer {
  std::function<void(int64_t downloaded, int64_t total, int percent)> onProgress;
  std::string partPath;
  // -1 means not open; RemovePart closes only other values, so whoever closes the file must reset
  // this.
  int fd = -1;
  bool started = false;  // a 2xx answer began: the part file exists
  long httpStatus = 0;   // set when the answer's status was outside 200-299
  Error fileErr;         // the part file could not be made ("创建临时文件失败") or written
  // Tells a failed open from a failed write, since both leave their error in fileErr but lead to
  // different messages.
  bool createFailed = false;
  int64_t downloaded = 0;
  // 0 when the answer gives no length.
  int64_t total = 0;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};

  // The answer's status is known once its first piece (or its end) arrives.
  bool Begin(const http::Head& head) {
    if (started) return true;
    if (head.status < 200 || head.status > 299) {
      // Returning false stops the transfer, and the stored status lets the task name the HTTP code
      // instead of the resulting client error.
      httpStatus = head.status;
      return false;
    }
    // O_NOFOLLOW makes the open fail if the part name is a symbolic link, so no other file is
    // truncated through it.
    fd = ::open(partPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      fileErr = base::Errorf("open %s: %s", partPath, std::strerror(errno));
      createFailed = true;
      return false;
    }
    total = head.contentLength > 0 ? head.contentLength : 0;
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    started = true;
    return true;
  }

  bool Write(const http::Head& head, const char* data, size_t n) {
    if (!Begin(head)) return false;
    if (n == 0) return true;
    size_t off = 0;
    while (off < n) {
      ssize_t w = ::write(fd, data + off, n - off);
      // An interrupted write is retried. A partial one continues at off: of 32768 bytes with 20000
      // taken, the next call offers the remaining 12768.
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        fileErr = base::Errorf("write %s: %s", partPath, std::strerror(errno));
        return false;
      }
      off += static_cast<size_t>(w);
    }
    // Hash and count advance only after the whole piece is written, so both describe the bytes in
    // the file.
    EVP_DigestUpdate(md.get(), data, n);
    downloaded += static_cast<int64_t>(n);
    onProgress(downloaded, total, UpdatePercent(downloaded, total));
    return true;
  }

  void RemovePart() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(partPath.c_str());
  }

  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Finalizing ends the digest, so this can be called once per Transfer, after the last piece.
    EVP_DigestFinal_ex(md.get(), digest, &len);
    return base::HexEncode(std::span<const uint8_t>(digest, len));
  }
};

}  // namespace

void Updater::downloadAndVerifyUpdate(const async::Context& ctx, const std::string& url, const std::string& sha256) {
  if (!IsSha256Hex(sha256)) {
    emitUpdateProgress("error", 0, 0, 0, "安装包缺少有效的 SHA256 校验值，已拒绝下载");
    return;
  }
  const std::string name = UpdatePackageName(url);
  const std::string dir = downloadDir();
  if (auto err = PrepareDownloadDir(dir)) {
    emitUpdateProgress("error", 0, 0, 0, base::Sprintf("创建临时目录失败: %s", err.message()));
    return;
  }
  const std::string finalPath = (fs::path(dir) / name).string();
  Transfer t;
  // The part file lies beside the final one, so the rename stays in one folder and the final name
  // appears only after the hash matched.
  t.partPath = finalPath + ".part";
  ::unlink(t.partPath.c_str());
  emitUpdateProgress("downloading", 0, 0, 0, "正在连接下载服务器...");

  int lastPercent = -1;
  async::TimePoint lastSent{};
  t.onProgress = [&](int64_t downloaded, int64_t total, int percent) {
    const auto now = clock_.Now();
    // The first piece is always reported because lastPercent starts at -1. After that, with the
    // percent unchanged, a piece 60 ms after the last event is dropped and one at 160 ms is sent.
    if (percent != lastPercent || lastPercent < 0 || now - lastSent >= UpdaterTiming::kProgressInterval) {
      lastPercent = percent;
      lastSent = now;
      emitUpdateProgress("downloading", percent, downloaded, total, "正在下载安装包...");
    }
  };
  http::Request req;
  req.url = url;
  req.protocols = "https";
  req.followRedirects = true;
  req.redirectProtocols = "https";  // a redirect may not step down to http
  req.maxRedirects = 10;
  req.receiveBuffer = kUpdatePieceSize;
  req.caFile = options_.ca_file;
  // The catch keeps exceptions from unwinding through the C library that calls this. Setting
  // fileErr makes the failure show up as a write error.
  req.onBody = [&t](const http::Head& head, std::string_view piece) {
    try {
      return t.Write(head, piece.data(), piece.size());
    } catch (...) {
      t.fileErr = Error::New("internal error");
      return false;
    }
  };

  auto reply = http::CurlPerform(req, ctx.token());
  Error failed = reply.error();
  // An empty 2xx body never reached the body callback: it begins here.
  if (reply.ok() && !t.started && !t.Begin(http::Head{reply->status, reply->contentLength}))
    failed = Error::New("Failure writing output to destination", ErrorKind::kIO);
  const std::string errText = failed.message();

  const int64_t got = t.downloaded, total = t.total;
  const int percent = UpdatePercent(got, total);
  // Status and open failures are tested before failed, because a callback that returns false also
  // makes the client report an error, which would hide the real cause.
  if (t.httpStatus != 0) {
    t.RemovePart();
    emitUpdateProgress("error", 0, 0, 0, base::Sprintf("下载服务器异常 (HTTP %d)", t.httpStatus));
    return;
  }
  if (t.createFailed) {
    emitUpdateProgress("error", 0, 0, 0, base::Sprintf("创建临时文件失败: %s", t.fileErr.message()));
    return;
  }
  if (failed) {
    const bool cancelled = ctx.Done() || failed.kind() == ErrorKind::kCanceled;
    if (!t.started) {
      if (cancelled) {
        emitUpdateProgress("cancelled", 0, 0, 0, "已取消下载");
      } else {
        emitUpdateProgress("error", 0, 0, 0, base::Sprintf("下载失败: %s", errText));
      }
      return;
    }
    t.RemovePart();
    // A write error wins over a cancel that arrived at the same time, so a full disk is still
    // reported.
    if (t.fileErr) {
      emitUpdateProgress("error", percent, got, total, base::Sprintf("写入文件失败: %s", t.fileErr.message()));
    } else if (cancelled) {
      emitUpdateProgress("cancelled", percent, got, total, "已取消下载");
    } else {
      emitUpdateProgress("error", percent, got, total, base::Sprintf("下载中断: %s", errText));
    }
    return;
  }
  // Some file systems report a delayed write error only at close. fd is reset in both outcomes so
  // that RemovePart does not close the number a second time.
  if (::close(t.fd) != 0) {
    t.fd = -1;
    Error err = base::Errorf("close %s: %s", t.partPath, std::strerror(errno));
    t.RemovePart();
    emitUpdateProgress("error", percent, got, total, base::Sprintf("保存文件失败: %s", err.message()));
    return;
  }
  t.fd = -1;
  emitUpdateProgress("verifying", 100, got, total, "正在校验安装包 SHA256...");
  const std::string sum = t.Hex();
  if (!base::EqualFold(sum, sha256)) {
    t.RemovePart();
    emitUpdateProgress("error", percent, got, total, "安装包 SHA256 校验失败，请重试");
    return;
  }
  ::unlink(finalPath.c_str());
  if (::rename(t.partPath.c_str(), finalPath.c_str()) != 0) {
    Error err = base::Errorf("rename %s: %s", t.partPath, std::strerror(errno));
    t.RemovePart();
    emitUpdateProgress("error", percent, got, total, base::Sprintf("重命名安装包失败: %s", err.message()));
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Recorded before "ready" is sent, so a listener that reacts by calling Downloaded or
    // InstallDownloadedUpdate finds the package.
    downloadedUpdatePath_ = finalPath;
    downloadedUpdateSha256_ = base::ToLower(sha256);
  }
  emitUpdateProgress("ready", 100, got, total, "下载完成，正在打开安装程序...", finalPath);
  // If this fails, the file and its record stay, so InstallDownloadedUpdate can be called again
  // without a new download.
  auto installed = InstallDownloadedUpdate(finalPath);
  if (!installed.ok()) {
    emitUpdateProgress("error", 100, got, total, base::Sprintf("启动安装程序失败: %s", installed.error().message()),
                       finalPath);
  }
}

}  // namespace tavren::desktop
