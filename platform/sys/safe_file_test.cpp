// The refusals that keep a root process from being steered by links and foreign folders.
#include "platform/sys/safe_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tavren::sys {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty folder of its own and deletes it afterwards.
class SafeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs and neighbouring tests out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / ("tavren-safefile-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Mode 0700 is set outright so that the folder passes the owner check whatever the umask is.
    fs::permissions(dir_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SafeFileTest, WritesAFreshFileWithItsModeAndReadsItBack) {
  const std::string p = (dir_ / "state.json").string();
  ASSERT_FALSE(WriteFileAtomic(p, "{}"));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = ReadFileNoFollow(p);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "{}");
  // The second write meets an existing regular file and must replace it.
  ASSERT_FALSE(WriteFileAtomic(p, "[1]"));
  EXPECT_EQ(*ReadFileNoFollow(p), "[1]");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary file left";
}

TEST_F(SafeFileTest, NeverFollowsALinkInPlaceOfTheFile) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "precious";
  const fs::path link = dir_ / "state.json";
  fs::create_symlink(victim, link);
  // The default options refuse the link, so neither the link nor the file behind it changes.
  Error err = WriteFileAtomic(link.string(), "overwritten");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.kind(), ErrorKind::kPermission);
  auto read = ReadFileNoFollow(link.string());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind(), ErrorKind::kPermission);
  EXPECT_EQ(*ReadFileNoFollow(victim.string()), "precious");

  // With replace_link the rename puts a regular file where the link was; the victim must still
  // hold its old text.
  SafeWriteOptions replace;
  replace.replace_link = true;
  ASSERT_FALSE(WriteFileAtomic(link.string(), "mine", replace));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(*ReadFileNoFollow(victim.string()), "precious");
}

TEST_F(SafeFileTest, RefusesAFolderOthersMayWriteOrAnotherUserOwns) {
  // We still own the folder, so here it is the write bits for group and others that cause the
  // refusal.
  fs::permissions(dir_, fs::perms::all);  // 0777
  Error err = WriteFileAtomic((dir_ / "state.json").string(), "{}");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.kind(), ErrorKind::kPermission);
  fs::permissions(dir_, fs::perms::owner_all);
  // Only root can give the folder away, so other users skip this part. The mode is 0700 again,
  // which leaves the foreign owner as the sole reason to refuse.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir_.c_str(), 12345, 12345), 0);
    EXPECT_TRUE(WriteFileAtomic((dir_ / "state.json").string(), "{}"));
    // Ownership returns to root so that the writes below are not refused because of this folder's
    // owner.
    ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
  }
  // A link in place of the folder is refused as well.
  fs::create_directories(dir_ / "real");
  // The real folder would pass the owner check, so the refusal below comes from the link alone.
  fs::permissions(dir_ / "real", fs::perms::owner_all);
  fs::create_directory_symlink(dir_ / "real", dir_ / "linked");
  EXPECT_TRUE(WriteFileAtomic((dir_ / "linked" / "state.json").string(), "{}"));
  // An error is not enough: nothing may have been written through the link either.
  EXPECT_FALSE(fs::exists(dir_ / "real" / "state.json"));
}

TEST_F(SafeFileTest, MissingFilesAreNotFound) {
  auto r = ReadFileNoFollow((dir_ / "none").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(RemoveFile((dir_ / "none").string()).kind(), ErrorKind::kNotFound);
}

}  // namespace
}  // namespace tavren::sys
