/*
 * Appends log data to one file and, when a write would pass the size limit, closes it, renames it
 * to a time-stamped backup and opens an empty one. Each completed RotateLocked() then sets a flag
 * that wakes one worker thread, which lists the directory, deletes backups beyond the count or age
 * limit and compresses the rest when asked. Because the worker decides from the directory listing,
 * backups left by an earlier run count too. The open file is guarded by mu_, the worker's flags by
 * millMu_, and the slow disk work runs with neither held.
 */
#include "platform/logfile/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "platform/base/format.h"

namespace tavren::logfile {

namespace {

// 64 bits wide, so multiplying an int megabyte count by it in max_size() cannot overflow an int.
constexpr int64_t kMegabyte = 1024 * 1024;
// Used for both writing and parsing, so names from BackupName() read back in BackupTime().
// Milliseconds are handled apart, as the layout stops at whole seconds.
constexpr char kTimeLayout[] = "%Y-%m-%dT%H-%M-%S";

// Takes errno as an argument because a cleanup call such as close() may change it before the
// message is built.
Error ErrnoError(std::string_view what, const std::string& path, int err) {
  return base::KindErrorf(ErrorKind::kIO, "%s %s: %s", what, path, std::strerror(err));
}

struct Parts {
  std::string dir, prefix, ext;  // prefix = "<base>-"
};

// "/var/log/client.log" gives dir "/var/log", prefix "client-" and ext ".log"; a name without an
// extension leaves ext empty.
Parts SplitName(const std::string& filename) {
  std::filesystem::path p(filename);
  Parts parts;
  parts.dir = p.parent_path().string();
  if (parts.dir.empty()) parts.dir = ".";
  std::string name = p.filename().string();
  std::string ext = p.extension().string();
  parts.ext = ext;
  parts.prefix.assign(name, 0, name.size() - ext.size());
  parts.prefix.push_back('-');
  return parts;
}

// Parses the time out of a backup file name; false when the name is not one of ours.
bool BackupTime(const std::string& name, const Parts& parts, std::chrono::system_clock::time_point* t) {
  std::string_view n = name;
  if (n.size() >= 3 && n.substr(n.size() - 3) == ".gz") n.remove_suffix(3);
  // Without this length check the unsigned subtractions below could wrap and substr() could throw.
  if (n.size() < parts.prefix.size() + parts.ext.size()) return false;
  if (n.substr(0, parts.prefix.size()) != parts.prefix) return false;
  if (n.substr(n.size() - parts.ext.size()) != parts.ext) return false;
  std::string ts(n.substr(parts.prefix.size(), n.size() - parts.prefix.size() - parts.ext.size()));
  // 2006-01-02T15-04-05.000
  if (ts.size() != 23 || ts[19] != '.') return false;
  std::tm tm{};
  const char* end = strptime(ts.c_str(), kTimeLayout, &tm);
  // Parsing must stop exactly at the dot before the milliseconds.
  if (end == nullptr || *end != '.') return false;
  int ms = 0;
  for (int i = 20; i < 23; ++i) {
    if (ts[i] < '0' || ts[i] > '9') return false;
    ms = ms * 10 + (ts[i] - '0');
  }
  // timegm() reads the fields as UTC, matching gmtime_r() in BackupName(); mktime() would shift
  // ages by the local offset.
  time_t secs = timegm(&tm);
  *t = std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms);
  return true;
}

}  // namespace

std::string BackupName(const std::string& filename, std::chrono::system_clock::time_point t) {
  Parts parts = SplitName(filename);
  auto secs = std::chrono::system_clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, kTimeLayout, &tm);
  // The padding to three digits (7 becomes "007") keeps the stamp at the 23 characters
  // BackupTime() insists on.
  return (std::filesystem::path(parts.dir) /
          base::Sprintf("%s%s.%03d%s", parts.prefix, buf, static_cast<int>(ms), parts.ext))
      .string();
}

