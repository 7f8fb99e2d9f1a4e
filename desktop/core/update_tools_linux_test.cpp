// The Linux meaning of the update tools: detached Ed25519 bundle signatures, codesign's answers with
// and without a release key (the same-signer rule), and a squashfs image unpacked by "hdiutil attach".
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/core/bundle_signature.h"
#include "desktop/core/update_tools_linux.h"
#include "desktop/core/updater.h"
#include "desktop/core/update_test_util.h"
#include "platform/base/strings.h"
#include "platform/sys/process.h"
#include "platform/sys/recording_runner.h"
#include "tests/support/temp_dir.h"

namespace tavren::desktop {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::Sha256Hex;
using testutil::WriteFile;

void MakeToolsBundle(const std::string& app, const std::string& version) {
  WriteFile(app + "/Contents/Info.plist", "<plist>" + version + "</plist>\n");
  WriteFile(app + "/Contents/MacOS/Tavren", "#!/bin/sh\necho " + version + "\n", 0755);
  WriteFile(app + "/Contents/Resources/bin/tavren-client", "daemon " + version, 0755);
  fs::create_symlink("../MacOS/Tavren", app + "/Contents/Resources/Tavren");
}

class UpdateToolsLinuxTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_{"tavren-tools"};
  const std::string tmp_ = dir_.path();
  Ed25519KeyPair a_ = NewEd25519KeyPair(), b_ = NewEd25519KeyPair();
};

TEST_F(UpdateToolsLinuxTest, SignatureCoversFileListContentsModesAndLinks) {
  struct Case {
    std::string name;
    std::function<void(const std::string& app)> change;
  } cases[] = {
      // clang-format off
      {"contents", [](const std::string& a) { WriteFile(a + "/Contents/Info.plist", "<plist>C</plist>\n"); }},
      {"added file", [](const std::string& a) { WriteFile(a + "/Contents/MacOS/extra", ""); }},
      {"removed file", [](const std::string& a) { fs::remove(a + "/Contents/Resources/bin/tavren-client"); }},
      {"mode", [](const std::string& a) { ::chmod((a + "/Contents/Info.plist").c_str(), 0666); }},
      {"link target", [](const std::string& a) {
         fs::remove(a + "/Contents/Resources/Tavren");
         fs::create_symlink("/bin/sh", a + "/Contents/Resources/Tavren");
       }},
      {"file made a link", [](const std::string& a) {
         fs::remove(a + "/Contents/Info.plist");
         fs::create_symlink("/etc/hostname", a + "/Contents/Info.plist");
       }},
      {"renamed", [](const std::string& a) { fs::rename(a + "/Contents/MacOS", a + "/Contents/MacOS2"); }},
  };
  // clang-format on
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string app = tmp_ + "/" + std::to_string(n++) + "/Tavren.app";
    MakeToolsBundle(app, "B");
    ASSERT_EQ(SignBundle(app, a_.secret_hex), Error());
    auto signer = VerifyBundleSignature(app, a_.public_hex);
    ASSERT_TRUE(signer.ok()) << signer.error().message();
    EXPECT_EQ(*signer, a_.public_hex);
    c.change(app);
    EXPECT_FALSE(VerifyBundleSignature(app).ok());
  }
  const std::string app = tmp_ + "/s/Tavren.app";
  MakeToolsBundle(app, "B");
  EXPECT_THAT(VerifyBundleSignature(app).error().message(), ::testing::HasSubstr("not signed at all"));
  ASSERT_EQ(SignBundle(app, b_.secret_hex), Error());
  EXPECT_TRUE(VerifyBundleSignature(app).ok());
  EXPECT_THAT(VerifyBundleSignature(app, a_.public_hex).error().message(),
              ::testing::HasSubstr("failed to satisfy code requirement"));
  // The signature file itself is parsed strictly.
  WriteFile(app + "/" + kBundleSignatureFile, "key " + b_.public_hex + "\nsig zz\n");
  EXPECT_FALSE(VerifyBundleSignature(app).ok());
}

