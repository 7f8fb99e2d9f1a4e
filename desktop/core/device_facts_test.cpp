/*
 * Checks how device information, fingerprints and postures follow from tool output, host name,
 * environment and build information, with no macOS tool needed. Most tests fill a FactsBed, script
 * replies on its recording runner, then ask a new DeviceFacts and compare the JSON with fixed
 * values. A reply is found by its full command line, so scripting one also pins the tool's path
 * and arguments. Other tests go past the bed: one runs a real script into the time-out, one reads
 * a machine-id file through the Linux desktop runner.
 */
#include "desktop/core/device_facts.h"

#include <unistd.h>

#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/core/desktop_tools_linux.h"
#include "platform/sys/process.h"
#include "platform/sys/recording_runner.h"
#include "tests/support/temp_dir.h"

namespace tavren::desktop {
namespace {

using sys::RecordingRunner;
using ::testing::Contains;
using ::testing::Each;

// Key of the scripted reply: if the code under test changed an argument, the lookup would miss,
// the failing default would answer and the identifier would come out empty.
constexpr char kIoregLine[] = "/usr/sbin/ioreg -rd1 -c IOPlatformExpertDevice";
// The spaces inside the UUID's quotes make the parser trim, and the serial number before it makes
// the parser choose by key rather than take the first quoted value.
constexpr char kIoregOutput[] =
    "+-o MacBookPro18,3  <class IOPlatformExpertDevice, id 0x100000110, registered, matched, active, busy 0 (0 ms), "
    "retain 42>\n  {\n    \"IOPlatformSerialNumber\" = \"C02XYZ\"\n"
    "    \"IOPlatformUUID\" = \" 4C4C4544-0042-3510-8052-B7C04F4B4E32 \"\n  }\n";

// The hooks handed out by Facts() capture this bed by pointer, so it must outlive each DeviceFacts
// made from it and stay in place. They read the fields when called, so a test may change a field
// between calls.
struct FactsBed {
  // Shared with the DeviceFacts, so a test can still read the recorded commands after that object
  // is gone.
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  std::map<std::string, std::string> env;
  std::string hostname = "mbp.local";
  std::string build_info = R"({"info":{"productVersion":"2.3.4"}})";

