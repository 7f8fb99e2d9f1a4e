// The self-update end to end in a temporary install folder: the application of version A (the probe,
// copied into Apps/Tavren.app) updates itself to version B from a local HTTPS server. Run by root, the
// image is loop-mounted, its bundle's signature checked against the release key, the installer
// replaces the bundle once A has ended and starts B; a tampered image is refused and A stays. Run by a
// desktop user with the bundle owned by root, the image is unpacked into the user's folder and the
// installer's copy runs as administrator (a pkexec stand-in in a mount namespace of the test's own).
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/core/bundle_signature.h"
#include "desktop/core/daemon_starter.h"
#include "desktop/core/update_test_util.h"
#include "platform/base/encoding.h"
#include "platform/base/strings.h"
#include "platform/sys/command_runner.h"
#include "platform/sys/process.h"
#include "platform/sys/recording_runner.h"
#include "tests/support/raw_https_server.h"
#include "tests/support/temp_dir.h"

namespace tavren::desktop {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::Sha256Hex;
using testutil::WriteFile;
using testsupport::RawHead;
using testsupport::RawHttpsServer;

bool Mounted(const std::string& needle) { return ReadFile("/proc/self/mounts").find(needle) != std::string::npos; }

constexpr int kDesktopUser = 65534;  // the application of an unprivileged desktop user runs as nobody

// Entries below dir whose name is "escaped" (what an image's "../escaped" would have written).
std::vector<std::string> Escaped(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == "escaped") out.push_back(it->path().string());
  }
  return out;
}