// Copies in 64 KB pieces, so memory use does not grow with the file. On failure the partial dst is
// deleted and src stays; src is removed only after the gzip stream has closed without error.
Error CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ErrnoError("failed to open", src, errno);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return ErrnoError("failed to create", dst, e);
  }
  // On success gz owns the descriptor and gzclose() closes it; on failure out must still be closed
  // by hand.
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(in);
    ::close(out);
    ::unlink(dst.c_str());
    return base::KindErrorf(ErrorKind::kIO, "failed to start gzip stream for %s", dst);
  }
  std::vector<char> buf(64 * 1024);
  Error err;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = ErrnoError("failed to read", src, errno);
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      err = base::KindErrorf(ErrorKind::kIO, "failed to compress %s", src);
      break;
    }
  }
  ::close(in);
  // gzclose() flushes the remaining data and writes the trailer, so a full disk may show up only
  // here. An earlier error is kept over this one.
  if (gzclose(gz) != Z_OK && !err) err = base::KindErrorf(ErrorKind::kIO, "failed to finish %s", dst);
  if (err) {
    ::unlink(dst.c_str());
    return err;
  }
  if (::unlink(src.c_str()) != 0) return ErrnoError("failed to remove", src, errno);
  return {};
}

RotatingFile::RotatingFile(Options opts) : opts_(std::move(opts)) {}

// A destructor: the file is released whatever its close reports.
RotatingFile::~RotatingFile() { (void)Close(); }

// A positive byte limit wins, then a positive megabyte limit, then 100 MB: 10 MB gives 10485760
// bytes.
int64_t RotatingFile::max_size() const {
  if (opts_.max_size_bytes > 0) return opts_.max_size_bytes;
  return (opts_.max_size_mb > 0 ? opts_.max_size_mb : 100) * kMegabyte;
}

// Read by the writing thread for backup names and by the worker for ages, so an injected clock
// must allow both and outlive this object.
std::chrono::system_clock::time_point RotatingFile::Now() const {
  return opts_.clock ? opts_.clock->WallNow() : async::RealClock().WallNow();
}

