// The macOS DNS configurator against a recording runner (the exact scutil scripts and tool lines),
// its state file (refusal of links and of keys it does not write), the parsers on real scutil
// output, and one road through the Linux layer of the tools on a resolver file of the test's own.
#include "daemon/internal/dns/platform/darwin_dns_configurator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/internal/logger/logger.h"
#include "tests/support/log_capture.h"
#include "platform/sys/dns_tools_linux.h"
#include "platform/sys/recording_runner.h"
#include "platform/sys/testing_mount_namespace.h"

namespace tavren::dns::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using sys::RecordingRunner;

constexpr const char* kKey = "State:/Network/Service/Tavren-Override/DNS";
// Answers the show of kShowGlobal. The service ID in it must match the one in kShowService,
// because GetCurrentDNS builds its second script from this text.
constexpr const char* kGlobalShow =
    "<dictionary> {\n"
    "  PrimaryInterface : en0\n"
    "  PrimaryService : 8A5D2F3C-1234-4C5B-9D0E-3F6A7B8C9D0E\n"
    "  Router : 192.168.1.1\n"
    "}\n";
constexpr const char* kServiceShow =
    "<dictionary> {\n"
    "  DomainName : lan\n"
    "  SearchDomains : <array> {\n"
    "    0 : lan\n"
    "  }\n"
    "  ServerAddresses : <array> {\n"
    "    0 : 192.168.1.1\n"
    "    1 : not-an-address\n"
    "  }\n"
    "}\n";
// These scripts are the complete standard input, with the "open" and "quit" lines that RunScutil
// adds. The fixture looks answers up by this exact text, so a change to a script in the code needs
// the same change here.
const std::string kShowGlobal = "open\nshow State:/Network/Global/IPv4\nquit\n";
const std::string kShowService = "open\nshow State:/Network/Service/8A5D2F3C-1234-4C5B-9D0E-3F6A7B8C9D0E/DNS\nquit\n";
const std::string kSetScript =
    "open\nd.init\nd.add SupplementalMatchDomains * \"\"\nd.add SupplementalMatchDomainsNoSearch # 0\n"
    "d.add ServerAddresses * 100.97.0.1\nd.add ServerPort # 53\nset State:/Network/Service/Tavren-Override/DNS\nquit\n";
const std::string kRemoveScript = "open\nremove State:/Network/Service/Tavren-Override/DNS\nquit\n";
const std::string kListScript = "open\nlist State:/Network/Service/Tavren-.*/DNS\nquit\n";

