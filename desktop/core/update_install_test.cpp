// Installing a verified package: the exact macOS tool lines (recording runner), the bundle checks, the
// path rules of InstallDownloadedUpdate, the undo on failures, and the Linux installer script run for
// real in a temporary tree.
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/core/update_script.h"
#include "desktop/core/update_tools_linux.h"
#include "desktop/core/updater.h"
#include "desktop/core/update_test_util.h"
#include "platform/base/encoding.h"
#include "platform/base/strings.h"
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
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A minimal bundle: Contents/Info.plist and Contents/MacOS/Tavren.
void MakeBundle(const std::string& app, const std::string& version) {
  WriteFile(app + "/Contents/Info.plist", "<plist><string>" + version + "</string></plist>\n");
  WriteFile(app + "/Contents/MacOS/Tavren", "#!/bin/sh\necho " + version + "\n", 0755);
}

constexpr char kRequirement[] =
    "identifier \"com.brevlin.tavren\" and anchor apple generic and certificate leaf[subject.OU] = \"T3AM\"";

class UpdateInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    current_ = tmp_ + "/Apps/Tavren.app";
    MakeBundle(current_, "A");
    // The image's contents, laid into the mount point by the fake "hdiutil attach".
    runner_->SetHandler([this](const sys::Command& c) -> std::optional<sys::CommandOutput> {
      if (c.argv.size() == 7 && c.argv[1] == "attach") {
        if (imageLayout_) imageLayout_(c.argv[5]);
        return sys::RecordingRunner::Ok();
      }
      return std::nullopt;
    });
    imageLayout_ = [](const std::string& mp) { MakeBundle(mp + "/Tavren.app", "B"); };
  }
  void TearDown() override { updater_.reset(); }

  Updater& Make(std::string self = "") {
    UpdaterOptions o;
    o.runner = runner_;
    o.starter = [this](const std::vector<std::string>& argv) {
      started_.push_back(argv);
      return startErr_;
    };
    o.quit = [this] { ++quits_; };
    o.tmpdir = tmp_;
    o.self_executable = self.empty() ? current_ + "/Contents/MacOS/Tavren" : self;
    o.clock = &clock_;
    updater_ = std::make_unique<Updater>(o);
    return *updater_;
  }

  // A package in the download folder.
  std::string Package(const std::string& name = "Tavren-B.dmg") {
    const std::string p = tmp_ + "/tavren-updates/" + name;
    WriteFile(p, "image", 0600);
    return p;
  }

  std::vector<std::string> TmpEntries(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      const std::string n = e.path().filename().string();
      if (base::HasPrefix(n, prefix)) out.push_back(n);
    }
    return out;
  }

  void SignedRunning() {
    runner_->Respond("/usr/bin/codesign --verify " + current_, sys::RecordingRunner::Ok());
    runner_->Respond("/usr/bin/codesign -d -r- " + current_,
                     sys::RecordingRunner::Ok(std::string("Executable=x\ndesignated => ") + kRequirement + "\n"));
  }

  testsupport::TempDir dir_{"tavren-inst"};
  const std::string tmp_ = dir_.path();
  std::string current_;
  async::FakeClock clock_;
  std::shared_ptr<sys::RecordingRunner> runner_ = std::make_shared<sys::RecordingRunner>();
  std::function<void(const std::string&)> imageLayout_;
  std::vector<std::vector<std::string>> started_;
  Error startErr_;
  int quits_ = 0;
  std::unique_ptr<Updater> updater_;
};