class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (loop mount)";
    app_ = tmp_ + "/Apps/Tavren.app";
    marker_ = tmp_ + "/started-version";
    // Version A: the probe, running from the installed bundle.
    WriteFile(app_ + "/Contents/Info.plist", "<plist><string>A</string></plist>\n");
    fs::create_directories(app_ + "/Contents/MacOS");
    fs::copy_file(TAVREN_UPDATE_PROBE, app_ + "/Contents/MacOS/Tavren");
    ::chmod((app_ + "/Contents/MacOS/Tavren").c_str(), 0755);
  }
  void TearDown() override {
    // Nothing of ours may stay mounted, even after a failure; the folder goes after this.
    for (const auto& e : fs::directory_iterator(tmp_)) {
      if (Mounted(e.path().string())) (void)sys::NewProcessRunner()->Run({"umount", "-l", e.path().string()});
    }
  }

  // A squashfs image holding Tavren.app of `version`, signed with key; `tamper` changes it afterwards.
  std::string Image(const std::string& name, const std::string& version, const std::string& secret,
                    bool tamper = false) {
    const std::string src = tmp_ + "/build-" + name;
    const std::string app = src + "/Tavren.app";
    WriteFile(app + "/Contents/Info.plist", "<plist><string>" + version + "</string></plist>\n");
    WriteFile(app + "/Contents/MacOS/Tavren", "#!/bin/sh\necho " + version + " > '" + marker_ + "'\n", 0755);
    WriteFile(app + "/Contents/MacOS/tavren-client", "#!/bin/sh\n", 0755);  // the daemon shipped with it
    EXPECT_EQ(SignBundle(app, secret), Error());
    if (tamper) WriteFile(app + "/Contents/MacOS/Tavren", "#!/bin/sh\necho EVIL > '" + marker_ + "'\n", 0755);
    const std::string image = tmp_ + "/" + name;
    auto out = sys::NewProcessRunner()->Run(
        {"mksquashfs", src, image, "-quiet", "-no-progress", "-noappend", "-all-root", "-processors", "1"});
    EXPECT_EQ(out.exit_code, 0) << out.combined;
    return ReadFile(image);
  }

  // Runs version A's update from url; its exit status and output.
  sys::CommandOutput RunA(const std::string& url, const std::string& sha, const std::string& key) {
    return sys::NewProcessRunner()->Run(
        sys::Command{{"env", "TMPDIR=" + tmp_, app_ + "/Contents/MacOS/Tavren", url, sha, tmp_ + "/ca.pem", key},
                     {},
                     std::chrono::seconds(60)});
  }

  // Runs version A's update as the desktop user with its folders in userTmp_, in a mount namespace
  // where "pkexec" is the stand-in (set-user-ID root on a tmpfs of the namespace, laid over /usr/sbin);
  // onQuit is the probe's TAVREN_PROBE_ON_QUIT.
  sys::CommandOutput RunAsUser(const std::string& url, const std::string& sha, const std::string& key,
                               const std::string& onQuit = "") {
    const std::string extra = tmp_ + "/sbin-extra";
    fs::create_directories(extra);
    const char* setup =
        "set -e; mount -t tmpfs -o mode=0755 tavren-test \"$1\"; cp \"$2\" \"$1/pkexec\"; chmod 4755 \"$1/pkexec\"; "
        "mount -t overlay overlay -o lowerdir=\"$1\":/usr/sbin /usr/sbin; shift 2; exec \"$@\"";
    std::vector<std::string> argv = {"unshare",
                                     "--mount",
                                     "--propagation",
                                     "private",
                                     "/bin/sh",
                                     "-c",
                                     setup,
                                     "sh",
                                     extra,
                                     TAVREN_FAKE_PKEXEC,
                                     "setpriv",
                                     "--reuid=" + std::to_string(kDesktopUser),
                                     "--regid=" + std::to_string(kDesktopUser),
                                     "--clear-groups",
                                     "env",
                                     "TMPDIR=" + userTmp_};
    if (!onQuit.empty()) argv.push_back("TAVREN_PROBE_ON_QUIT=" + onQuit);
    argv.insert(argv.end(), {app_ + "/Contents/MacOS/Tavren", url, sha, tmp_ + "/ca.pem", key});
    return sys::NewProcessRunner()->Run(sys::Command{argv, {}, std::chrono::seconds(60)});
  }

  // The installer outlives the application: waits until it has cleaned up after itself in dir.
  bool InstallerDone(const std::string& dir) {
    for (int i = 0; i < 1500; ++i) {
      if (Leftovers(dir).empty()) return true;
      ::usleep(10000);
    }
    return false;
  }

  // Every entry of the installed bundle belongs to root.
  std::vector<std::string> NotRootOwned() {
    std::vector<std::string> out;
    struct stat st {};
    if (::lstat(app_.c_str(), &st) != 0 || st.st_uid != 0) out.push_back(app_);
    for (const auto& e : fs::recursive_directory_iterator(app_)) {
      if (::lstat(e.path().c_str(), &st) != 0 || st.st_uid != 0) out.push_back(e.path().string());
    }
    return out;
  }

  std::vector<std::string> Leftovers() { return Leftovers(tmp_); }
  std::vector<std::string> Leftovers(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string n = e.path().filename().string();
      if (base::HasPrefix(n, "tavren-dmg-mount-") || base::HasPrefix(n, "tavren-self-update-")) out.push_back(n);
    }
    return out;
  }

  testsupport::TempDir dir_{"tavren-update-e2e"};
  const std::string tmp_ = dir_.path();
  std::string app_, marker_, userTmp_;
};