std::string Read(const fs::path& p) {
  // A missing file reads as empty text, so tests that care about absence ask fs::exists instead.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream closes at the end of the statement, so the contents are on file before the
// next line of a test reads them.
void Write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Takes the parse result without a check; pass valid literals.
netaddr::Addr IP(const char* s) { return *netaddr::Addr::Parse(s); }

// One entry per tool run: the line, and for scutil its standard input.
std::vector<std::string> Runs(const RecordingRunner& r) {
  std::vector<std::string> out;
  for (const auto& c : r.Commands()) {
    std::string line;
    for (const auto& a : c.argv) line += (line.empty() ? "" : " ") + a;
    // The script follows "<<" on the same entry, so one comparison covers the tool, its arguments,
    // its input and, through the list, the order of the runs.
    out.push_back(c.stdin_data.empty() ? line : line + " <<" + c.stdin_data);
  }
  return out;
}
std::string Scutil(const std::string& input) { return "/usr/sbin/scutil <<" + input; }
const std::string kFlush = "/usr/bin/dscacheutil -flushcache";
const std::string kHup = "killall -HUP mDNSResponder";

// Gives each test its own folder, state file and scripted scutil. Tests set replies with Answer,
// build a configurator with New and compare the recorded runs; env_ can also go straight to the
// free functions.
class ConfiguratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name keep tests that run at the same time out of each other's
    // state file.
    dir_ = fs::temp_directory_path() / ("tavren-dnscfg-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
    runner_ = std::make_shared<RecordingRunner>();
    runner_->SetHandler([this](const sys::Command& c) -> std::optional<sys::CommandOutput> {
      // Tools other than scutil get no reply from this handler, so a test can set theirs on the
      // runner, as the flush test does with Respond.
      if (c.argv[0] != "/usr/sbin/scutil") return std::nullopt;
      std::lock_guard g(mu_);
      if (auto it = scutil_.find(c.stdin_data); it != scutil_.end()) return it->second;
      // A script without an entry succeeds, so set, remove and list need an Answer just where a
      // test wants a failure or some output.
      return RecordingRunner::Ok();
    });
    Answer(kShowGlobal, RecordingRunner::Ok(kGlobalShow));
    Answer(kShowService, RecordingRunner::Ok(kServiceShow));
    env_.runner = runner_;
    env_.stateFilePath = (dir_ / "dns_state.json").string();
    env_.print = [this](std::string_view s) {
      std::lock_guard g(mu_);
      printed_ += s;
    };
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Answer(const std::string& input, sys::CommandOutput out) {
    std::lock_guard g(mu_);
    scutil_[input] = std::move(out);
  }
  std::shared_ptr<DarwinDNSConfigurator> New() {
    // Built from a copy of env_, so the runner, the state file path and the printer stay shared
    // with the test.
    auto c = DarwinDNSConfigurator::NewDarwinDNSConfigurator(env_);
    EXPECT_TRUE(c.ok());
    // Drops whatever the clean-up in the factory has run, so that the record starts with the
    // test's own calls.
    runner_->ClearRecord();
    return *c;
  }
  std::string logs() { return log_.Text(); }

  fs::path dir_;
  // Guards scutil_ and printed_, which the handler and the print callback touch while tools run.
  std::mutex mu_;
  // Replies of scutil, keyed by the complete script on its standard input.
  std::map<std::string, sys::CommandOutput> scutil_;
  std::string printed_;
  testsupport::LogCapture log_;
  std::shared_ptr<RecordingRunner> runner_;
  Env env_;
};

TEST_F(ConfiguratorTest, SetDNSWritesTheFirstServerOnlyAndRestoreRemovesIt) {
  auto c = New();
  EXPECT_EQ(c->Name(), "darwin-scutil");
  auto before = c->SetDNS({IP("100.97.0.1"), IP("100.97.0.2")});
  ASSERT_TRUE(before.ok()) << before.error().message();
  EXPECT_THAT(*before, ElementsAre(IP("192.168.1.1")));
  EXPECT_THAT(Runs(*runner_), ElementsAre(Scutil(kShowGlobal), Scutil(kShowService), Scutil(kSetScript), kFlush, kHup));
  EXPECT_THAT(c->createdKeys(), ElementsAre(kKey));
  EXPECT_EQ(Read(env_.stateFilePath),
            "{\n  \"created_keys\": [\n    \"State:/Network/Service/Tavren-Override/DNS\"\n  ]\n}");
  struct stat st {};
  ASSERT_EQ(::stat(env_.stateFilePath.c_str(), &st), 0);
  // The mask strips the file type bits, which leaves the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(logs(), HasSubstr("Added DNS override with server 100.97.0.1:53 for domains: \"\""));

  runner_->ClearRecord();
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(c->RestoreDNS());
  EXPECT_THAT(Runs(*runner_), ElementsAre(Scutil(kRemoveScript), kFlush, kHup));
  EXPECT_THAT(c->createdKeys(), IsEmpty());
  EXPECT_FALSE(fs::exists(env_.stateFilePath));
  EXPECT_THAT(logs(), HasSubstr("Cleared DNS state file"));
}

// Each case makes one step of SetDNS fail and checks the whole chain of wrapped messages, then
// that neither a key nor a state file is left behind.
TEST_F(ConfiguratorTest, FailuresOfSetDNS) {
  struct Case {
    const char* name;
    std::vector<netaddr::Addr> servers;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      // clang-format off
      {"empty list", {}, [] {}, "apply DNS servers: no DNS servers provided"},
      {"no primary service",
       {IP("100.97.0.1")},
       [this] { Answer(kShowGlobal, RecordingRunner::Ok("  No such key\n")); },
       "get current DNS: get primary service: primary service not found"},
      {"scutil fails",
       {IP("100.97.0.1")},
       [this] { Answer(kShowGlobal, RecordingRunner::Fail(1, "boom")); },
       "get current DNS: get primary service: run scutil: scutil command failed: exit status 1, output: boom"},
      {"set fails",
       {IP("100.97.0.1")},
       [this] { Answer(kSetScript, RecordingRunner::Fail(2, "denied")); },
       "apply DNS servers: set DNS servers: applying state for domains \"\", error: scutil command failed: exit "
       "status 2, output: denied"},
  };
  // clang-format on
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Earlier cases replace these two replies, so both are put back before the next configurator
    // is built.
    Answer(kShowGlobal, RecordingRunner::Ok(kGlobalShow));
    Answer(kSetScript, RecordingRunner::Ok());
    auto c = New();
    tc.arrange();
    auto r = c->SetDNS(tc.servers);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), tc.error);
    EXPECT_THAT(c->createdKeys(), IsEmpty());
    EXPECT_FALSE(fs::exists(env_.stateFilePath));
    // The case left out here is the one that gets as far as the set script. The others must stop
    // before it, the empty list included, although that one is refused after the current DNS has
    // been read.
    if (std::string(tc.name) != "set fails") {
      for (const auto& run : Runs(*runner_)) EXPECT_THAT(run, Not(HasSubstr("set State:")));
    }
  }
}