// verifyMacAppBundle through the Linux layer: the running application is "signed" exactly when the
// build carries a release key, and then only bundles of that key pass.
TEST_F(UpdateToolsLinuxTest, SameSignerRuleThroughTheLinuxLayer) {
  const std::string current = tmp_ + "/Apps/Tavren.app";
  MakeToolsBundle(current, "A");
  const std::string byA = tmp_ + "/a/Tavren.app", byB = tmp_ + "/b/Tavren.app", plain = tmp_ + "/u/Tavren.app";
  for (const auto& p : {byA, byB, plain}) MakeToolsBundle(p, "B");
  ASSERT_EQ(SignBundle(byA, a_.secret_hex), Error());
  ASSERT_EQ(SignBundle(byB, b_.secret_hex), Error());
  struct Case {
    std::string releaseKey;
    std::string bundle;
    bool ok, verified;
  } cases[] = {
      // clang-format off
      {a_.public_hex, byA, true, true},
      {a_.public_hex, byB, false, false},
      {a_.public_hex, plain, false, false},
      {"", plain, true, false},  // an unsigned build: the SHA-256 is the check
      {"", byB, true, true},     // a signed bundle must at least carry a valid signature
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle + " key=" + c.releaseKey);
    UpdateToolOptions to;
    to.release_key_hex = c.releaseKey;
    UpdaterOptions o;
    o.runner = NewUpdateToolRunner(std::make_shared<sys::RecordingRunner>(), to);
    o.starter = [](const std::vector<std::string>&) { return Error(); };
    o.tmpdir = tmp_;
    Updater u(o);
    auto r = u.verifyMacAppBundle(c.bundle, current);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    if (r.ok()) {
      EXPECT_EQ(*r, c.verified);
    } else {
      EXPECT_TRUE(base::HasPrefix(r.error().message(), "更新包数字签名校验未通过: ")) << r.error().message();
    }
  }
}

// The installer's check of a staged copy ("Tavren --verify-bundle STAGE"): the signer must be the
// release key built into the installed program; an unsigned build takes any valid signature.
TEST_F(UpdateToolsLinuxTest, VerifyBundleCommand) {
  const std::string byA = tmp_ + "/a/Tavren.app", byB = tmp_ + "/b/Tavren.app", changed = tmp_ + "/c/Tavren.app";
  for (const auto& p : {byA, byB, changed}) MakeToolsBundle(p, "B");
  ASSERT_EQ(SignBundle(byA, a_.secret_hex), Error());
  ASSERT_EQ(SignBundle(byB, b_.secret_hex), Error());
  ASSERT_EQ(SignBundle(changed, a_.secret_hex), Error());
  WriteFile(changed + "/Contents/MacOS/Tavren", "#!/bin/sh\necho changed\n", 0755);
  struct Case {
    std::vector<std::string> args;
    std::string key;
    std::optional<int> status;
  } cases[] = {
      // clang-format off
      {{"--verify-bundle", byA}, a_.public_hex, 0},
      {{"--verify-bundle", byB}, a_.public_hex, 1},
      {{"--verify-bundle", changed}, a_.public_hex, 1},
      {{"--verify-bundle", tmp_ + "/none"}, a_.public_hex, 1},
      {{"--verify-bundle", byB}, "", 0},
      {{"--verify-bundle", changed}, "", 1},
      {{"--verify-bundle"}, a_.public_hex, 1},
      {{"--verify-bundle", byA, "extra"}, a_.public_hex, 1},
      {{}, a_.public_hex, std::nullopt},
      {{"--minimized", "--verify-bundle", byA}, a_.public_hex, std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " ") + " key=" + c.key);
    EXPECT_EQ(RunVerifyBundleCommand(c.args, c.key), c.status);
  }
}

