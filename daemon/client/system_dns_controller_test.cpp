// The system DNS of a run: what a change of the system's resolvers reaches (a real monitor over a
// recording runner on the fake clock), and the DNS override with its watchdog process (a fake
// configurator; the watchdog is a shell that sleeps).
#include "daemon/client/system_dns_controller.h"

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sys/recording_runner.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tavren::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Servers = std::vector<std::string>;

// "scutil --dns" output listing the servers.
std::string ScutilOutput(const Servers& servers) {
  std::string out = "DNS configuration\n\nresolver #1\n";
  for (size_t i = 0; i < servers.size(); i++) {
    out += "  nameserver[" + std::to_string(i) + "] : " + servers[i] + "\n";
  }
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SystemDnsControllerTest : public ::testing::Test {
 protected:
  // A controller whose monitor reads `system` through the recording runner.
  std::unique_ptr<SystemDnsController> Controller(SystemDnsController::Env env = {}) {
    env.interval = 30s;
    env.newMonitor = [this](async::Duration interval, dns::SystemDNSMonitor::ChangeFunc f) {
      dns::SystemDNSMonitorEnv m;
      m.runner = runner;
      m.resolvConfPath = "/nonexistent";
      m.clock = &clock;
      m.probe = [](const std::string&) { return Error(); };
      return dns::SystemDNSMonitor::NewSystemDNSMonitor(interval, std::move(f), m);
    };
    env.storeServers = [this](const Servers& s, bool upstreamToo) {
      std::lock_guard g(mu);
      stored.push_back({s, upstreamToo});
    };
    env.publicDNSChanged = [this](const Servers& s) {
      std::lock_guard g(mu);
      followed.push_back(s);
    };
    return std::make_unique<SystemDnsController>(std::move(env));
  }

  testsupport::LogCapture log;
  async::FakeClock clock;
  std::shared_ptr<sys::RecordingRunner> runner = std::make_shared<sys::RecordingRunner>();
  std::mutex mu;
  std::vector<std::pair<Servers, bool>> stored;
  std::vector<Servers> followed;
};

// The first reading is applied before StartMonitor returns: the public servers always follow, the
// upstream servers only unless configured with anything but exactly the default.
TEST_F(SystemDnsControllerTest, ResolversBecomePublicAndUnlessStaticUpstreamServers) {
  struct Case {
    const char* name;
    Servers upstream;
    Servers system;
    bool wantStored;
    bool wantUpstreamToo;
  } cases[] = {
      // clang-format off
      {"default upstream follows", {"8.8.8.8:53"}, {"192.168.1.1"}, true, true},
      {"none configured follows", {}, {"192.168.1.1"}, true, true},
      {"static upstream stays", {"10.0.0.1:53"}, {"192.168.1.1"}, true, false},
      {"default among others is static", {"8.8.8.8:53", "1.1.1.1:53"}, {"192.168.1.1"}, true, false},
      {"nothing usable changes nothing", {"8.8.8.8:53"}, {"127.0.0.1"}, false, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stored.clear();
    followed.clear();
    runner->SetDefault(sys::RecordingRunner::Ok(ScutilOutput(c.system)));
    auto controller = Controller();
    const size_t staticLines = Count(log.Text(), "UpstreamDNS is statically configured");
    const size_t keptLines = Count(log.Text(), "Not updating UpstreamDNS: statically configured to");
    controller->StartMonitor(async::Context::Background(), c.upstream);
    const bool isStatic = c.wantStored && !c.wantUpstreamToo;
    EXPECT_EQ(Count(log.Text(), "UpstreamDNS is statically configured"), staticLines + (isStatic ? 1 : 0));
    if (!c.wantStored) {
      EXPECT_TRUE(stored.empty());
      EXPECT_TRUE(followed.empty());
    } else {
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(stored[0].first, Servers{"192.168.1.1:53"});
      EXPECT_EQ(stored[0].second, c.wantUpstreamToo);
      EXPECT_EQ(followed, std::vector<Servers>{{"192.168.1.1:53"}});
      EXPECT_THAT(log.Text(), HasSubstr("Applying system DNS: [192.168.1.1:53]"));
      EXPECT_EQ(Count(log.Text(), "Not updating UpstreamDNS: statically configured to"),
                keptLines + (isStatic ? 1 : 0));
    }
    controller->StopMonitor();
  }
}

// Polls every interval until stopped; a change in between reaches the run.
TEST_F(SystemDnsControllerTest, PollsUntilStopped) {
  runner->SetDefault(sys::RecordingRunner::Ok(ScutilOutput({"192.168.1.1"})));
  auto controller = Controller();
  controller->StartMonitor(async::Context::Background(), {});
  runner->SetDefault(sys::RecordingRunner::Ok(ScutilOutput({"10.1.1.1"})));
  const size_t reads = runner->Lines().size();
  for (int i = 0; i < 200 && runner->Lines().size() == reads; ++i) {
    clock.Advance(30s);
    std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard g(mu);
      if (stored.size() == 2) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  {
    std::lock_guard g(mu);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].first, Servers{"10.1.1.1:53"});
  }
  controller->StopMonitor();
  const size_t after = runner->Lines().size();
  clock.Advance(300s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runner->Lines().size(), after) << "a stopped monitor reads no more";
}

class FakeConfigurator : public dns::platform::DNSConfigurator {
 public:
  Error CleanupUncleanShutdown() override { return {}; }
  Result<std::vector<netaddr::Addr>> GetCurrentDNS() override { return std::vector<netaddr::Addr>{}; }
  std::string Name() const override { return "fake"; }
  Error RestoreDNS() override { return {}; }
  Result<std::vector<netaddr::Addr>> SetDNS(const std::vector<netaddr::Addr>&) override {
    if (setErr) return setErr;
    return std::vector<netaddr::Addr>{};
  }
  Error setErr;
};

// The override starts one watchdog process; a second set-up while it runs starts none, and after the
// restore the next set-up starts a new one. Without a role, or when the override fails, none starts.
TEST_F(SystemDnsControllerTest, OverrideStartsOneWatchdogAtATime) {
  testsupport::TempDir tmp("tavren-sysdns");
  const fs::path dir = tmp.path();
  dns::platform::Env platformEnv;
  platformEnv.runner = runner;
  platformEnv.stateFilePath = (dir / "dns_state.json").string();
  platformEnv.print = [](std::string_view) {};
  auto configurator = std::make_shared<FakeConfigurator>();
  auto manager = std::make_shared<dns::override::Manager>(
      platformEnv, [configurator] { return Result<std::shared_ptr<dns::platform::DNSConfigurator>>(configurator); });
  const auto proxy = *netaddr::Addr::Parse("100.96.128.1");
  struct Case {
    const char* name;
    Servers subcommand;
    Error setErr;
    size_t wantSpawns;  // over set-up, set-up, restore, set-up
    const char* wantLine;
  } cases[] = {
      // clang-format off
      {"watchdog", {"-c", "sleep 30", "sh"}, Error(), 2, "DNS watchdog spawned"},
      {"no role", {}, Error(), 0, "DNS watchdog disabled (no WatchdogSubcommand configured)"},
      {"override fails", {"-c", "sleep 30", "sh"}, Error::New("scutil failed"), 0, "Failed to setup DNS override"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configurator->setErr = c.setErr;
    SystemDnsController::Env env;
    env.dnsOverride = manager;
    env.watchdogExecutable = "/bin/sh";
    env.watchdogSubcommand = c.subcommand;
    env.watchdogLogFile = (dir / "watchdog.log").string();
    auto controller = Controller(env);
    const size_t before = Count(log.Text(), "DNS watchdog spawned");
    controller->SetupOverride("utun7", proxy);
    controller->SetupOverride("utun7", proxy);
    EXPECT_FALSE(controller->RestoreOverride());
    controller->SetupOverride("utun7", proxy);
    EXPECT_FALSE(controller->RestoreOverride());
    EXPECT_EQ(Count(log.Text(), "DNS watchdog spawned"), before + c.wantSpawns);
    EXPECT_THAT(log.Text(), HasSubstr(c.wantLine));
  }
  // Without an override manager the system DNS is never touched and nothing is started.
  auto controller = Controller();
  const size_t before = Count(log.Text(), "DNS watchdog");
  controller->SetupOverride("utun7", proxy);
  EXPECT_FALSE(controller->RestoreOverride());
  EXPECT_EQ(Count(log.Text(), "DNS watchdog"), before);
}

}  // namespace
}  // namespace tavren::client
