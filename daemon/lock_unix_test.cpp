/*
 * Runs the instance lock against real files in temporary directories: a second holder, release, a
 * leftover file, a replaced file and unusable paths. Both contenders live in one process, so no
 * child process is needed. The lock is given up by calling the returned function before the
 * directory is removed.
 */
#include "daemon/lock_unix.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace tavren::daemon;

namespace {

// The process id keeps parallel runs apart, and remove_all clears leftovers from an earlier
// process with the same id. The directory itself is not created; tests that need it do so
// themselves.
fs::path TempDir(const char* name) {
  auto d = fs::temp_directory_path() / (std::string("lock_test_") + name + "_" + std::to_string(::getpid()));
  fs::remove_all(d);
  return d;
}

// A file that cannot be opened reads as an empty string.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(InstanceLockTest, PathFromSocket) {
  EXPECT_EQ(instanceLockPath(""), "/var/run/tavren.sock.lock");
  EXPECT_EQ(instanceLockPath("/tmp/a.sock"), "/tmp/a.sock.lock");
}

TEST(InstanceLockTest, SecondHolderIsRefusedAndReleaseDeletesTheFile) {
  auto dir = TempDir("twice");
  auto path = (dir / "sub" / "tavren.sock.lock").string();  // the directory is created
  auto first = acquireInstanceLock(path);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(Read(path), std::to_string(::getpid()) + "\n");

  // flock locks belong to the open file, so a second acquisition in this process conflicts too.
  auto second = acquireInstanceLock(path);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "instance lock already held by another process: resource temporarily unavailable");
  EXPECT_EQ(Read(path), std::to_string(::getpid()) + "\n");  // the loser leaves the content alone

  (*first)();
  EXPECT_FALSE(fs::exists(path));
  (*first)();  // a second release does nothing

  // Succeeds only if the release really gave up the lock; the file is created anew.
  auto third = acquireInstanceLock(path);
  ASSERT_TRUE(third.ok());
  (*third)();
  fs::remove_all(dir);
}

TEST(InstanceLockTest, StaleFileFromACrashIsTakenOver) {
  auto dir = TempDir("stale");
  fs::create_directories(dir);
  auto path = (dir / "x.lock").string();
  // The temporary stream closes at the end of the statement, so the content is on file before the
  // lock is tried. Nobody holds a flock on it, and without truncation the tail of the longer text
  // would survive.
  std::ofstream(path) << "999999\nold content that is longer\n";
  auto lock = acquireInstanceLock(path);
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(Read(path), std::to_string(::getpid()) + "\n");
  (*lock)();
  fs::remove_all(dir);
}

TEST(InstanceLockTest, ReleaseKeepsAFileThatIsNoLongerOurs) {
  auto dir = TempDir("replaced");
  fs::create_directories(dir);
  auto path = (dir / "x.lock").string();
  auto lock = acquireInstanceLock(path);
  ASSERT_TRUE(lock.ok());
  // Someone replaced the file (an operator, another daemon after ours was forcibly unlinked).
  fs::remove(path);
  // The held descriptor keeps the old inode in use, so the new file must get a different one.
  // Release sees the mismatch and skips the unlink.
  std::ofstream(path) << "other\n";
  (*lock)();
  EXPECT_EQ(Read(path), "other\n");
  fs::remove_all(dir);
}

TEST(InstanceLockTest, EmptyPathIsANoOp) {
  // Even without a lock the result holds a callable function, so callers can release
  // unconditionally.
  auto lock = acquireInstanceLock("");
  ASSERT_TRUE(lock.ok());
  (*lock)();
}

TEST(InstanceLockTest, UncreatableDirectory) {
  auto dir = TempDir("file");
  fs::create_directories(dir);
  // A regular file stands where the lock's parent directory should be, so MkdirAll stops at its
  // directory check.
  std::ofstream(dir / "plain") << "x";
  auto lock = acquireInstanceLock((dir / "plain" / "x.lock").string());
  ASSERT_FALSE(lock.ok());
  EXPECT_THAT(lock.error().message(), ::testing::StartsWith("failed to create lock dir: "));
  fs::remove_all(dir);
}

}  // namespace