TEST_F(UpdateToolsLinuxTest, AttachUnpacksASquashfsImageAndLinesOfOthersPassThrough) {
  MakeToolsBundle(tmp_ + "/src/Tavren.app", "B");
  const std::string image = tmp_ + "/Tavren-B.dmg";
  auto made = sys::NewProcessRunner()->Run(
      {"mksquashfs", tmp_ + "/src", image, "-quiet", "-no-progress", "-noappend", "-all-root", "-processors", "1"});
  ASSERT_EQ(made.exit_code, 0) << made.combined;
  auto fallback = std::make_shared<sys::RecordingRunner>();
  UpdateToolOptions to;
  to.as_root = false;
  auto real = NewUpdateToolRunner(sys::NewProcessRunner(), to);
  const std::string mp = tmp_ + "/tavren-dmg-mount-x";
  fs::create_directory(mp);
  auto out = real->Run({kHdiutilPath, "attach", "-nobrowse", "-readonly", "-mountpoint", mp, image});
  ASSERT_EQ(out.exit_code, 0) << out.combined;
  EXPECT_TRUE(fs::is_regular_file(mp + "/Tavren.app/Contents/Info.plist"));
  EXPECT_TRUE(fs::is_symlink(mp + "/Tavren.app/Contents/Resources/Tavren"));
  EXPECT_EQ(real->Run({kHdiutilPath, "detach", mp, "-force"}).exit_code, 0);  // nothing is mounted

  // As root the image is loop-mounted read-only; other lines go to the fallback unchanged.
  to.as_root = true;
  auto rec = NewUpdateToolRunner(fallback, to);
  (void)rec->Run({kHdiutilPath, "attach", "-nobrowse", "-readonly", "-mountpoint", mp, image});
  (void)rec->Run({"/usr/bin/true", "x"});
  EXPECT_THAT(fallback->Lines(), ::testing::ElementsAre("mount -t squashfs -o ro,loop,nodev,nosuid " + image + " " + mp,
                                                        "/usr/bin/true x"));
  // "open" of a package becomes xdg-open.
  std::vector<std::string> started;
  auto starter = NewUpdateStarter([&](const std::vector<std::string>& argv) {
    started = argv;
    return Error();
  });
  EXPECT_EQ(starter({kOpenPath, image}), Error());
  EXPECT_THAT(started, ::testing::ElementsAre("/usr/bin/xdg-open", image));
}

// An image with an entry named "../escaped" inside its bundle: unpacking it fails as a whole, so the
// update is refused before anything is checked or copied, and nothing appears outside the mount point
// (the name would land beside the bundle's folder, or with the copy beside the installed bundle).
TEST_F(UpdateToolsLinuxTest, AnImageWithAnEscapingNameIsRefusedAndWritesNothing) {
  MakeToolsBundle(tmp_ + "/src/Tavren.app", "B");
  WriteFile(tmp_ + "/src/Tavren.app/" + testutil::kEscapePlaceholder, "outside\n");
  const std::string pkg = tmp_ + "/tavren-updates/Tavren-B.dmg";
  fs::create_directories(tmp_ + "/tavren-updates");
  ASSERT_TRUE(testutil::MakeEscapingImage(tmp_ + "/src", pkg));
  fs::remove_all(tmp_ + "/src");
  MakeToolsBundle(tmp_ + "/Apps/Tavren.app", "A");

  UpdateToolOptions to;
  to.as_root = false;  // unpacked by unsquashfs, as for every desktop user
  to.release_key_hex = "";
  UpdaterOptions o;
  o.runner = NewUpdateToolRunner(sys::NewProcessRunner(), to);
  std::vector<std::vector<std::string>> started;
  o.starter = [&](const std::vector<std::string>& argv) {
    started.push_back(argv);
    return Error();
  };
  o.tmpdir = tmp_;
  o.self_executable = tmp_ + "/Apps/Tavren.app/Contents/MacOS/Tavren";
  Updater u(o);
  const Error err = u.installMacDMGUpdate(pkg);
  EXPECT_TRUE(base::HasPrefix(err.message(), "挂载安装包失败: exit status 1")) << err.message();
  EXPECT_TRUE(started.empty());  // no installer script
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(tmp_)) {
    left.push_back(e.path().lexically_relative(tmp_).string());
  }
  std::sort(left.begin(), left.end());
  const std::string a = "Apps/Tavren.app";
  EXPECT_THAT(left, ::testing::ElementsAre("Apps", a, a + "/Contents", a + "/Contents/Info.plist",
                                           a + "/Contents/MacOS", a + "/Contents/MacOS/Tavren",
                                           a + "/Contents/Resources", a + "/Contents/Resources/Tavren",
                                           a + "/Contents/Resources/bin", a + "/Contents/Resources/bin/tavren-client",
                                           "tavren-updates", "tavren-updates/Tavren-B.dmg"));
}

}  // namespace
}  // namespace tavren::desktop