  FactsBed() {
    // Nothing answers unless scripted: tools fail to start, as absent tools do.
    sys::CommandOutput missing;
    missing.err = base::Errorf("fork/exec: no such file or directory");
    runner->SetDefault(missing);
  }
  DeviceFacts Facts() {
    DeviceFactsOptions o;
    o.runner = runner;
    o.hostname = [this] { return hostname; };
    // The count check keeps operator[] from inserting an empty entry for a variable that is merely
    // asked for.
    o.getenv = [this](const std::string& k) { return env.count(k) ? env[k] : ""; };
    o.count_interfaces = [] { return 3; };
    o.build_info = [this] { return build_info; };
    // Differs from the default of five seconds, so finding it on a command proves the option was
    // passed on.
    o.tool_timeout = std::chrono::milliseconds(1234);
    return DeviceFacts(o);
  }
};

TEST(DeviceFacts, IoregParsing) {
  // Splitting at the double quotes explains the edge cases: a key with nothing quoted after it
  // yields three pieces and so no value, while an unclosed "abc yields a fourth. In the last row
  // two identifiers are present and the first wins.
  struct Case {
    std::string output, id;
  } cases[] = {
      // clang-format off
      {kIoregOutput, "4C4C4544-0042-3510-8052-B7C04F4B4E32"},
      {"no key here", ""},
      {"\"IOPlatformUUID\" = ", ""},
      {"\"IOPlatformUUID\" = \"abc", "abc"},  // the fourth piece runs to the end
      {"\"IOPlatformUUID\" = \"\"", ""},
      {"x \"IOPlatformUUID\"=\"u1\" \"IOPlatformUUID\"=\"u2\"", "u1"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(ParseIoregPlatformUUID(c.output), c.id) << c.output;
}

TEST(DeviceFacts, FingerprintFollowsTheHardwareIdAndFallsBackToTheHostName) {
  FactsBed f;
  f.runner->Respond(kIoregLine, RecordingRunner::Ok(kIoregOutput));
  auto a = f.Facts().GetDeviceInfo();
  f.hostname = "renamed";
  auto b = f.Facts().GetDeviceInfo();
  ASSERT_TRUE(a.ok() && b.ok());
  // The host name changed between the calls, so equality shows that it plays no part once a
  // hardware id is known; the "x" below makes the same point.
  EXPECT_EQ((*a)["deviceFingerprint"], (*b)["deviceFingerprint"]);
  EXPECT_EQ((*a)["deviceFingerprint"], DeviceFingerprint("4C4C4544-0042-3510-8052-B7C04F4B4E32", "x"));

  FactsBed g;  // ioreg fails
  auto fp = g.Facts().getDeviceFingerprintMap();
  // sha256("macos|mbp.local")
  const std::string want = DeviceFingerprint("", "mbp.local");
  // SHA-256 gives 32 bytes, written as 64 hex digits.
  EXPECT_EQ(want.size(), 64u);
  EXPECT_EQ(fp["platformFingerprint"], want);
  EXPECT_EQ(fp["deviceFingerprint"], want);
}

// Digests computed outside the program pin the exact hashed text. A change of prefix or separator
// would pass the tests that compare DeviceFingerprint with itself, but fails here.
TEST(DeviceFacts, FingerprintOfAKnownText) {
  // echo -n 'macos|host-1' | sha256sum
  EXPECT_EQ(DeviceFingerprint("", "host-1"), "389cc550ea1914c5f6336d75691b3a5ac0a7464a66647646fa45df69ad269b53");
  EXPECT_EQ(DeviceFingerprint("UUID-1", "host-1"), "9199303a1538b92618df91f285f59c22b1e5fbb7d30e85322dab86cb18d5a0d5");
}

TEST(DeviceFacts, DeviceInformationKeys) {
  FactsBed f;
  f.runner->Respond(kIoregLine, RecordingRunner::Ok(kIoregOutput));
  f.runner->Respond("/usr/bin/fdesetup status", RecordingRunner::Ok("FileVault is On.\n"));
  auto info = f.Facts().GetDeviceInfo();
  ASSERT_TRUE(info.ok());
  // Comparing the whole object also catches an added or missing key. No firewall tool is scripted,
  // hence the false.
  EXPECT_EQ(*info, (nlohmann::json{{"deviceName", "mbp.local"},
                                   {"osName", "macos"},
                                   {"osVersion", "darwin"},
                                   {"osArch", "amd64"},
                                   {"linuxPackageFormat", ""},
                                   {"appVersion", "2.3.4"},
                                   {"deviceFingerprint", DeviceFingerprint("4C4C4544-0042-3510-8052-B7C04F4B4E32", "")},
                                   {"diskEncrypted", true},
                                   {"firewallEnabled", false}}));
}

TEST(DeviceFacts, FingerprintMapWithAndWithoutUname) {
  FactsBed f;
  f.runner->Respond("/usr/bin/uname -r", RecordingRunner::Ok("23.4.0\n"));
  f.runner->Respond("/usr/bin/uname -v", RecordingRunner::Ok(" Darwin Kernel Version 23.4.0 \n"));
  f.env["USER"] = "alice";
  f.env["USERNAME"] = "bob";
  auto fp = f.Facts().getDeviceFingerprintMap();
  // Eight of the ten keys are checked below; the other two are the fingerprints, covered above.
  EXPECT_EQ(fp.size(), 10u);
  EXPECT_EQ(fp["hostname"], "mbp.local");
  EXPECT_EQ(fp["platform"], "darwin");
  EXPECT_EQ(fp["osVersion"], "23.4.0");
  EXPECT_EQ(fp["arch"], "amd64");
  // USER wins when both variables are set; USERNAME counts only without it.
  EXPECT_EQ(fp["username"], "alice");
  EXPECT_EQ(fp["kernelVersion"], "Darwin Kernel Version 23.4.0");
  EXPECT_EQ(fp["deviceModel"], "darwin amd64");
  EXPECT_EQ(fp["networkInterfaces"], 3);
  // Tools are named by absolute path and every run has the time-out.
  EXPECT_THAT(f.runner->Lines(), Contains("/usr/bin/uname -r"));
  // The map goes through GetDeviceInfo, so this loop sees the ioreg and posture commands as well
  // as uname.
  for (const auto& c : f.runner->Commands()) {
    EXPECT_EQ(c.argv[0][0], '/') << c.argv[0];
    EXPECT_EQ(c.timeout, std::chrono::milliseconds(1234)) << c.argv[0];
  }

  FactsBed g;  // no uname, only USERNAME
  g.env["USERNAME"] = "bob";
  fp = g.Facts().getDeviceFingerprintMap();
  // Without uname the two values fall back differently: the version to the platform name, the
  // kernel version to empty.
  EXPECT_EQ(fp["osVersion"], "darwin");
  EXPECT_EQ(fp["kernelVersion"], "");
  EXPECT_EQ(fp["username"], "bob");
  FactsBed h;
  EXPECT_EQ(h.Facts().getDeviceFingerprintMap()["username"], "");
}

// Tools a row does not list fail to start. An "Off" from fdesetup does not settle the matter,
// since diskutil can still say yes; a non-zero exit discards even a positive text. For the
// firewall, a globalstate of 2 counts as on and 0 as off.
TEST(DeviceFacts, PostureProbes) {
  struct Case {
    std::map<std::string, sys::CommandOutput> answers;
    bool disk, firewall;
  } cases[] = {
      // clang-format off
      {{}, false, false},
      {{{"/usr/bin/fdesetup status", RecordingRunner::Ok("FileVault is On.")}}, true, false},
      {{{"/usr/bin/fdesetup status", RecordingRunner::Ok("FileVault is Off.")},
        {"/usr/sbin/diskutil apfs list", RecordingRunner::Ok("|   FileVault:                 Yes (Unlocked)")}},
       true, false},
      {{{"/usr/sbin/diskutil apfs list", RecordingRunner::Ok("FileVault: No")}}, false, false},
      {{{"/usr/bin/fdesetup status", RecordingRunner::Fail(1, "FileVault is On.")}}, false, false},
      {{{"/usr/libexec/ApplicationFirewall/socketfilterfw --getglobalstate",
         RecordingRunner::Ok("Firewall is enabled. (State = 1)")}},
       false, true},
      {{{"/usr/bin/defaults read /Library/Preferences/com.apple.alf globalstate", RecordingRunner::Ok(" 2\n")}},
       false, true},
      {{{"/usr/bin/defaults read /Library/Preferences/com.apple.alf globalstate", RecordingRunner::Ok("0\n")}},
       false, false},
      {{{"/sbin/pfctl -s info", RecordingRunner::Ok("Status: Enabled for 0 days")}}, false, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    // A new bed for each row keeps the replies of one case out of the next.
    FactsBed f;
    for (const auto& [line, out] : c.answers) f.runner->Respond(line, out);
    auto p = f.Facts().getPosturesMap();
    EXPECT_EQ(p, (nlohmann::json{{"diskEncrypted", c.disk}, {"firewallEnabled", c.firewall}, {"uptimeSeconds", 0}}))
        << ::testing::PrintToString(f.runner->Lines());
  }
}

TEST(DeviceFacts, PostureToolThatHangsIsKilledAndAnswersNegative) {
  // A real process runner with a script standing in for fdesetup that never ends.
  testsupport::TempDir dir("tavren-facts");
  std::string tool = dir.Path("fdesetup");
  // The script prints the positive answer before it hangs, so a probe that used partial output
  // would report true. With exec the sleep replaces the shell, leaving no child behind when the
  // process is killed. The temporary stream closes at the end of the statement, before the file is
  // run.
  std::ofstream(tool) << "#!/bin/sh\necho 'FileVault is On.'\nexec sleep 30\n";
  ::chmod(tool.c_str(), 0755);
  // Sends only fdesetup to the script and fails the rest, so no other tool can supply the disk
  // answer.
  struct Redirect : sys::CommandRunner {
    using CommandRunner::Run;
    std::string tool;
    std::shared_ptr<sys::CommandRunner> real = sys::NewProcessRunner();
    sys::CommandOutput Run(const sys::Command& c) override {
      if (c.argv[0] != "/usr/bin/fdesetup") return RecordingRunner::Fail(1);
      // The copy keeps the time-out set by the caller, which is what is being tested; only the
      // program path changes.
      sys::Command copy = c;
      copy.argv[0] = tool;
      return real->Run(copy);
    }
  };
  auto redirect = std::make_shared<Redirect>();
  redirect->tool = tool;
  DeviceFactsOptions o;
  o.runner = redirect;
  o.tool_timeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DeviceFacts(o).getPosturesMap()["diskEncrypted"], false);
  // Far above the 200 ms limit to allow for a slow machine, yet well below the script's 30
  // seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(DeviceFacts, ProductVersion) {
  EXPECT_EQ(ProductVersionFromBuildInfo(R"({"info":{"productVersion":"1.5.11"}})"), "1.5.11");
  // 100000 nested arrays must give the default version, not exhaust the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string doc :
       {"", "not json", "[]", R"({"info":1})", R"({"info":{}})", R"({"info":{"productVersion":2}})",
        R"({"info":{"productVersion":""}})", deep.c_str()}) {
    EXPECT_EQ(ProductVersionFromBuildInfo(doc), "0.0.0") << doc.substr(0, 40);
  }
  // The application's version is its web interface package's (the page reads the same field), not
  // the daemon's build version.
  std::ifstream package(TAVREN_APP_PACKAGE);
  auto manifest = nlohmann::json::parse(package);
  EXPECT_EQ(getProductVersion(), manifest.at("version").get<std::string>());
  DeviceFactsOptions built_in;
  // Only the runner is replaced, so no real tool runs while the build information still comes from
  // the embedded document.
  built_in.runner = std::make_shared<RecordingRunner>();
  EXPECT_EQ((*DeviceFacts(built_in).GetDeviceInfo())["appVersion"], manifest.at("version"));
  FactsBed f;
  f.build_info = "";
  EXPECT_EQ((*f.Facts().GetDeviceInfo())["appVersion"], "0.0.0");
}

TEST(DesktopToolRunner, IoregAnsweredFromTheMachineId) {
  testsupport::TempDir dir("tavren-mid");
  DesktopToolOptions o;
  o.machine_id_file = dir.Path("machine-id");
  std::ofstream(o.machine_id_file) << "0123456789abcdef0123456789abcdef\n";
  DeviceFactsOptions fo;
  fo.runner = NewDesktopToolRunner(nullptr, o);
  // The 32 digits come back upper-cased and grouped 8-4-4-4-12, having passed through the ioreg
  // text and its parser.
  EXPECT_EQ(DeviceFacts(fo).getPlatformMachineId(), "01234567-89AB-CDEF-0123-456789ABCDEF");
  std::ofstream(o.machine_id_file) << "garbage";
  // A new runner is made after the file changes, so the result does not depend on whether a runner
  // keeps what it has read.
  fo.runner = NewDesktopToolRunner(nullptr, o);
  EXPECT_EQ(DeviceFacts(fo).getPlatformMachineId(), "");
}

}  // namespace
}  // namespace tavren::desktop