TEST_F(UpdateInstallTest, SignedApplicationExactToolLinesScriptAndQuit) {
  SignedRunning();
  auto& u = Make();
  const std::string pkg = Package();
  ASSERT_EQ(u.installMacDMGUpdate(pkg), Error());

  auto lines = runner_->Lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::string mp = runner_->Commands()[0].argv[5];
  EXPECT_TRUE(base::HasPrefix(mp, tmp_ + "/tavren-dmg-mount-")) << mp;
  EXPECT_THAT(lines, ElementsAre("/usr/bin/hdiutil attach -nobrowse -readonly -mountpoint " + mp + " " + pkg,
                                 "/usr/bin/codesign --verify " + current_, "/usr/bin/codesign -d -r- " + current_,
                                 std::string("/usr/bin/codesign --verify --deep --strict -R=") + kRequirement + " " +
                                     mp + "/Tavren.app"));
  ASSERT_EQ(started_.size(), 1u);
  const auto& sh = started_[0];
  ASSERT_EQ(sh.size(), 8u);
  EXPECT_EQ(sh[0], "/bin/sh");
  EXPECT_TRUE(base::HasPrefix(sh[1], tmp_ + "/tavren-self-update-") && base::HasSuffix(sh[1], ".sh")) << sh[1];
  EXPECT_THAT(std::vector<std::string>(sh.begin() + 2, sh.end()),
              ElementsAre(std::to_string(::getpid()), mp + "/Tavren.app", current_, mp, pkg, "1"));
  struct stat st {};
  ASSERT_EQ(::stat(sh[1].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ReadFile(sh[1]), UpdateScriptText());
  // The application ends half a second after the script started.
  EXPECT_EQ(quits_, 0);
  clock_.Advance(std::chrono::milliseconds(499));
  EXPECT_EQ(quits_, 0);
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(quits_, 1);
}

TEST_F(UpdateInstallTest, BundleChecks) {
  struct Case {
    std::string name;
    std::function<void(const std::string& app)> layout;
    bool runningSigned;
    std::optional<sys::CommandOutput> verifyAnswer;  // of codesign --verify --deep --strict
    bool verified;
    std::string error;  // "" = accepted
  } cases[] = {
      // clang-format off
      {"unsigned both", [](const std::string&) {}, false, std::nullopt, false, ""},
      {"signed new, unsigned running", [](const std::string& a) { fs::create_directories(a + "/Contents/_CodeSignature"); },
       false, sys::RecordingRunner::Ok(), true, ""},
      {"signed both, same signer", [](const std::string& a) { fs::create_directories(a + "/Contents/_CodeSignature"); },
       true, sys::RecordingRunner::Ok(), true, ""},
      {"unsigned new, signed running", [](const std::string&) {}, true,
       sys::RecordingRunner::Fail(1, "code object is not signed at all\n"), false,
       "更新包数字签名校验未通过: exit status 1 (code object is not signed at all)"},
      {"other signer", [](const std::string& a) { fs::create_directories(a + "/Contents/_CodeSignature"); }, true,
       sys::RecordingRunner::Fail(3, "test-requirement: code failed to satisfy specified code requirement(s)"), false,
       "更新包数字签名校验未通过: exit status 3 (test-requirement: code failed to satisfy specified code requirement(s))"},
      {"missing Info.plist", [](const std::string& a) { fs::remove(a + "/Contents/Info.plist"); }, false, std::nullopt,
       false, "更新包 .app 结构不完整 (缺少 Contents/Info.plist)"},
      {"Info.plist is a link", [](const std::string& a) {
         fs::rename(a + "/Contents/Info.plist", a + "/Contents/real.plist");
         fs::create_symlink("real.plist", a + "/Contents/Info.plist");
       }, false, std::nullopt, false, "更新包 .app 结构不完整 (缺少 Contents/Info.plist)"},
      {"missing MacOS", [](const std::string& a) { fs::remove_all(a + "/Contents/MacOS"); }, false, std::nullopt, false,
       "更新包 .app 结构不完整 (缺少 Contents/MacOS)"},
      {"MacOS is a link to a folder", [](const std::string& a) {
         fs::rename(a + "/Contents/MacOS", a + "/Contents/Other");
         fs::create_directory_symlink("Other", a + "/Contents/MacOS");
       }, false, std::nullopt, false, "更新包 .app 结构不完整 (缺少 Contents/MacOS)"},
  };
  // clang-format on
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_shared<sys::RecordingRunner>();
    runner_->SetDefault(sys::RecordingRunner::Fail(1, "not signed"));
    if (c.runningSigned) SignedRunning();
    const std::string app = tmp_ + "/img" + std::to_string(n++) + "/Tavren.app";
    MakeBundle(app, "B");
    c.layout(app);
    if (c.verifyAnswer) runner_->RespondPrefix("/usr/bin/codesign --verify --deep --strict", *c.verifyAnswer);
    auto r = Make().verifyMacAppBundle(app, current_);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.verified);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
    if (c.verifyAnswer && !c.runningSigned) {
      EXPECT_EQ(runner_->Lines().back(), "/usr/bin/codesign --verify --deep --strict " + app);
    }
  }
}

TEST_F(UpdateInstallTest, SignedRunningWithoutARequirementRefuses) {
  runner_->Respond("/usr/bin/codesign --verify " + current_, sys::RecordingRunner::Ok());
  runner_->Respond("/usr/bin/codesign -d -r- " + current_, sys::RecordingRunner::Ok("Executable=x\n"));
  const std::string app = tmp_ + "/img/Tavren.app";
  MakeBundle(app, "B");
  auto r = Make().verifyMacAppBundle(app, current_);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("更新包数字签名校验未通过"));
}