// SetDNS still succeeds when the flush fails: the override is already in the store, and the
// failure goes to the printer as a warning. FlushDNSCache returns at once, so no killall follows.
TEST_F(ConfiguratorTest, AFailedFlushIsPrintedAndTheResponderIsLeftAlone) {
  runner_->Respond(kFlush, RecordingRunner::Fail(1));
  auto c = New();
  ASSERT_TRUE(c->SetDNS({IP("100.97.0.1")}).ok());
  EXPECT_EQ(printed_, "warning: failed to flush DNS cache: flush cache: exit status 1\n");
  EXPECT_THAT(Runs(*runner_), Not(testing::Contains(kHup)));
}

// RestoreDNS stops at the key it cannot remove and never reaches clearState, so both the set and
// the state file still name it.
TEST_F(ConfiguratorTest, AKeyThatWillNotGoStaysListedForTheNextCleanup) {
  auto c = New();
  ASSERT_TRUE(c->SetDNS({IP("100.97.0.1")}).ok());
  Answer(kRemoveScript, RecordingRunner::Fail(1, "busy"));
  Error err = c->RestoreDNS();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "remove key State:/Network/Service/Tavren-Override/DNS: remove key: scutil command failed: exit status 1, "
            "output: busy");
  EXPECT_THAT(c->createdKeys(), ElementsAre(kKey));
  EXPECT_TRUE(fs::exists(env_.stateFilePath));

  // The next configurator removes it.
  Answer(kRemoveScript, RecordingRunner::Ok());
  // The failed RestoreDNS has left its run in the record; without this line the list below would
  // hold that attempt too.
  runner_->ClearRecord();
  ASSERT_TRUE(DarwinDNSConfigurator::NewDarwinDNSConfigurator(env_).ok());
  // The factory's clean-up works from the state file alone: the remove script and one flush, with
  // no list script, since sweeping is left to the free functions.
  EXPECT_THAT(Runs(*runner_), ElementsAre(Scutil(kRemoveScript), kFlush, kHup));
  EXPECT_FALSE(fs::exists(env_.stateFilePath));
  EXPECT_THAT(logs(), HasSubstr("Found DNS state from previous session, cleaning up 1 keys"));
}

TEST_F(ConfiguratorTest, TheStateFileRefusesLinksAndForeignKeys) {
  // A link planted in place of the state file: root must not write through it.
  const fs::path victim = dir_ / "victim";
  Write(victim, "precious");
  fs::create_symlink(victim, env_.stateFilePath);
  // The factory meets the link first: the clean-up fails to load it, logs that, and the
  // configurator is built all the same.
  auto c = New();
  ASSERT_TRUE(c->SetDNS({IP("100.97.0.1")}).ok()) << "the override works without crash recovery";
  EXPECT_EQ(Read(victim), "precious");
  EXPECT_THAT(logs(), HasSubstr("Failed to save DNS state for crash recovery: write state file: "));
  // Removes the link itself, not the file it points to, so that a plain state file can take its
  // place.
  fs::remove(env_.stateFilePath);

  // Keys that would inject scutil commands never reach scutil.
  Write(env_.stateFilePath,
        R"({"created_keys":["State:/Network/Service/Tavren-Override/DNS\nremove State:/Network/Global/IPv4",)"
        R"("State:/Network/Service/Other/DNS","State:/Network/Service/Tavren-a b/DNS",7,)"
        R"("State:/Network/Service/Tavren-Override/DNS"]})");
  runner_->ClearRecord();
  // Of the five entries one survives. The first ends in "IPv4" and so lacks the "/DNS" suffix,
  // "Other" fails the prefix, "a b" has a space, and 7 is no string. LoadState returns listed 5
  // and one key, hence a single remove script.
  ASSERT_FALSE(c->CleanupUncleanShutdown());
  EXPECT_THAT(Runs(*runner_), ElementsAre(Scutil(kRemoveScript), kFlush, kHup));
  EXPECT_FALSE(fs::exists(env_.stateFilePath));
  EXPECT_THAT(logs(), HasSubstr("Ignoring a key in the DNS state file"));
}

