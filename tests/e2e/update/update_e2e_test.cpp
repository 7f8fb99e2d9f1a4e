// The self-update end to end, as root in a temporary install folder: the application of version A
// (the probe, copied into Apps/Tavren.app) updates itself to version B from a local HTTPS server:
// the image is loop-mounted, its bundle's signature checked against the release key, the installer
// replaces the bundle once A has ended and starts B. A tampered image is refused and A stays.
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/core/bundle_signature.h"
#include "desktop/core/update_test_util.h"
#include "platform/base/encoding.h"
#include "platform/base/strings.h"
#include "platform/sys/command_runner.h"
#include "tests/support/raw_https_server.h"

namespace tavren::desktop {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::Sha256Hex;
using testutil::WriteFile;
using testsupport::RawHead;
using testsupport::RawHttpsServer;

bool Mounted(const std::string& needle) {
  return ReadFile("/proc/self/mounts").find(needle) != std::string::npos;
}

class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (loop mount)";
    char tmpl[] = "/tmp/tavren-update-e2e-XXXXXX";
    tmp_ = ::mkdtemp(tmpl);
    app_ = tmp_ + "/Apps/Tavren.app";
    marker_ = tmp_ + "/started-version";
    // Version A: the probe, running from the installed bundle.
    WriteFile(app_ + "/Contents/Info.plist", "<plist><string>A</string></plist>\n");
    fs::create_directories(app_ + "/Contents/MacOS");
    fs::copy_file(TAVREN_UPDATE_PROBE, app_ + "/Contents/MacOS/Tavren");
    ::chmod((app_ + "/Contents/MacOS/Tavren").c_str(), 0755);
  }
  void TearDown() override {
    if (tmp_.empty()) return;
    // Nothing of ours may stay mounted, even after a failure.
    for (const auto& e : fs::directory_iterator(tmp_)) {
      if (Mounted(e.path().string())) (void)sys::NewProcessRunner()->Run({"umount", "-l", e.path().string()});
    }
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // A squashfs image holding Tavren.app of `version`, signed with key; `tamper` changes it afterwards.
  std::string Image(const std::string& name, const std::string& version, const std::string& secret,
                    bool tamper = false) {
    const std::string src = tmp_ + "/build-" + name;
    const std::string app = src + "/Tavren.app";
    WriteFile(app + "/Contents/Info.plist", "<plist><string>" + version + "</string></plist>\n");
    WriteFile(app + "/Contents/MacOS/Tavren", "#!/bin/sh\necho " + version + " > '" + marker_ + "'\n", 0755);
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
    return sys::NewProcessRunner()->Run(sys::Command{
        {"env", "TMPDIR=" + tmp_, app_ + "/Contents/MacOS/Tavren", url, sha, tmp_ + "/ca.pem", key},
        {},
        std::chrono::seconds(60)});
  }

  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      const std::string n = e.path().filename().string();
      if (base::HasPrefix(n, "tavren-dmg-mount-") || base::HasPrefix(n, "tavren-self-update-")) out.push_back(n);
    }
    return out;
  }

  std::string tmp_, app_, marker_;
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
  for (int i = 0; i < 1500 && !fs::exists(marker_); ++i) ::usleep(10000);
  EXPECT_EQ(ReadFile(marker_), "B\n");
  EXPECT_THAT(ReadFile(app_ + "/Contents/Info.plist"), ::testing::HasSubstr(">B<"));
  EXPECT_FALSE(fs::exists(app_ + ".new"));
  for (int i = 0; i < 500 && !Leftovers().empty(); ++i) ::usleep(10000);
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_FALSE(Mounted(tmp_ + "/tavren-dmg-mount-"));
  EXPECT_FALSE(fs::exists(tmp_ + "/tavren-updates/Tavren-B.dmg"));  // the script deletes the package
}

}  // namespace
}  // namespace tavren::desktop
