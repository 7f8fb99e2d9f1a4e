// The override manager over a fake configurator (order, failures, restore without set-up) and the
// reset the watchdog and "reset-dns" run, over a recording runner.
#include "daemon/internal/dns/override/manager.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/internal/logger/logger.h"
#include "tests/support/log_capture.h"
#include "platform/sys/recording_runner.h"

namespace tavren::dns::override {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using sys::RecordingRunner;

// Plays the configurator for the Manager and writes each DNS call into a shared list, so a test
// can check the order of calls. CleanupUncleanShutdown and Name stay out of the list.
class FakeConfigurator : public platform::DNSConfigurator {
 public:
  explicit FakeConfigurator(std::vector<std::string>* calls) : calls_(calls) {}
  Error CleanupUncleanShutdown() override { return {}; }
  Result<std::vector<netaddr::Addr>> GetCurrentDNS() override {
    calls_->push_back("GetCurrentDNS");
    if (getFails) return Error::New("no primary service");
    return std::vector<netaddr::Addr>{*netaddr::Addr::Parse("192.168.1.1")};
  }
  std::string Name() const override { return "fake"; }
  Error RestoreDNS() override {
    calls_->push_back("RestoreDNS");
    return restoreErr;
  }
  Result<std::vector<netaddr::Addr>> SetDNS(const std::vector<netaddr::Addr>& servers) override {
    // Only the first server is recorded, and front() needs a non-empty list. The call is noted
    // before setErr is looked at, so a failing SetDNS still shows up.
    calls_->push_back("SetDNS " + servers.front().String());
    if (setErr) return setErr;
    return std::vector<netaddr::Addr>{*netaddr::Addr::Parse("192.168.1.1")};
  }
  // Switches a test sets to make a call fail. An Error left empty converts to false and means
  // success.
  bool getFails = false;
  Error setErr, restoreErr;