// Both files end the clean-up before any tool runs: the empty array because nothing is listed, the
// broken text because it cannot be loaded.
TEST_F(ConfiguratorTest, CleanupUncleanShutdownOnOddStateFiles) {
  auto c = New();
  Write(env_.stateFilePath, R"({"created_keys":[]})");
  EXPECT_FALSE(c->CleanupUncleanShutdown());
  EXPECT_TRUE(fs::exists(env_.stateFilePath)) << "a file without keys stays";
  Write(env_.stateFilePath, "not json");
  Error err = c->CleanupUncleanShutdown();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), testing::StartsWith("load state: unmarshal state: "));
  EXPECT_THAT(Runs(*runner_), IsEmpty());
}

// The sweep and a flush run whatever the file holds. A listed key adds its own remove script and a
// flush in front, which is why the last case expects two flushes.
TEST_F(ConfiguratorTest, CleanupStaleDarwinDNS) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::vector<std::string> runs;
    bool fileLeft;
  } cases[] = {
      // clang-format off
      {"no file", std::nullopt, {Scutil(kListScript), kFlush, kHup}, false},
      {"not JSON", "{", {Scutil(kListScript), kFlush, kHup}, false},
      {"no keys", R"({"created_keys":[]})", {Scutil(kListScript), kFlush, kHup}, true},
      {"one key",
       R"({"created_keys":["State:/Network/Service/Tavren-Override/DNS"]})",
       {Scutil(kRemoveScript), kFlush, kHup, Scutil(kListScript), kFlush, kHup},
       false},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove(env_.stateFilePath);
    if (tc.file) Write(env_.stateFilePath, *tc.file);
    runner_->ClearRecord();
    // Success is expected even for the file that is not JSON: an unreadable list must not keep the
    // sweep from running.
    EXPECT_FALSE(CleanupStaleDarwinDNS(env_));
    EXPECT_EQ(Runs(*runner_), tc.runs);
    EXPECT_EQ(fs::exists(env_.stateFilePath), tc.fileLeft);
  }
}

// An empty listing ends the sweep after one run. Otherwise the keys found go into one script, so
// the number of scutil runs does not grow with the number of keys.
TEST_F(ConfiguratorTest, SweepRemovesEveryKeyOfThisProgramInOneRun) {
  EXPECT_FALSE(SweepTavrenScutilKeys(env_));
  EXPECT_THAT(Runs(*runner_), ElementsAre(Scutil(kListScript)));
  // The message looked for begins with "清理", which means "clean up"; it must not appear when
  // nothing was found.
  EXPECT_THAT(logs(), Not(HasSubstr("清理")));

  // Three keys are listed, but "Tavren-x;rm" has a ';' in its name and fails IsTavrenDNSKey. Two
  // reach the remove script, and the log line below counts the same two.
  Answer(kListScript, RecordingRunner::Ok("  subKey [0] = State:/Network/Service/Tavren-Override/DNS\n"
                                          "  subKey [1] = State:/Network/Service/Tavren-utun4/DNS\n"
                                          "  subKey [2] = State:/Network/Service/Tavren-x;rm/DNS\n"));
  runner_->ClearRecord();
  EXPECT_FALSE(SweepTavrenScutilKeys(env_));
  EXPECT_THAT(Runs(*runner_),
              ElementsAre(Scutil(kListScript), Scutil("open\nremove State:/Network/Service/Tavren-Override/DNS\n"
                                                      "remove State:/Network/Service/Tavren-utun4/DNS\nquit\n")));
  EXPECT_THAT(logs(), HasSubstr("清理 2 个遗留的 scutil DNS 配置键"));

  Answer(kListScript, RecordingRunner::Fail(1, "no store"));
  EXPECT_EQ(SweepTavrenScutilKeys(env_).message(),
            "scutil list: scutil command failed: exit status 1, output: no store");
}