Error RotatingFile::Write(std::string_view data) {
  std::lock_guard g(mu_);
  const auto len = static_cast<int64_t>(data.size());
  // Rotation could not help here, since even an empty file is too small. Nothing has been opened
  // yet.
  if (len > max_size()) {
    return base::KindErrorf(ErrorKind::kInvalid, "write length %d exceeds maximum file size %d", len, max_size());
  }
  if (fd_ < 0) {
    if (Error err = OpenExistingOrNew(data.size())) return err;
  }
  // A file may become exactly full: with a limit of 10, 5 + 5 stays and 10 + 3 rotates first.
  if (size_ + len > max_size()) {
    if (Error err = RotateLocked()) return err;
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("failed to write", opts_.filename, errno);
    // Counted per partial write, so size_ still matches the file if a later part fails.
    size_ += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Runs with mu_ held and no open descriptor: on the first write, after Close(), or after a failed
// rotation.
Error RotatingFile::OpenExistingOrNew(size_t write_len) {
  // The worker must exist before a rotation sets millPending_, or WaitIdle() would wait for ever.
  StartMill();
  struct stat st {};
  if (::stat(opts_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return ErrnoError("failed to stat", opts_.filename, errno);
  }
  if (st.st_size + static_cast<int64_t>(write_len) > max_size()) return RotateLocked();
  int fd = ::open(opts_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that cannot be opened for appending is moved aside by OpenNew().
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

Error RotatingFile::OpenNew() {
  std::error_code ec;
  auto dir = std::filesystem::path(opts_.filename).parent_path();
  // The result in ec is not checked; a missing directory surfaces as the open() error below.
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  struct stat st {};
  if (::stat(opts_.filename.c_str(), &st) == 0) {
    std::string backup = BackupName(opts_.filename, Now());
    // Two rotations within one millisecond must not overwrite each other's backup.
    for (int i = 1; ::access(backup.c_str(), F_OK) == 0 || ::access((backup + ".gz").c_str(), F_OK) == 0; ++i) {
      backup = BackupName(opts_.filename, Now() + std::chrono::milliseconds(i));
    }
    // If this fails, the log keeps its name and fd_ stays -1, so the next Write() starts again
    // from stat().
    if (::rename(opts_.filename.c_str(), backup.c_str()) != 0) {
      return ErrnoError("can't rename log file", opts_.filename, errno);
    }
  }
  int fd = ::open(opts_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("can't open new logfile", opts_.filename, errno);
  fd_ = fd;
  size_ = 0;
  return {};
}

// The caller holds mu_. Setting fd_ to -1 before OpenNew() means that after a failure the next
// Write() reopens instead of using a closed descriptor.
Error RotatingFile::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (Error err = OpenNew()) return err;
  {
    std::lock_guard g(millMu_);
    // A flag is enough, not a counter: one pass of MillOnce() covers however many rotations came
    // before it.
    millPending_ = true;
  }
  millCv_.notify_all();
  return {};
}

Error RotatingFile::Rotate() {
  std::lock_guard g(mu_);
  StartMill();
  return RotateLocked();
}

// May be called twice, as happens when the destructor follows an explicit call. A later Write()
// reopens the file and starts a new worker.
Error RotatingFile::Close() {
  {
    std::lock_guard g(mu_);
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  WaitIdle();
  if (mill_.joinable()) {
    mill_.request_stop();
    millCv_.notify_all();
    mill_.join();
  }
  return {};
}

void RotatingFile::WaitIdle() {
  std::unique_lock lk(millMu_);
  // Both flags are needed: the worker clears millPending_ before it starts a pass, and millBusy_
  // covers the pass itself.
  idleCv_.wait(lk, [&] { return !millPending_ && !millBusy_; });
}

void RotatingFile::StartMill() {
  if (mill_.joinable()) return;
  mill_ = std::jthread([this](std::stop_token st) { MillLoop(st); });
}

void RotatingFile::MillLoop(std::stop_token st) {
  std::unique_lock lk(millMu_);
  for (;;) {
    // Returns false only when a stop was requested and no pass is pending.
    if (!millCv_.wait(lk, st, [&] { return millPending_; })) return;
    // Cleared before the pass, so a rotation during MillOnce() sets it again and causes another
    // pass.
    millPending_ = false;
    millBusy_ = true;
    // RotateLocked() takes millMu_ while holding mu_, so keeping the lock during disk work would
    // stall writers.
    lk.unlock();
    MillOnce();
    lk.lock();
    millBusy_ = false;
    idleCv_.notify_all();
  }
}

void RotatingFile::MillOnce() {
  if (opts_.max_backups <= 0 && opts_.max_age_days <= 0 && !opts_.compress) return;
  Parts parts = SplitName(opts_.filename);
  const std::string current = std::filesystem::path(opts_.filename).filename().string();
  struct Backup {
    std::string name;
    std::chrono::system_clock::time_point t;
  };
  std::vector<Backup> backups;
  DIR* d = ::opendir(parts.dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == current) continue;
    std::chrono::system_clock::time_point t;
    if (BackupTime(name, parts, &t)) backups.push_back({name, t});
  }
  ::closedir(d);
  // Newest first, so the count limit below drops the oldest. Both forms of one backup have equal
  // times and end up next to each other.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.t > b.t; });

  auto path = [&](const std::string& name) { return (std::filesystem::path(parts.dir) / name).string(); };
  auto is_gz = [](const std::string& n) { return n.size() > 3 && n.compare(n.size() - 3, 3, ".gz") == 0; };
  std::vector<Backup> keep;
  std::vector<std::string> remove;
  if (opts_.max_backups > 0) {
    // A backup and its compressed form count once.
    std::vector<std::string> seen;
    for (const auto& b : backups) {
      std::string base = is_gz(b.name) ? b.name.substr(0, b.name.size() - 3) : b.name;
      if (std::find(seen.begin(), seen.end(), base) == seen.end()) seen.push_back(base);
      if (static_cast<int>(seen.size()) > opts_.max_backups) remove.push_back(b.name);
      else keep.push_back(b);
    }
  } else {
    keep = backups;
  }
  if (opts_.max_age_days > 0) {
    // At 2026-01-01T00:00 with one day allowed the cutoff is 2025-12-31T00:00; a backup exactly
    // that old is kept.
    auto cutoff = Now() - std::chrono::hours(24) * opts_.max_age_days;
    std::vector<Backup> younger;
    for (const auto& b : keep) {
      if (b.t < cutoff) remove.push_back(b.name);
      else younger.push_back(b);
    }
    keep.swap(younger);
  }
  for (const auto& name : remove) ::unlink(path(name).c_str());
  // Comes after removal, so no work is spent compressing files about to be deleted.
  if (opts_.compress) {
    for (const auto& b : keep) {
      if (is_gz(b.name)) continue;
      // A backup that cannot be compressed stays as it is and is tried again at the next rotation.
      (void)CompressFile(path(b.name), path(b.name + ".gz"));
    }
  }
}

}  // namespace tavren::logfile