TEST_F(UpdateInstallTest, FailuresUndoTheMountAndTheScript) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    bool detached;
  } cases[] = {
      // clang-format off
      {"attach fails", [this] { runner_->RespondPrefix("/usr/bin/hdiutil attach", sys::RecordingRunner::Fail(1, "hdiutil: attach failed - corrupt image\n")); },
       "挂载安装包失败: exit status 1 (hdiutil: attach failed - corrupt image)", false},
      {"no app in the image", [this] { imageLayout_ = [](const std::string& mp) { WriteFile(mp + "/README", "x"); }; },
       "安装包镜像中未找到有效的 .app 应用包", true},
      {"app is a link", [this] {
         imageLayout_ = [](const std::string& mp) {
           MakeBundle(mp + "/real", "B");
           fs::create_directory_symlink("real", mp + "/Tavren.app");
         };
       }, "安装包镜像中未找到有效的 .app 应用包", true},
      {"bundle incomplete", [this] { imageLayout_ = [](const std::string& mp) { WriteFile(mp + "/Tavren.app/Contents/Info.plist", "x"); }; },
       "更新包 .app 结构不完整 (缺少 Contents/MacOS)", true},
      {"script does not start", [this] { startErr_ = Error::New("fork/exec /bin/sh: no such file"); },
       "启动更新脚本失败: fork/exec /bin/sh: no such file", true},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_shared<sys::RecordingRunner>();
    runner_->SetDefault(sys::RecordingRunner::Fail(1));  // nothing is signed
    SetUp();
    startErr_ = Error();
    c.arrange();
    auto& u = Make();
    Error err = u.installMacDMGUpdate(Package());
    EXPECT_EQ(err.message(), c.error);
    const std::string mp = runner_->Commands().at(0).argv.at(5);
    EXPECT_FALSE(fs::exists(mp)) << "the mount point stays behind";
    EXPECT_TRUE(TmpEntries("tavren-self-update-").empty());
    EXPECT_EQ(runner_->Lines().back() == "/usr/bin/hdiutil detach " + mp + " -force", c.detached);
    EXPECT_EQ(quits_, 0);
  }
}

TEST_F(UpdateInstallTest, OnlyDiskImagesFromTheDownloadFolder) {
  auto& u = Make();
  // Not a disk image: refused, never handed to "open".
  EXPECT_EQ(u.installMacDMGUpdate(Package("Tavren.pkg")).message(), "安装包不是磁盘镜像 (.dmg)，已拒绝打开");
  // A disk image outside the download folder: the script would delete it.
  const std::string elsewhere = tmp_ + "/Apps/Tavren-B.dmg";
  WriteFile(elsewhere, "image");
  EXPECT_EQ(u.installMacDMGUpdate(elsewhere).message(), "安全策略拒绝安装未经校验的安装包路径");
  EXPECT_TRUE(runner_->Lines().empty());
  EXPECT_TRUE(started_.empty());
  // Not running from a bundle: the image is opened for the user.
  auto& plain = Make("/usr/bin/Tavren");
  const std::string pkg = Package("Tavren-B.DMG");
  EXPECT_EQ(plain.installMacDMGUpdate(pkg), Error());
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_THAT(started_[0], ElementsAre("/usr/bin/open", pkg));
  EXPECT_TRUE(runner_->Lines().empty());
}