TEST(ScutilParsers, PrimaryServiceAndServerAddresses) {
  EXPECT_EQ(*ParsePrimaryService(kGlobalShow), "8A5D2F3C-1234-4C5B-9D0E-3F6A7B8C9D0E");
  EXPECT_FALSE(ParsePrimaryService("  No such key\n").ok());
  EXPECT_THAT(ParseServerAddresses(kServiceShow), ElementsAre(IP("192.168.1.1")));
  // The colons of the IPv6 address must not be taken for separators, and "ServerPort : 53" after
  // the closing brace must not be read as an entry.
  EXPECT_THAT(ParseServerAddresses("<dictionary> {\n  ServerAddresses : <array> {\n    0 : 2001:db8::53\n"
                                   "    1 : 10.0.0.53\n  }\n  ServerPort : 53\n}\n"),
              ElementsAre(IP("2001:db8::53"), IP("10.0.0.53")));
  EXPECT_THAT(ParseServerAddresses("  No such key\n"), IsEmpty());
  EXPECT_TRUE(IsTavrenDNSKey(kKey));
  // Each of these breaks one rule: an empty name, a line feed in the name, a foreign prefix, a
  // space after the suffix, and a slash inside the name.
  for (const char* bad : {"State:/Network/Service/Tavren-/DNS", "State:/Network/Service/Tavren-a\n/DNS",
                          "State:/Network/Service/Other/DNS", "State:/Network/Service/Tavren-a/DNS ",
                          "State:/Network/Service/Tavren-a/b/DNS"}) {
    EXPECT_FALSE(IsTavrenDNSKey(bad)) << bad;
  }
}

// The whole road on the Linux layer: the resolver file follows the override and comes back.
TEST_F(ConfiguratorTest, OnTheLinuxLayerTheResolverFileFollows) {
  // The test needs a mount namespace of its own; where that is refused, it is skipped rather than
  // failed.
  if (!sys::testing::EnterPrivateMountNamespace()) GTEST_SKIP() << "needs the right to mount (root)";
  fs::create_directories(dir_ / "etc");
  sys::DNSToolPaths paths;
  paths.resolv_conf = (dir_ / "etc/resolv.conf").string();
  paths.state_folder = (dir_ / "store").string();
  const std::string original = "nameserver 192.168.1.1\n";
  Write(paths.resolv_conf, original);
  // Replaces the recording runner, so the scripts now take effect on the resolver file and the
  // store below dir_ instead of being noted down.
  env_.runner = sys::NewMacOSDNSToolRunner(nullptr, paths);
  auto c = DarwinDNSConfigurator::NewDarwinDNSConfigurator(env_);
  ASSERT_TRUE(c.ok());
  auto before = (*c)->SetDNS({IP("100.97.0.1")});
  ASSERT_TRUE(before.ok()) << before.error().message();
  EXPECT_THAT(*before, ElementsAre(IP("192.168.1.1")));
  EXPECT_THAT(Read(paths.resolv_conf), HasSubstr("\nnameserver 100.97.0.1\n"));
  EXPECT_THAT(*(*c)->GetCurrentDNS(), ElementsAre(IP("192.168.1.1"))) << "the system's servers stay visible";

  // A crash: a fresh process cleans up from the state file and the sweep.
  ASSERT_FALSE(CleanupStaleDarwinDNS(env_));
  EXPECT_EQ(Read(paths.resolv_conf), original);
  // The same configurator goes on after the free function has removed its key and file. Its set
  // still holds the key, so the second SetDNS adds no duplicate, and RestoreDNS has one key to
  // remove.
  ASSERT_TRUE((*c)->SetDNS({IP("100.97.0.1")}).ok());
  ASSERT_FALSE((*c)->RestoreDNS());
  EXPECT_EQ(Read(paths.resolv_conf), original);
}

}  // namespace
}  // namespace tavren::dns::platform
