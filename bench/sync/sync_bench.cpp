// Applies "client/sync" messages of 1,000 sites to a run that has 1,000 and prints what each costs:
// wall time and the CPU time of the process (the handler runs on the calling thread; the peer monitor
// is a no-op so that only the reconciliation is measured).
#include <sys/resource.h>

#include <cstdio>

#include "daemon/client/client_test_fixture.h"

namespace tavren::client {
namespace {

// Brings a client run up through the connect fixture with generated sites, then delivers three
// site lists over the fake channel and prints the time around each delivery. SiteJson and Key
// derive their values from the site number alone, so entries differ between lists only where the
// test edits them. Order matters: the connect message hands over the thousand sites before the
// first sync, and each later sync meets the state the one before left. QuietMonitor, injected
// during SetUp, answers at once with success or a neutral value.
class QuietMonitor : public peers::PeerMonitorLike {
 public:
  Error AddPeer(int64_t, const std::string&, const std::string&, const std::vector<std::string>&,
                const std::vector<std::string>&) override {
    return {};
  }
  void UpdatePeerEndpoint(int64_t, const std::string&, const std::vector<std::string>&) override {}
  void UpdateHolepunchEndpoint(int64_t, const std::string&) override {}
  void UpdateLocalEndpoints(int64_t, const std::vector<std::string>&) override {}
  void RemovePeer(int64_t) override {}
  bool IsPeerRelayed(int64_t) override { return false; }
  void SetForceRelay(bool) override {}
  void Start() override {}
  void Close() override {}
  void SetRelay(const std::string&, const std::string&) override {}
  void ClearRelay() override {}
  void SetPublicDNS(std::vector<std::string>) override {}
  Error TriggerProbe(const async::Context&) override { return {}; }
  void MarkPeerRelayed(int64_t, bool) override {}
  void SetLocalConnectionCallbacks(std::function<void(int64_t, const std::string&)>,
                                   std::function<void(int64_t)>) override {}
  void SetStatusChangeCallback(std::function<void(int64_t)>) override {}
  Quality GetConnectionQuality(int64_t) override { return {}; }
  Error RequestRelay(int64_t) override { return {}; }
  // Calls done before returning, on the caller's thread, so no path test stays pending during a
  // measurement.
  void RapidTestPaths(const async::Context&, int64_t, const std::string&, const std::vector<std::string>&,
                      std::function<void(std::string, bool)> done) override {
    done("", true);
  }
  std::shared_ptr<peers::monitor::PeerMonitor> Monitor() override { return nullptr; }
};

std::string Key(int i) {
  // 32 bytes in standard Base64: 42 characters of the site's digits, then "A=".
  std::string digits = std::to_string(i);
  std::string k;
  while (k.size() < 42) k += digits;
  // The loop can overshoot: for site 1000, eleven copies of four digits make 44 characters, cut
  // here to 42.
  k.resize(42);
  // Digits 0 to 9 become A to J, so site 12 starts with BCBC.
  for (auto& c : k) c = static_cast<char>('A' + (c - '0'));
  return k + "A=";
}

nlohmann::json SiteJson(int i) {
  return {{"siteId", i},
          {"name", "site" + std::to_string(i)},
          {"publicKey", Key(i)},
          {"endpoint", "192.0.2." + std::to_string(i % 250 + 1) + ":51820"},
          {"serverIP", "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)},
          {"remoteSubnets", {"10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0/24"}}};
}

// User plus system time over all threads of the process, so a difference can exceed the wall time.
double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

class SyncBench : public ConnectTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, so the replacement is in place for whatever that builds.
    tweakDeps = [](Deps& d) {
      d.newMonitor = [](const peers::MonitorParams&) { return std::make_shared<QuietMonitor>(); };
    };
    ConnectTest::SetUp();
    logger::SetLevel(logger::LogLevel::Warn);
  }
  void Measure(const char* what, const std::shared_ptr<FakeChannel>& ch, const nlohmann::json& data) {
    // Read outside the wall-clock interval, so the getrusage calls don't count towards the wall
    // time.
    const double cpu = CpuMs();
    const auto start = std::chrono::steady_clock::now();
    ch->Deliver("client/sync", data);
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-58s wall %8.2f ms  cpu %8.2f ms\n", what, wall, CpuMs() - cpu);
  }
};

TEST_F(SyncBench, ThousandSites) {
  nlohmann::json sites = nlohmann::json::array();
  for (int i = 1; i <= 1000; ++i) sites.push_back(SiteJson(i));
  auto ch = StartRun(Config());
  ConnectCallback(ch);
  ch->Deliver("client/wg/connect",
              {{"tunnelIP", "100.96.0.2/32"}, {"utilitySubnet", "100.97.0.0/24"}, {"sites", sites}});

  // Erasing before appending drops site 1000, not the new 1001, and keeps the list at 1000
  // entries.
  nlohmann::json next = sites;
  next[0]["endpoint"] = "192.0.2.99:51820";  // one changed
  next.erase(next.size() - 1);               // one removed
  next.push_back(SiteJson(1001));            // one added (asked for)
  Measure("sync 1000 sites: 1 changed, 1 removed, 1 added", ch, {{"sites", next}});
  Measure("sync 1000 sites: nothing changed", ch, {{"sites", next}});
  Measure("sync 1000 sites: nothing changed (again)", ch, {{"sites", next}});
}

}  // namespace
}  // namespace tavren::client

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
