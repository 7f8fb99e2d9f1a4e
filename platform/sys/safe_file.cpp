/*
 * Reads, replaces and removes small files through descriptors, so that the checks apply to the
 * very object that is then used. An atomic write opens the folder, checks it and the target, fills
 * a temporary file beside the target and renames it over the name; only a busy target may fall
 * back to rewriting in place. Failed system calls become errors through SysError, which sorts
 * errno values into the kinds callers test for.
 */
#include "platform/sys/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "platform/base/format.h"
#include "platform/base/random.h"

namespace tavren::sys {

namespace {

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// ELOOP is what open reports when O_NOFOLLOW meets a link at a file's name, so a refused link
// comes out as kPermission, like a denied access.
ErrorKind KindOf(int e) {
  switch (e) {
    case ENOENT: return ErrorKind::kNotFound;
    case ELOOP:
    case EACCES:
    case EPERM: return ErrorKind::kPermission;
    case EEXIST: return ErrorKind::kExists;
    default: return ErrorKind::kIO;
  }
}

Error SysError(const std::string& what, const std::string& path, int e) {
  return base::KindErrorf(KindOf(e), "%s %s: %s", what, path, std::strerror(e));
}

// "/etc/hosts" gives "/etc" and "hosts", "/hosts" gives "/" and "hosts", and a bare "hosts" gives
// "." as its folder. A trailing slash leaves the name empty, which WriteFileAtomic rejects.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// write may take only part of the data, so off moves on by what was accepted and the loop sends
// the rest. An interrupted call is repeated from the same offset.
Error WriteAll(int fd, const std::string& content, const std::string& path) {
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

std::string TempName(const std::string& base) {
  return base::Sprintf(".%s.tmp%x", base, static_cast<unsigned long long>(base::ThreadRandom()() & 0xffffffffull));
}

Error RewriteInPlace(int dirfd, const std::string& name, const std::string& path, const std::string& content) {
  // Without O_CREAT a missing file stays an error instead of being created.
  Fd f(::openat(dirfd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f.fd < 0) return SysError("open", path, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::KindErrorf(ErrorKind::kPermission, "%s is not a regular file", path);
  // The old content goes only after the type check. From here on a failure leaves the file empty
  // or partly written.
  if (::ftruncate(f.fd, 0) != 0) return SysError("truncate", path, errno);
  if (Error err = WriteAll(f.fd, content, path)) return err;
  if (::fsync(f.fd) != 0) return SysError("sync", path, errno);
  return {};
}

}  // namespace

Result<std::string> ReadFileNoFollow(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the check on the open
  // descriptor then refuses it.
  Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (f.fd < 0) return SysError("open", path, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::KindErrorf(ErrorKind::kPermission, "%s is not a regular file", path);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The limit is tested on the bytes actually read, so a file that grows meanwhile is caught
    // too. Exactly max_bytes is still accepted.
    if (out.size() > max_bytes)
      return base::KindErrorf(ErrorKind::kInvalid, "%s is larger than %d bytes", path, max_bytes);
  }
  return out;
}

Error WriteFileAtomic(const std::string& path, const std::string& content, const SafeWriteOptions& opts) {
  auto [dir, name] = SplitPath(path);
  if (name.empty() || name == "." || name == "..")
    return base::KindErrorf(ErrorKind::kInvalid, "bad file name %q", path);
  // The later calls work relative to this descriptor, so they stay in the folder that was checked
  // even if its path is renamed or swapped.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.fd < 0) return SysError("open folder", dir, errno);
  if (opts.check_folder_owner) {
    struct stat st {};
    if (::fstat(d.fd, &st) != 0) return SysError("stat", dir, errno);
    const uid_t me = ::geteuid();
    // A folder owned by root with mode 0755 passes; with 0775 it fails on the group's write bit.
    if ((st.st_uid != me && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
      return base::KindErrorf(ErrorKind::kPermission, "folder %s is not owned by us or is writable by others", dir);
    }
  }
  struct stat target {};
  // A failed lookup, as for a file that does not exist yet, is no obstacle: the write simply goes
  // on.
  if (::fstatat(d.fd, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(target.st_mode) &&
      !(opts.replace_link && S_ISLNK(target.st_mode))) {
    return base::KindErrorf(ErrorKind::kPermission, "%s is not a regular file", path);
  }

  const std::string tmp = TempName(name);
  // O_EXCL makes the call fail if the temporary name already exists, so nothing found there is
  // ever written to.
  Fd f(::openat(d.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, opts.mode));
  if (f.fd < 0) return SysError("create", dir + "/" + tmp, errno);
  auto discard = [&] { ::unlinkat(d.fd, tmp.c_str(), 0); };
  Error err = WriteAll(f.fd, content, path);
  // The mode given at creation is reduced by the umask; this sets it exactly.
  if (!err && ::fchmod(f.fd, opts.mode) != 0) err = SysError("chmod", path, errno);
  // The data is synced before the rename, so that the name does not come to point at content that
  // has not reached the disk.
  if (!err && ::fsync(f.fd) != 0) err = SysError("sync", path, errno);
  if (err) {
    discard();
    return err;
  }
  if (::renameat(d.fd, tmp.c_str(), d.fd, name.c_str()) != 0) {
    // errno is saved first because the unlink in discard may change it.
    int e = errno;
    discard();
    if (e == EBUSY && opts.in_place_when_busy) return RewriteInPlace(d.fd, name, path, content);
    return SysError("rename onto", path, e);
  }
  return {};
}

Error RewriteFileInPlace(const std::string& path, const std::string& content) {
  auto [dir, name] = SplitPath(path);
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) return SysError("open folder", dir, errno);
  return RewriteInPlace(d.fd, name, path, content);
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return SysError("remove", path, errno);
  return {};
}

Error MakeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  std::string sofar;
  size_t pos = 0;
  // Each round creates one prefix: "/run/a" gives an empty one, which is skipped, then "/run" and
  // "/run/a".
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    sofar = path.substr(0, next);
    pos = next + 1;
    if (sofar.empty()) continue;
    if (::mkdir(sofar.c_str(), mode) != 0 && errno != EEXIST) return SysError("mkdir", sofar, errno);
  }
  // EEXIST above may also come from a plain file, so the final path is checked to be a folder.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return base::KindErrorf(ErrorKind::kExists, "%s is not a folder", path);
  return {};
}

}  // namespace tavren::sys
