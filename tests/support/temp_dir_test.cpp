/*
 * Checks the directory's whole life on the real file system, then points TMPDIR at a missing path
 * to make the constructor throw.
 */
#include "tests/support/temp_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

namespace tavren::testsupport {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, PrivateUniqueAndRemovedWithItsContents) {
  std::string kept;
  {
    TempDir a("tavren-tempdir-test");
    TempDir b("tavren-tempdir-test");
    kept = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(fs::path(a.path()).parent_path(), fs::temp_directory_path());
    // rfind with start 0 can match only at the beginning, so 0 means the name starts with the
    // prefix.
    EXPECT_EQ(fs::path(a.path()).filename().string().rfind("tavren-tempdir-test.", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(a.Path("sub/file"), a.path() + "/sub/file");
    fs::create_directories(a.Path("sub/deeper"));
    std::ofstream(a.Path("sub/deeper/f")) << "x";
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, FailingToMakeItThrows) {
  const char* old = ::getenv("TMPDIR");
  // Copied because the setenv below may invalidate the pointer getenv returned; old then serves
  // only to tell set from unset.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/nonexistent-tavren-tmp", 1);
  EXPECT_THROW(TempDir t, std::exception);
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace tavren::testsupport