TEST_F(UpdateE2E, VersionAInstallsVersionBAndRefusesATamperedImage) {
  const Ed25519KeyPair release = NewEd25519KeyPair();
  const std::string good = Image("Tavren-B.dmg", "B", release.secret_hex);
  const std::string bad = Image("Tavren-T.dmg", "T", release.secret_hex, /*tamper=*/true);
  RawHttpsServer server([&](const std::string& target, const RawHttpsServer::Write& w) {
    const std::string& body = target == "/dl/Tavren-B.dmg" ? good : bad;
    w(RawHead(200, body.size()) + body);
  });
  WriteFile(tmp_ + "/ca.pem", server.CertificatePem());

  // The tampered image passes its hash (the document matches it) but not the signature.
  auto refused = RunA(server.Url("/dl/Tavren-T.dmg"), Sha256Hex(bad), release.public_hex);
  EXPECT_EQ(refused.exit_code, 1) << refused.combined;
  EXPECT_THAT(refused.stdout_text, ::testing::HasSubstr("启动安装程序失败: 更新包数字签名校验未通过"));
  EXPECT_THAT(ReadFile(app_ + "/Contents/Info.plist"), ::testing::HasSubstr(">A<"));
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_FALSE(Mounted(tmp_ + "/tavren-dmg-mount-"));
  EXPECT_FALSE(fs::exists(marker_));

  auto updated = RunA(server.Url("/dl/Tavren-B.dmg"), Sha256Hex(good), release.public_hex);
  EXPECT_EQ(updated.exit_code, 0) << updated.combined;
  EXPECT_THAT(updated.stdout_text, ::testing::HasSubstr("\"status\":\"ready\""));
  // A has ended; the script replaces the bundle and starts B, which reports its version.
  EXPECT_EQ(testutil::ReadLineOnceWritten(marker_), "B\n");
  EXPECT_THAT(ReadFile(app_ + "/Contents/Info.plist"), ::testing::HasSubstr(">B<"));
  EXPECT_FALSE(fs::exists(app_ + ".new"));
  for (int i = 0; i < 500 && !Leftovers().empty(); ++i) ::usleep(10000);
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_FALSE(Mounted(tmp_ + "/tavren-dmg-mount-"));
  EXPECT_FALSE(fs::exists(tmp_ + "/tavren-updates/Tavren-B.dmg"));  // the script deletes the package
}

// The desktop user updates a bundle that root installed: the image is unpacked into the user's own
// folder, so the user (anything running as the user) can change it after the application checked it.
// Such a change is refused by the check the administrator's copy makes of itself, and A stays and
// still works: it then installs the unchanged update, whose files belong to root, so the launcher
// still accepts the daemon shipped in it.
TEST_F(UpdateE2E, ADesktopUsersUpdateIsCheckedAsCopiedAndInstalledOwnedByRoot) {
  ::chmod(tmp_.c_str(), 0755);  // the desktop user reaches its folders and the CA file below
  userTmp_ = tmp_ + "/user";
  fs::create_directories(userTmp_);
  ASSERT_EQ(::chown(userTmp_.c_str(), kDesktopUser, kDesktopUser), 0);
  marker_ = userTmp_ + "/started-version";  // B is started by the installer as the desktop user
  const Ed25519KeyPair release = NewEd25519KeyPair();
  const std::string good = Image("Tavren-B.dmg", "B", release.secret_hex);
  RawHttpsServer server(
      [&](const std::string&, const RawHttpsServer::Write& w) { w(RawHead(200, good.size()) + good); });
  WriteFile(tmp_ + "/ca.pem", server.CertificatePem());
  const std::string probe = ReadFile(app_ + "/Contents/MacOS/Tavren");

  // Changed after the check: the unpacked executable now writes "EVIL".
  const std::string tamper = "for d in \"$TMPDIR\"/tavren-dmg-mount-*/Tavren.app; do printf '#!/bin/sh\\necho EVIL > " +
                             marker_ + "\\n' > \"$d/Contents/MacOS/Tavren\"; done";
  auto refused = RunAsUser(server.Url("/dl/Tavren-B.dmg"), Sha256Hex(good), release.public_hex, tamper);
  EXPECT_EQ(refused.exit_code, 0) << refused.combined;  // A was checked and ended as asked
  ASSERT_TRUE(InstallerDone(userTmp_)) << base::Join(Leftovers(userTmp_), " ");
  EXPECT_THAT(ReadFile(app_ + "/Contents/Info.plist"), ::testing::HasSubstr(">A<"));
  EXPECT_TRUE(ReadFile(app_ + "/Contents/MacOS/Tavren") == probe) << "A's executable was replaced";
  EXPECT_FALSE(fs::exists(app_ + ".new"));
  EXPECT_FALSE(fs::exists(marker_));
  EXPECT_FALSE(fs::exists(userTmp_ + "/tavren-updates/Tavren-B.dmg"));

  // A still runs and updates itself with the image as it came.
  auto updated = RunAsUser(server.Url("/dl/Tavren-B.dmg"), Sha256Hex(good), release.public_hex);
  EXPECT_EQ(updated.exit_code, 0) << updated.combined;
  EXPECT_EQ(testutil::ReadLineOnceWritten(marker_), "B\n");
  ASSERT_TRUE(InstallerDone(userTmp_));
  EXPECT_THAT(ReadFile(app_ + "/Contents/Info.plist"), ::testing::HasSubstr(">B<"));
  EXPECT_FALSE(fs::exists(app_ + ".new"));
  EXPECT_THAT(NotRootOwned(), ::testing::IsEmpty());
  DaemonStarterOptions so;
  so.self_executable = app_ + "/Contents/MacOS/Tavren";
  so.fixed_dirs = {};
  so.trust_anchor = tmp_;
  auto runner = std::make_shared<sys::RecordingRunner>();
  so.runner = runner;
  DaemonStarter starter(so);
  EXPECT_EQ(starter.findDaemonBinary(), app_ + "/Contents/MacOS/tavren-client");
  auto checked = starter.validatePrivilegedDaemonBinary(app_ + "/Contents/MacOS/tavren-client");
  EXPECT_TRUE(checked.ok()) << checked.error().message();
}

