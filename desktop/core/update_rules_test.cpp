/*
 * Pins the self-update's stateless rules (download address, hash shape, package name, path
 * cleaning, percent, file hash, enclosing bundle) with fixed inputs and expected results. The text
 * rules run through tables whose failure output names the row's input, while the file rules build
 * real files, folders and symbolic links in a TempDir of their own. Tests share only a constant
 * and the Write helper, so they can run in any order.
 */
#include "desktop/core/update_rules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/base/strings.h"
#include "tests/support/temp_dir.h"

namespace tavren::desktop {
namespace {

const std::string kHash(64, 'a');

// An accepted row expects the input back with only its outer whitespace gone: the upper-case
// "HTTPS" row must keep its spelling, port and query, so a parser that rebuilds the URL in
// normalised form would fail here.
TEST(UpdateRules, DownloadUrlIsHttpsWithAHost) {
  struct Case {
    std::string url;
    std::string error;  // "" = accepted
  } cases[] = {
      // clang-format off
      {"https://dl.example.com/Tavren-2.0.dmg", ""},
      {"  HTTPS://dl.example.com:8443/a/b.dmg?x=1  ", ""},
      {"https://127.0.0.1:9/x", ""},
      {"", "下载地址为空"},
      {" \t ", "下载地址为空"},
      // Package and hash come from one document: over plain http both can be swapped on the path.
      {"http://dl.example.com/Tavren.dmg", "非法的更新包下载地址"},
      {"ftp://dl.example.com/Tavren.dmg", "非法的更新包下载地址"},
      {"file:///tmp/Tavren.dmg", "非法的更新包下载地址"},
      {"https:///Tavren.dmg", "非法的更新包下载地址"},
      {"https:Tavren.dmg", "非法的更新包下载地址"},
      {"dl.example.com/Tavren.dmg", "非法的更新包下载地址"},
      {"https://user:pw@dl.example.com/Tavren.dmg", "非法的更新包下载地址"},
      {"https://dl.exa mple.com/x", "非法的更新包下载地址"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = CheckUpdateUrl(c.url);
    if (c.error.empty()) {
      // ASSERT leaves the whole test at the first wrong row, which keeps the next line from
      // dereferencing a failed result.
      ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().message();
      EXPECT_EQ(*r, base::TrimSpace(c.url));
    } else {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error().message(), c.error) << c.url;
    }
  }
}

TEST(UpdateRules, Sha256IsSixtyFourHexCharacters) {
  EXPECT_TRUE(IsSha256Hex(kHash));
  // 32 + 32 = 64 characters, mixing upper-case letters with digits.
  EXPECT_TRUE(IsSha256Hex(std::string(32, 'A') + std::string(32, '9')));
  EXPECT_FALSE(IsSha256Hex(std::string(63, 'a')));
  EXPECT_FALSE(IsSha256Hex(std::string(65, 'a')));
  // Here and in the next check the length is right (63 + 1 = 64), so only the last character can
  // cause the refusal.
  EXPECT_FALSE(IsSha256Hex(std::string(63, 'a') + "g"));
  EXPECT_FALSE(IsSha256Hex(std::string(63, 'a') + " "));
  EXPECT_FALSE(IsSha256Hex(""));
}

// The name is judged after the query and fragment are cut and the percent escapes decoded.
// "%2E%2E" becomes ".." and falls back; a check made before decoding would let it through.
TEST(UpdateRules, PackageNameFromTheUrlsLastSegment) {
  struct Case {
    std::string url, name;
  } cases[] = {
      // clang-format off
      {"https://h/dl/Tavren-2.0.dmg", "Tavren-2.0.dmg"},
      {"https://h/dl/Tavren-2.0.dmg?sig=1#frag", "Tavren-2.0.dmg"},
      {"https://h/dl/latest/", "latest"},
      {"https://h/dl/latest///", "latest"},
      {"https://h", "tavren-update"},
      {"https://h/", "tavren-update"},
      {"https://h/dl/..", "tavren-update"},
      {"https://h/dl/.", "tavren-update"},
      {"https://h/dl/a%2Fb.dmg", "tavren-update"},   // decodes to a name holding "/"
      {"https://h/dl/a%5Cb.dmg", "tavren-update"},   // and "\"
      {"https://h/dl/%2E%2E", "tavren-update"},
      {"https://h/T%20v.dmg", "T v.dmg"},
      {"::not a url::", "tavren-update"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(UpdatePackageName(c.url), c.name) << c.url;
}

// Leftover ".." depends on the start of the path: in "a/../.." the first one cancels "a" and the
// second stays, giving "..", while "/../../a" drops both because nothing lies above the root.
TEST(UpdateRules, CleanPathResolvesLexically) {
  struct Case {
    std::string in, out;
  } cases[] = {
      // clang-format off
      {"/tmp//tavren-updates/./a.dmg", "/tmp/tavren-updates/a.dmg"},
      {"/tmp/x/../tavren-updates/a.dmg", "/tmp/tavren-updates/a.dmg"},
      {"/../../a", "/a"},
      {"/", "/"},
      {"", "."},
      {"a/../..", ".."},
      {"/tmp/tavren-updates/", "/tmp/tavren-updates"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(UpdateRules, DownloadFolderUnderTmpdir) {
  EXPECT_EQ(resolveUpdateDownloadDir(""), "/tmp/tavren-updates");
  EXPECT_EQ(resolveUpdateDownloadDir("/var/folders/x"), "/var/folders/x/tavren-updates");
}

TEST(UpdateRules, PercentIsBoundedAndZeroWithoutALength) {
  // A total of 0 has to be answered before the division.
  EXPECT_EQ(UpdatePercent(5000, 0), 0);
  // Integer division truncates: 1*100/3 = 33.
  EXPECT_EQ(UpdatePercent(1, 3), 33);
  EXPECT_EQ(UpdatePercent(3, 3), 100);
  // 9*100/3 = 300, capped to 100.
  EXPECT_EQ(UpdatePercent(9, 3), 100);  // a server sending more than it announced
}

using testsupport::TempDir;

// The stream is a temporary, so the file is flushed and closed before the path is returned. It
// creates no folders; callers make them first.
std::string Write(const TempDir& t, const std::string& rel, const std::string& data) {
  std::ofstream(t.Path(rel), std::ios::binary) << data;
  return t.Path(rel);
}

TEST(UpdateRules, FileHashOnlyOfRegularFiles) {
  TempDir t("tavren-rules");
  const std::string f = Write(t, "pkg.dmg", "abc");
  auto sum = computeRegularFileSHA256(f);
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(*sum, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The link points at the file that was hashed successfully just above, so the refusal can only
  // come from the link itself.
  ASSERT_EQ(::symlink(f.c_str(), t.Path("link.dmg").c_str()), 0);
  auto viaLink = computeRegularFileSHA256(t.Path("link.dmg"));
  ASSERT_FALSE(viaLink.ok());
  EXPECT_EQ(viaLink.error().message(), "非普通文件: " + t.Path("link.dmg"));
  ::mkdir(t.Path("dir.dmg").c_str(), 0700);
  EXPECT_FALSE(computeRegularFileSHA256(t.Path("dir.dmg")).ok());
  EXPECT_FALSE(computeRegularFileSHA256(t.Path("missing")).ok());
}

TEST(UpdateRules, BundleOfTheRunningExecutable) {
  TempDir t("tavren-rules");
  ::mkdir(t.Path("Tavren.app").c_str(), 0755);
  ::mkdir(t.Path("Tavren.app/Contents").c_str(), 0755);
  ::mkdir(t.Path("Tavren.app/Contents/MacOS").c_str(), 0755);
  // Empty content is enough, since only paths matter here, but the file must exist for the link
  // below to resolve to it.
  Write(t, "Tavren.app/Contents/MacOS/Tavren", "");
  ::mkdir(t.Path("bin").c_str(), 0755);
  ASSERT_EQ(::symlink(t.Path("Tavren.app/Contents/MacOS/Tavren").c_str(), t.Path("bin/tavren").c_str()), 0);
  EXPECT_EQ(currentMacAppBundlePath(t.Path("Tavren.app/Contents/MacOS/Tavren"), "/"), t.Path("Tavren.app"));
  // The path as given has no ".app" folder above the link, so the bundle is found only if links
  // are resolved before the upward search.
  EXPECT_EQ(currentMacAppBundlePath(t.Path("bin/tavren"), "/"), t.Path("Tavren.app"));  // the link resolved
  EXPECT_EQ(currentMacAppBundlePath("./Tavren.app/Contents/MacOS/Tavren", t.Path("")), t.Path("Tavren.app"));
  // The suffix matches regardless of case, yet the folder comes back in its original spelling.
  EXPECT_EQ(currentMacAppBundlePath(t.Path("OTHER.APP/x"), "/"), t.Path("OTHER.APP"));  // missing: cleaned as given
  EXPECT_EQ(currentMacAppBundlePath("/usr/bin/Tavren", "/"), "");
  EXPECT_EQ(currentMacAppBundlePath("", "/"), "");
}

}  // namespace
}  // namespace tavren::desktop
