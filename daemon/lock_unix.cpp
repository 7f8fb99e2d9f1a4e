/*
 * Implements the instance lock with flock on a file that is deleted at release. Acquiring creates
 * the directory, opens and locks the file, confirms that the path still names it, and only then
 * writes the process id. The returned closure takes over the descriptor; every failure after the
 * open closes it first.
 */
#include "daemon/lock_unix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace tavren::daemon {

namespace {

// A lock held elsewhere (EWOULDBLOCK) becomes kExists, which sets it apart from real I/O failures.
Error ErrnoError(int e) {
  std::string text = base::ErrnoText(e);
  ErrorKind kind = e == EWOULDBLOCK ? ErrorKind::kExists : e == EACCES ? ErrorKind::kPermission : ErrorKind::kIO;
  return Error::New(text, kind);
}

Error MkdirAll(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Errorf("mkdir %s: not a directory", dir.string());
  }
  // Parents are created first. The parent of "/" is "/" itself, so the comparison is what ends the
  // recursion at the root.
  if (Error err = MkdirAll(dir.parent_path() == dir ? std::filesystem::path() : dir.parent_path())) return err;
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Errorf("mkdir %s: %w", dir.string(), ErrnoError(errno));
  }
  return {};
}

}  // namespace

std::string instanceLockPath(const std::string& socket_path) {
  return (socket_path.empty() ? std::string("/var/run/tavren.sock") : socket_path) + ".lock";
}

Result<std::function<void()>> acquireInstanceLock(const std::string& path) {
  if (path.empty()) return std::function<void()>([] {});
  if (Error err = MkdirAll(std::filesystem::path(path).parent_path())) {
    return base::Errorf("failed to create lock dir: %w", err);
  }
  int fd = -1;
  // A few rounds are enough: each retry means another daemon released the lock in between.
  for (int attempt = 0;; ++attempt) {
    // Without O_CLOEXEC an executed child would inherit the open file and could keep the lock
    // alive after this process ends. O_TRUNC is left out because opening comes before locking and
    // would wipe the owner's process id.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return base::Errorf("failed to open lock file %s: %w", path, ErrnoError(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::KindErrorf(ErrorKind::kExists, "instance lock already held by another process: %w", ErrnoError(e));
    }
    struct stat held {
    }, named{};
    // Device and inode together identify a file. A failing stat, as when the path is gone, counts
    // as a mismatch too.
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      break;
    }
    // The previous owner deleted the file after we opened it: the lock we hold guards nothing.
    ::close(fd);
    // attempt starts at 0, so the 17th mismatch gives up.
    if (attempt >= 16)
      return base::KindErrorf(ErrorKind::kUnavailable, "failed to open lock file %s: file keeps being replaced", path);
  }
  // Clears what a crashed owner left, which may be longer than the new process id.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errorf("failed to write lock file %s: %w", path, ErrnoError(e));
  }
  std::string pid = base::Sprintf("%d\n", static_cast<int>(::getpid()));
  if (::write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()) || ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errorf("failed to write lock file %s: %w", path, ErrnoError(e));
  }
  // Copies of the returned function share this descriptor, so once one copy has released it and
  // stored -1, the others do nothing.
  auto held_fd = std::make_shared<int>(fd);
  return std::function<void()>([held_fd, path] {
    if (*held_fd < 0) return;
    // Delete only our own file, and only while the lock is still ours.
    struct stat held {
    }, named{};
    if (::fstat(*held_fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      ::unlink(path.c_str());
    }
    ::flock(*held_fd, LOCK_UN);
    ::close(*held_fd);
    *held_fd = -1;
  });
}

}  // namespace tavren::daemon