 private:
  // Borrowed from the fixture, which must outlive the fake.
  std::vector<std::string>* calls_;
};

// Gives each test a recording runner, a private state file and the fake configurator, so neither
// the system's DNS nor its real state file is touched.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running side by side out of each other's
    // state file.
    dir_ = fs::temp_directory_path() / ("tavren-override-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
    runner_ = std::make_shared<RecordingRunner>();
    env_.runner = runner_;
    env_.stateFilePath = (dir_ / "dns_state.json").string();
    env_.print = [](std::string_view) {};
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Manager holds a mutex and cannot be moved; returning it straight from its constructor call
  // builds it in the caller's variable. The factory captures the fixture, so the Manager must not
  // outlive the test.
  Manager NewManager() {
    return Manager(env_, [this]() -> Result<std::shared_ptr<platform::DNSConfigurator>> {
      // Recorded so that creating the configurator has its place in the order of calls too.
      calls_.push_back("new");
      return std::shared_ptr<platform::DNSConfigurator>(fake_);
    });
  }
  std::string logs() { return log_.Text(); }

  fs::path dir_;
  std::shared_ptr<RecordingRunner> runner_;
  platform::Env env_;
  std::vector<std::string> calls_;
  // Takes the address of calls_, so it has to stay declared after it: members are built in this
  // order and destroyed in reverse.
  std::shared_ptr<FakeConfigurator> fake_ = std::make_shared<FakeConfigurator>(&calls_);
  testsupport::LogCapture log_;
};

// A scutil run shows up as the bare path, because its commands travel on stdin and not as
// arguments.
const std::string kList = "/usr/sbin/scutil";

TEST_F(ManagerTest, SetupCleansUpFirstThenPointsTheDNSAtTheProxy) {
  Manager m = NewManager();
  ASSERT_FALSE(m.Setup("utun4", *netaddr::Addr::Parse("100.97.0.1")));
  EXPECT_THAT(calls_, ElementsAre("new", "GetCurrentDNS", "SetDNS 100.97.0.1"));
  // The stale clean-up: sweep and the two flushes.
  EXPECT_THAT(runner_->Lines(), ElementsAre(kList, "/usr/bin/dscacheutil -flushcache", "killall -HUP mDNSResponder"));
  for (const char* line : {"Using Darwin scutil DNS configurator", "Current DNS servers: [192.168.1.1]",
                           "Setting DNS servers to: [100.97.0.1]", "Original DNS servers backed up: [192.168.1.1]",
                           "Stale DNS state cleanup completed successfully"}) {
    EXPECT_THAT(logs(), HasSubstr(line));
  }
  ASSERT_FALSE(m.Restore());
  EXPECT_EQ(calls_.back(), "RestoreDNS");
  EXPECT_THAT(logs(), HasSubstr("DNS configuration restored successfully"));
  // Restoring again, or without a set-up, does nothing.
  calls_.clear();
  // The first Restore let go of the configurator, so this one finds none and returns nil.
  ASSERT_FALSE(m.Restore());
  EXPECT_TRUE(calls_.empty());
  EXPECT_THAT(logs(), HasSubstr("No DNS configurator to restore"));
}

TEST_F(ManagerTest, AFailedSetDNSStillLetsRestoreRun) {
  // A failed GetCurrentDNS is only logged and Setup goes on to SetDNS; it is the SetDNS error that
  // Setup returns.
  fake_->getFails = true;
  fake_->setErr = Error::New("apply DNS servers: boom");
  Manager m = NewManager();
  Error err = m.Setup("utun4", *netaddr::Addr::Parse("100.97.0.1"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to set DNS: apply DNS servers: boom");
  EXPECT_THAT(logs(), HasSubstr("Could not get current DNS: no primary service"));
  fake_->restoreErr = Error::New("remove key: busy");
  // Setup failed, yet the configurator was kept, so Restore still reaches it and can undo a
  // half-applied change.
  Error r = m.Restore();
  EXPECT_EQ(r.message(), "failed to restore DNS: remove key: busy");
  EXPECT_EQ(calls_.back(), "RestoreDNS");
}

TEST_F(ManagerTest, ForceResetWithNothingLeftFlushesAndSucceeds) {
  ASSERT_FALSE(ForceResetDNS("utun9", env_));
  auto cmds = runner_->Commands();
  ASSERT_EQ(cmds.size(), 4u);
  // Commands 0 and 3 are the two sweeps, one inside CleanupStaleState and one after it. Each lists
  // keys, finds none and so sends no remove command; 1 and 2 are the cache flushes.
  for (size_t i : {0u, 3u}) EXPECT_EQ(cmds[i].stdin_data, "open\nlist State:/Network/Service/Tavren-.*/DNS\nquit\n");
  EXPECT_THAT(runner_->Lines(),
              ElementsAre(kList, "/usr/bin/dscacheutil -flushcache", "killall -HUP mDNSResponder", kList));
  EXPECT_THAT(logs(), HasSubstr("Forcing DNS reset on Darwin (interface=utun9)"));
}

TEST_F(ManagerTest, ForceResetReportsAnUnreadableStateFileAndSweepsAnyway) {
  // Reading a folder gives neither a not-found nor an unmarshal error, the two cases the clean-up
  // forgives, so the read error comes back to the caller.
  fs::create_directories(env_.stateFilePath);  // a folder where the file should be
  Error err = ForceResetDNS("utun9", env_);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), testing::StartsWith("Darwin DNS cleanup: read state file: "));
  // The same four commands as with no state file: list, two flushes, list. The read error did not
  // cut the reset short.
  EXPECT_EQ(runner_->Lines().size(), 4u);
  runner_->SetDefault(RecordingRunner::Fail(1, "down"));
  // The folder is empty, so a plain remove is enough. With no state file the first step succeeds,
  // which leaves the failing runner as the only source of trouble.
  fs::remove(env_.stateFilePath);
  EXPECT_FALSE(ForceResetDNS("utun9", env_)) << "a failed sweep is only logged";
  EXPECT_THAT(logs(), HasSubstr("ForceResetDNS: scutil sweep failed: scutil list: "));
}

}  // namespace
}  // namespace tavren::dns::override
