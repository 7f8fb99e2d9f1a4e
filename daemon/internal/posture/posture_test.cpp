/*
 * Tests the prober against a fake command runner and a fake clock, so that no real tool is
 * started. The runner answers from a table keyed by program path and logs each command it is
 * given. The tests compare the result and also the log, which shows where a chain of fallbacks
 * stopped, how long a tool may run and whether the cache was used.
 */
#include "daemon/internal/posture/posture.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavren::posture {
namespace {

using namespace std::chrono_literals;

// Outputs recorded from the macOS tools.
constexpr const char* kFdesetupOn = "FileVault is On.\n";
// Lacks "filevault is on" even in lower case, so the probe goes on to diskutil.
constexpr const char* kFdesetupOff = "FileVault is Off.\n";
constexpr const char* kDiskutilNoButSealedYes =
    "APFS Container (1 found)\n|\n+-- Container disk3 5A6B8F0C-1D2E-4F5A-9B8C-7D6E5F4A3B2C\n"
    "    |   APFS Volume Disk (Role):   disk3s1 (System)\n"
    "    |   Name:                      Macintosh HD (Case-insensitive)\n"
    "    |   Sealed:                    Yes\n"
    "    |   FileVault:                 No\n";
// Carries the "filevault:" label but no "yes" on either line, which gives not encrypted.
constexpr const char* kDiskutilNo =
    "    |   Sealed:                    Broken\n    |   FileVault:                 No\n";
constexpr const char* kFirewallOn = "Firewall is enabled. (State = 1)\n";
// "disabled" does not contain "enabled", so a plain substring search tells this output from the
// one above.
constexpr const char* kFirewallOff = "Firewall is disabled. (State = 0)\n";
// The capitals matter: the probe finds "status: enabled" only because it lowers the text first.
constexpr const char* kPfEnabled =
    "Status: ENABLED for 0 days 00:12:03           Debug: Urgent\n\nState Table                          Total\n";
constexpr const char* kPfDisabled = "Status: Disabled for 0 days 00:00:00           Debug: Urgent\n";

// The defaults describe a tool that succeeds, so a table entry needs just the output, as in
// {kFirewallOn}. When timedOut is set, the other two fields are ignored.
struct Reply {
  std::string out;
  int exit = 0;
  bool timedOut = false;
};

// Stands in for the process runner. It returns the three kinds of failure that the prober has to
// treat alike: a program that does not start, one that is killed at its timeout, and one that
// exits with a nonzero status.
class FakeRunner : public sys::CommandRunner {
 public:
  std::map<std::string, Reply> replies;  // by program path; a missing program fails to start
  std::vector<sys::Command> calls;
  using sys::CommandRunner::Run;
  sys::CommandOutput Run(const sys::Command& cmd) override {
    // Logged before the lookup, so a program that is missing from the table still appears in
    // calls.
    calls.push_back(cmd);
    sys::CommandOutput o;
    auto it = replies.find(cmd.argv.at(0));
    if (it == replies.end()) {
      o.err = Error::New("fork/exec " + cmd.argv[0] + ": no such file or directory");
      return o;
    }
    if (it->second.timedOut) {
      o.err = Error::New("signal: killed", ErrorKind::kTimeout);
      return o;
    }
    // The output is filled in even for a nonzero exit, which lets a test prove that the prober
    // ignores it.
    o.combined = it->second.out;
    o.exit_code = it->second.exit;
    if (o.exit_code != 0) o.err = Error::New("exit status " + std::to_string(o.exit_code));
    return o;
  }
  std::vector<std::string> programs() const {
    std::vector<std::string> r;
    for (const auto& c : calls) r.push_back(c.argv[0]);
    return r;
  }
};

// Each case gives the replies, the wanted result and the programs expected in order. A wrong
// order, a skipped fallback or a needless extra run fails the case even when the result is right.
TEST(PostureTest, ProbeTable) {
  struct Case {
    const char* name;
    std::map<std::string, Reply> replies;
    Result want;
    std::vector<std::string> wantArgv0;
  } cases[] = {
      // clang-format off
      {"nothing installed (Linux)", {}, {false, false},
       {"/usr/bin/fdesetup", "/usr/sbin/diskutil", "/usr/libexec/ApplicationFirewall/socketfilterfw",
        "/usr/bin/defaults", "/sbin/pfctl"}},
      {"filevault on and application firewall on skip the fallbacks",
       {{"/usr/bin/fdesetup", {kFdesetupOn}}, {"/usr/libexec/ApplicationFirewall/socketfilterfw", {kFirewallOn}}},
       {true, true},
       {"/usr/bin/fdesetup", "/usr/libexec/ApplicationFirewall/socketfilterfw"}},
      {"diskutil: a no FileVault line and a yes elsewhere counts as encrypted; pf enabled in capitals",
       {{"/usr/bin/fdesetup", {kFdesetupOff}},
        {"/usr/sbin/diskutil", {kDiskutilNoButSealedYes}},
        {"/usr/libexec/ApplicationFirewall/socketfilterfw", {kFirewallOff}},
        {"/usr/bin/defaults", {"0\n"}},
        {"/sbin/pfctl", {kPfEnabled}}},
       {true, true},
       {"/usr/bin/fdesetup", "/usr/sbin/diskutil", "/usr/libexec/ApplicationFirewall/socketfilterfw",
        "/usr/bin/defaults", "/sbin/pfctl"}},
      {"diskutil without yes; defaults 2",
       {{"/usr/sbin/diskutil", {kDiskutilNo}}, {"/usr/bin/defaults", {" 2\n"}}, {"/sbin/pfctl", {kPfEnabled}}},
       {false, true},
       {"/usr/bin/fdesetup", "/usr/sbin/diskutil", "/usr/libexec/ApplicationFirewall/socketfilterfw",
        "/usr/bin/defaults"}},
      {"output of a failing tool is ignored",
       {{"/usr/bin/fdesetup", {kFdesetupOn, 1}},
        {"/usr/sbin/diskutil", {kDiskutilNoButSealedYes, 1}},
        {"/usr/libexec/ApplicationFirewall/socketfilterfw", {kFirewallOn, 69}},
        {"/usr/bin/defaults", {"1", 1}},
        {"/sbin/pfctl", {kPfDisabled}}},
       {false, false},
       {"/usr/bin/fdesetup", "/usr/sbin/diskutil", "/usr/libexec/ApplicationFirewall/socketfilterfw",
        "/usr/bin/defaults", "/sbin/pfctl"}},
      {"a hanging tool gives a negative answer",
       {{"/usr/bin/fdesetup", {"", 0, true}}, {"/usr/sbin/diskutil", {"", 0, true}},
        {"/usr/bin/defaults", {"1\n"}}},
       {false, true},
       {"/usr/bin/fdesetup", "/usr/sbin/diskutil", "/usr/libexec/ApplicationFirewall/socketfilterfw",
        "/usr/bin/defaults"}},
      {"defaults 3 is not a firewall state", {{"/usr/bin/defaults", {"3\n"}}}, {false, false},
       {"/usr/bin/fdesetup", "/usr/sbin/diskutil", "/usr/libexec/ApplicationFirewall/socketfilterfw",
        "/usr/bin/defaults", "/sbin/pfctl"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Runner, clock and prober are new for each case; a shared prober could answer from the cache
    // of the case before.
    auto runner = std::make_shared<FakeRunner>();
    runner->replies = c.replies;
    async::FakeClock clock;
    Prober p(runner, clock);
    EXPECT_EQ(p.Collect(), c.want) << c.name;
    EXPECT_EQ(runner->programs(), c.wantArgv0) << c.name;
    // 2000 ms is the default tool timeout, as the prober is built without its own timing.
    for (const auto& call : runner->calls) EXPECT_EQ(call.timeout, 2000ms) << c.name;
  }
}

// With no replies every tool fails to start, so one Collect walks through both chains and shows
// all five command lines.
TEST(PostureTest, ExactArguments) {
  auto runner = std::make_shared<FakeRunner>();
  async::FakeClock clock;
  Prober(runner, clock).Collect();
  std::vector<std::vector<std::string>> argv;
  for (const auto& c : runner->calls) argv.push_back(c.argv);
  EXPECT_EQ(argv, (std::vector<std::vector<std::string>>{
                      {"/usr/bin/fdesetup", "status"},
                      {"/usr/sbin/diskutil", "apfs", "list"},
                      {"/usr/libexec/ApplicationFirewall/socketfilterfw", "--getglobalstate"},
                      {"/usr/bin/defaults", "read", "/Library/Preferences/com.apple.alf", "globalstate"},
                      {"/sbin/pfctl", "-s", "info"},
                  }));
}

TEST(PostureTest, CachesFor25Seconds) {
  auto runner = std::make_shared<FakeRunner>();
  // Both first choices answer "on", so a full probe costs two calls here.
  runner->replies = {{"/usr/bin/fdesetup", {kFdesetupOn}},
                     {"/usr/libexec/ApplicationFirewall/socketfilterfw", {kFirewallOn}}};
  async::FakeClock clock;
  Prober p(runner, clock);
  p.MergeInto(std::nullopt);
  clock.Advance(24s);
  p.MergeInto(std::nullopt);
  EXPECT_EQ(runner->calls.size(), 2u) << "the second call within 25 s must use the cache";
  // From now on a new probe must give {false, false}, which cannot be confused with the cached
  // {true, true}.
  runner->replies.clear();
  // The age is now 24 s + 1 s = 25 s. The cache holds only while the age is below 25 s, so this
  // exact value already forces a new probe.
  clock.Advance(1s);
  EXPECT_EQ(p.Collect(), (Result{false, false}));
  // Two calls from the first probe plus five from the second, in which no tool starts and all
  // fallbacks are tried.
  EXPECT_EQ(runner->calls.size(), 7u);
}

TEST(PostureTest, MergeIntoReplacesOnlyItsKeys) {
  auto runner = std::make_shared<FakeRunner>();
  runner->replies = {{"/usr/bin/fdesetup", {kFdesetupOn}}};
  async::FakeClock clock;
  Prober p(runner, clock);
  // The given false must be overwritten by the measured true, while the unrelated and the nested
  // entries stay.
  nlohmann::json given = {{"diskEncrypted", false}, {"osVersion", "14.2"}, {"nested", {{"a", 1}}}};
  const nlohmann::json before = given;
  EXPECT_EQ(p.MergeInto(given),
            (nlohmann::json{
                {"diskEncrypted", true}, {"firewallEnabled", false}, {"osVersion", "14.2"}, {"nested", {{"a", 1}}}}));
  // The merge works on a copy, so the caller's map must not change.
  EXPECT_EQ(given, before);
  EXPECT_EQ(p.MergeInto(std::nullopt), (nlohmann::json{{"diskEncrypted", true}, {"firewallEnabled", false}}));
}

}  // namespace
}  // namespace tavren::posture