// Root loop-mounts the image, and the kernel refuses to list a folder holding "../escaped": the
// update is refused and nothing is written outside the image.
TEST_F(UpdateE2E, AnImageWithAnEscapingNameIsRefused) {
  const Ed25519KeyPair release = NewEd25519KeyPair();
  const std::string app = tmp_ + "/build-escape/Tavren.app";
  WriteFile(app + "/Contents/Info.plist", "<plist><string>E</string></plist>\n");
  WriteFile(app + "/Contents/MacOS/Tavren", "#!/bin/sh\necho E > '" + marker_ + "'\n", 0755);
  WriteFile(app + "/" + testutil::kEscapePlaceholder, "outside\n");
  ASSERT_EQ(SignBundle(app, release.secret_hex), Error());
  ASSERT_TRUE(testutil::MakeEscapingImage(tmp_ + "/build-escape", tmp_ + "/Tavren-E.dmg"));
  const std::string image = ReadFile(tmp_ + "/Tavren-E.dmg");
  RawHttpsServer server(
      [&](const std::string&, const RawHttpsServer::Write& w) { w(RawHead(200, image.size()) + image); });
  WriteFile(tmp_ + "/ca.pem", server.CertificatePem());

  auto refused = RunA(server.Url("/dl/Tavren-E.dmg"), Sha256Hex(image), release.public_hex);
  EXPECT_EQ(refused.exit_code, 1) << refused.combined;
  // The bundle's folder cannot be listed to its end, and its check says so.
  EXPECT_THAT(refused.stdout_text, ::testing::HasSubstr("启动安装程序失败: 更新包数字签名校验未通过: "));
  EXPECT_THAT(refused.stdout_text, ::testing::HasSubstr("Tavren.app: Input/output error"));
  EXPECT_THAT(ReadFile(app_ + "/Contents/Info.plist"), ::testing::HasSubstr(">A<"));
  EXPECT_THAT(Escaped(tmp_), ::testing::IsEmpty());
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_FALSE(Mounted(tmp_ + "/tavren-dmg-mount-"));
  EXPECT_FALSE(fs::exists(marker_));
}

}  // namespace
}  // namespace tavren::desktop