TEST_F(UpdateInstallTest, InstallDownloadedUpdatePathRules) {
  const std::string image = "disk image B";
  testsupport::RawHttpsServer server([&](const std::string&, const testsupport::RawHttpsServer::Write& w) {
    w(testsupport::RawHead(200, image.size()) + image);
  });
  WriteFile(tmp_ + "/ca.pem", server.CertificatePem());
  UpdaterOptions o;
  o.runner = runner_;
  o.starter = [this](const std::vector<std::string>& argv) {
    started_.push_back(argv);
    return Error();
  };
  o.tmpdir = tmp_;
  o.self_executable = "/usr/bin/Tavren";
  o.ca_file = tmp_ + "/ca.pem";
  o.clock = &clock_;
  Updater u(o);
  EXPECT_EQ(u.InstallDownloadedUpdate("").error().message(), "未找到已通过完整性校验的安装包");
  ASSERT_TRUE(u.StartAppUpdate(server.Url("/Tavren-B.dmg"), Sha256Hex(image)).ok());
  u.WaitIdle();
  const std::string pkg = tmp_ + "/tavren-updates/Tavren-B.dmg";
  ASSERT_EQ(u.Downloaded().first, pkg);
  ASSERT_EQ(started_.size(), 1u);  // the task opened it once

  // A copy with the right hash elsewhere is still not the recorded package.
  const std::string copy = tmp_ + "/Tavren-B.dmg";
  WriteFile(copy, image);
  EXPECT_EQ(u.InstallDownloadedUpdate(copy).error().message(), "安全策略拒绝安装未经校验的安装包路径");
  // The recorded path in another spelling is the same package.
  EXPECT_TRUE(u.InstallDownloadedUpdate(" " + tmp_ + "//tavren-updates/./x/../Tavren-B.dmg ").ok());
  EXPECT_TRUE(u.InstallDownloadedUpdate("").ok());
  EXPECT_EQ(started_.size(), 3u);
  // Changed after the check.
  WriteFile(pkg, "disk image C");
  EXPECT_EQ(u.InstallDownloadedUpdate("").error().message(), "安装包完整性校验不匹配，拒绝执行安装");
  // Replaced by a link.
  fs::remove(pkg);
  fs::create_symlink(copy, pkg);
  EXPECT_EQ(u.InstallDownloadedUpdate("").error().message(), "读取安装包校验失败: 非普通文件: " + pkg);
  EXPECT_EQ(started_.size(), 3u);
}

// One run of the Linux installer script in its own folder: the image's bundle B in a mount point,
// the installed bundle A whose executable stands in for the application's verifier (it records the
// bundle it was asked about and answers with the verdict file's status), the package and the script.
struct ScriptBed {
  std::string dir, mp, src, dst, pkg, script, marker, verified, verdict;

  explicit ScriptBed(const std::string& d)
      : dir(d),
        mp(d + "/tavren-dmg-mount-t1"),
        src(mp + "/Tavren.app"),
        dst(d + "/Apps/Tavren.app"),
        pkg(d + "/tavren-updates/Tavren-B.dmg"),
        script(d + "/tavren-self-update-t1.sh"),
        marker(d + "/started"),
        verified(d + "/verified"),
        verdict(d + "/verdict") {
    MakeBundle(src, "B");
    WriteFile(src + "/Contents/MacOS/Tavren", NewExecutable(), 0755);
    MakeBundle(dst, "A");
    WriteFile(dst + "/Contents/old-only", "x");
    WriteFile(dst + "/Contents/MacOS/Tavren", Verifier(), 0755);
    WriteFile(verdict, "0");
    WriteFile(pkg, "image", 0600);
    WriteFile(script, kLinuxUpdateScript, 0700);
  }
  std::string NewExecutable() const { return "#!/bin/sh\necho B > '" + marker + "'\n"; }
  std::string Verifier() const {
    return "#!/bin/sh\n[ \"$1\" = --verify-bundle ] || exit 9\nprintf '%s\\n' \"$2\" >> '" + verified +
           "'\nexit \"$(cat '" + verdict + "')\"\n";
  }
  // Runs the script as the given user (-1: this process's), to its end.
  sys::CommandOutput Run(std::vector<std::string> args, int uid = -1) const {
    std::vector<std::string> argv;
    if (uid >= 0) {
      argv = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups"};
    }
    argv.insert(argv.end(), {"/bin/sh", script});
    argv.insert(argv.end(), args.begin(), args.end());
    return sys::NewProcessRunner()->Run(sys::Command{argv, {}, std::chrono::seconds(30)});
  }
  sys::CommandOutput Install(const std::string& flag, int uid = -1) const {
    return Run({"4194303", src, dst, mp, pkg, flag}, uid);  // a process id that is gone (above every pid)
  }
};

// The macOS script cannot run here: at least its shell part (up to the AppleScript) parses, as does
// the Linux one.
TEST_F(UpdateInstallTest, ScriptsParse) {
  const std::string mac = kMacUpdateScript;
  for (const std::string& text : {mac.substr(0, mac.find("on run argv\n")), std::string(kLinuxUpdateScript)}) {
    WriteFile(tmp_ + "/parse.sh", text);
    auto out = sys::NewProcessRunner()->Run({"/bin/sh", "-n", tmp_ + "/parse.sh"});
    EXPECT_EQ(out.exit_code, 0) << out.combined;
  }
}

TEST_F(UpdateInstallTest, LinuxScriptChecksItsArgumentsFirst) {
  ScriptBed b(tmp_ + "/bed");
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"1x", b.src, b.dst, b.mp, b.pkg, "1"},
           {"1", b.src, b.dst, b.dir + "/Apps", b.pkg, "1"},
           {"1", b.src, b.dir + "/Apps", b.mp, b.pkg, "1"},
           {"1", b.src, b.dst, b.mp, b.dst + "/Contents/Info.plist", "1"},
           {"1", b.dst, b.dst, b.mp, b.pkg, "1"},
           {"1", b.src, b.dst, b.mp, b.pkg, "yes"},
       }) {
    EXPECT_EQ(b.Run(bad).exit_code, 2) << base::Join(bad, " ");
  }
  EXPECT_TRUE(fs::exists(b.pkg));
  EXPECT_TRUE(fs::exists(b.mp));
  EXPECT_TRUE(fs::exists(b.script));
  EXPECT_TRUE(fs::exists(b.dst + "/Contents/old-only"));
}

// The Linux installer script, run for real: it replaces the bundle only with a copy that was made
// completely and, for a signed update, passed the installed application's check on the copy itself;
// it starts the new executable; and whatever happens it leaves no staging copy, mount point, package
// or script behind. Run as root, the copy of a tree the desktop user unpacked belongs to root.
TEST_F(UpdateInstallTest, LinuxScriptInstallsOnlyACompleteCheckedCopy) {
  const bool root = ::geteuid() == 0;
  ::chmod(tmp_.c_str(), 0711);  // the bed of a case run as another user lies below
  struct Case {
    std::string name, flag, verdict;
    bool unreadable;  // a file of the image that cannot be read: the copy fails
    bool replaced;
    bool checked;  // the staged copy was handed to the verifier
  } cases[] = {
      // clang-format off
      {"unsigned update", "0", "0", false, true, false},
      {"signed update, check passes", "1", "0", false, true, true},
      {"signed update, check fails", "1", "1", false, false, true},
      {"copy fails", "0", "0", true, false, false},
  };
  // clang-format on
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptBed b(tmp_ + "/case" + std::to_string(n++));
    WriteFile(b.verdict, c.verdict);
    if (c.unreadable) WriteFile(b.src + "/Contents/Resources/locked", "x", 0000);
    int uid = -1;
    if (root) {
      // The desktop user unpacked the image; a copy that fails is run as that user (root reads anything).
      ASSERT_EQ(sys::NewProcessRunner()->Run({"chown", "-R", "65534:65534", c.unreadable ? b.dir : b.mp}).exit_code, 0);
      if (c.unreadable) uid = 65534;
    }

    auto out = b.Install(c.flag, uid);
    EXPECT_EQ(out.exit_code, c.replaced ? 0 : 1) << out.combined;
    EXPECT_FALSE(fs::exists(b.dst + ".new"));
    EXPECT_FALSE(fs::exists(b.mp));
    EXPECT_FALSE(fs::exists(b.pkg));
    EXPECT_FALSE(fs::exists(b.script));
    EXPECT_EQ(ReadFile(b.verified), c.checked ? b.dst + ".new\n" : "");
    if (!c.replaced) {
      EXPECT_THAT(ReadFile(b.dst + "/Contents/Info.plist"), HasSubstr(">A<"));
      EXPECT_TRUE(fs::exists(b.dst + "/Contents/old-only"));
      EXPECT_EQ(ReadFile(b.dst + "/Contents/MacOS/Tavren"), b.Verifier());
      EXPECT_FALSE(fs::exists(b.marker));  // nothing was started
      continue;
    }
    EXPECT_THAT(ReadFile(b.dst + "/Contents/Info.plist"), HasSubstr(">B<"));
    EXPECT_FALSE(fs::exists(b.dst + "/Contents/old-only"));
    EXPECT_EQ(ReadFile(b.dst + "/Contents/MacOS/Tavren"), b.NewExecutable());
    struct stat st {};
    ASSERT_EQ(::stat((b.dst + "/Contents/MacOS/Tavren").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    if (root) {
      for (const auto& e : fs::recursive_directory_iterator(b.dst)) {
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << e.path();
      }
    }
    // The new executable was started (in its own session, not waited for).
    EXPECT_EQ(testutil::ReadLineOnceWritten(b.marker), "B\n");
  }
}

}  // namespace
}  // namespace tavren::desktop
