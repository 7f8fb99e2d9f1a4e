// The system DNS monitor: the two readers on real output, and the monitor's decisions (what it
// probes, what it reports, exclusion, the retry after a failed check) on a fake clock with a
// scripted scutil and probe; the real probe against a loopback server that refuses.
#include "daemon/internal/dns/system_dns_monitor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sys/recording_runner.h"

namespace tavren::dns {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using sys::RecordingRunner;

// "scutil --dns" of a Mac on Wi-Fi with a VPN's supplemental resolver and a scoped section.
constexpr const char* kScutilDNS = R"(DNS configuration

resolver #1
  search domain[0] : lan
  nameserver[0] : 127.0.0.1
  nameserver[1] : 192.168.1.1
  nameserver[2] : fe80::1%en0
  nameserver[3] : 2001:db8::53
  nameserver[4] : 192.168.1.1
  if_index : 14 (en0)
  flags    : Request A records, Request AAAA records
  reach    : 0x00020002 (Reachable,Directly Reachable Address)

resolver #2
  domain   : local
  options  : mdns
  timeout  : 5
  flags    : Request A records, Request AAAA records
  reach    : 0x00000000 (Not Reachable)
  order    : 300000

resolver #3
  nameserver[0] : 169.254.10.10
  nameserver[1] : garbage
  flags    : Supplemental, Request A records
  reach    : 0x00000002 (Reachable)

DNS configuration (for scoped queries)

resolver #1
  search domain[0] : lan
  nameserver[0] : 10.9.9.9
  if_index : 14 (en0)
  flags    : Scoped, Request A records, Request AAAA records
  reach    : 0x00020002 (Reachable,Directly Reachable Address)
)";

TEST(SystemDNSReaders, ScutilOutputYieldsTheUnscopedServersOnly) {
  EXPECT_THAT(parseScutilDNS(kScutilDNS), ElementsAre("192.168.1.1:53", "[2001:db8::53]:53"));
  // An IPv4-mapped address comes out as plain IPv4, hence without brackets.
  EXPECT_THAT(parseScutilDNS("DNS configuration\n\nresolver #1\n  nameserver[0] : ::ffff:10.1.2.3\n"),
              ElementsAre("10.1.2.3:53"));
  EXPECT_THAT(parseScutilDNS(""), IsEmpty());
}

TEST(SystemDNSReaders, ResolvConf) {
  const std::string path = std::filesystem::temp_directory_path() / ("tavren-resolv-" + std::to_string(::getpid()));
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the parser opens it.
  std::ofstream(path) << "# comment\nsearch lan\nnameserver 10.0.0.53\nnameserver\t::1\nnameserver 2001:db8::1\n"
                         "nameserver nope\n  nameserver 10.0.0.53\nnameserver 169.254.1.1\n";
  EXPECT_THAT(parseMacResolvConf(path), ElementsAre("10.0.0.53:53", "[2001:db8::1]:53"));
  std::filesystem::remove(path);
  EXPECT_THAT(parseMacResolvConf(path), IsEmpty());
}

// Drives a monitor whose command output, clock and probe are all scripted. A test sets the
// system's list, calls Start, moves time with Tick and then looks at what was probed and reported.
// mu_ guards the records because probes run on threads of their own and later changes arrive on
// the polling task.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::make_shared<RecordingRunner>();
    SetSystem({"192.168.1.1"});
    env_.runner = runner_;
    // With no file to fall back on, the resolvers of the machine running the test cannot slip into
    // a result.
    env_.resolvConfPath = "/nonexistent/resolv.conf";
    env_.clock = &clock_;
    env_.probe = [this](const std::string& s) -> Error {
      std::lock_guard g(mu_);
      probed_.push_back(s);
      if (dead_.count(s)) return Error::New("i/o timeout", ErrorKind::kTimeout);
      return {};
    };
    monitor_ = SystemDNSMonitor::NewSystemDNSMonitor(
        30s,
        [this](const std::vector<std::string>& l) {
          std::lock_guard g(mu_);
          changes_.push_back(l);
        },
        env_);
  }
  // The polling task has to end before the members its callbacks use are destroyed; several of
  // them are declared after monitor_ and so go first.
  void TearDown() override { monitor_->Stop(); }

  void SetSystem(const std::vector<std::string>& servers) {
    std::string out = "DNS configuration\n\nresolver #1\n";
    for (size_t i = 0; i < servers.size(); i++) out += "  nameserver[" + std::to_string(i) + "] : " + servers[i] + "\n";
    runner_->SetDefault(RecordingRunner::Ok(out));
  }
  // One polling interval passes and its check has ended.
  void Tick() {
    // The task must already be asleep, so that advancing the clock ends a wait that has begun.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    size_t before = runner_->Lines().size();
    clock_.Advance(30s);
    // A new command line shows that the round has started, not that it has finished. The loop
    // gives up after about 2 s of real time; the next wait for a timer covers the probes and the
    // callback.
    for (int i = 0; i < 2000 && runner_->Lines().size() == before; i++) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(clock_.WaitForTimers(1)) << "the task is waiting for the next tick";
  }
  std::vector<std::string> TakeProbed() {
    std::lock_guard g(mu_);
    // Emptying the record lets each check see only the probes made since the previous call.
    return std::exchange(probed_, {});
  }
  std::vector<std::vector<std::string>> Changes() {
    std::lock_guard g(mu_);
    return changes_;
  }

  // Declared before monitor_, and therefore destroyed after it, because the monitor keeps a
  // reference to the clock.
  async::FakeClock clock_;
  std::shared_ptr<RecordingRunner> runner_;
  SystemDNSMonitorEnv env_;
  std::shared_ptr<SystemDNSMonitor> monitor_;
  std::mutex mu_;
  std::vector<std::string> probed_;
  std::set<std::string> dead_;
  std::vector<std::vector<std::string>> changes_;
};

TEST_F(MonitorTest, ReportsTheFirstHealthyListBeforeStartReturnsAndThenOnlyChanges) {
  monitor_->Start(async::Context::Background());
  // No tick has passed yet, so this report can come only from the round inside Start.
  EXPECT_THAT(Changes(), ElementsAre(ElementsAre("192.168.1.1:53")));
  EXPECT_THAT(runner_->Lines(), ElementsAre("/usr/sbin/scutil --dns"));
  EXPECT_THAT(TakeProbed(), ElementsAre("192.168.1.1:53"));

  Tick();  // the same list: not probed
  EXPECT_THAT(TakeProbed(), IsEmpty());

  SetSystem({"10.0.0.53", "192.168.1.1"});
  Tick();
  EXPECT_THAT(TakeProbed(), UnorderedElementsAre("10.0.0.53:53", "192.168.1.1:53"));
  SetSystem({"192.168.1.1", "10.0.0.53"});  // only reordered
  Tick();
  EXPECT_THAT(TakeProbed(), IsEmpty());
  EXPECT_EQ(Changes().size(), 2u);
  // The reordered list was not applied, so the order from the earlier change still stands.
  EXPECT_THAT(monitor_->Current(), ElementsAre("10.0.0.53:53", "192.168.1.1:53"));
}

TEST_F(MonitorTest, SilentServersAreDroppedAndNotProbedAgainUntilTheListChanges) {
  monitor_->Start(async::Context::Background());
  TakeProbed();
  SetSystem({"10.0.0.53", "10.0.0.54"});
  dead_ = {"10.0.0.53:53", "10.0.0.54:53"};
  Tick();
  EXPECT_THAT(TakeProbed(), UnorderedElementsAre("10.0.0.53:53", "10.0.0.54:53"));
  // The one change counted here is the report made by Start.
  EXPECT_EQ(Changes().size(), 1u) << "nothing reported while every new server fails";
  EXPECT_THAT(monitor_->Current(), ElementsAre("192.168.1.1:53"));
  // The same silent list on later ticks (even once one of them would answer): no probe, no change.
  dead_ = {"10.0.0.54:53"};
  Tick();
  Tick();
  EXPECT_THAT(TakeProbed(), IsEmpty());
  EXPECT_EQ(Changes().size(), 1u);
  // The system's list changes: the new candidates are probed and the one that answers is taken.
  SetSystem({"10.0.0.53", "10.0.0.54", "10.0.0.55"});
  dead_ = {"10.0.0.54:53", "10.0.0.55:53"};
  Tick();
  EXPECT_THAT(TakeProbed(), UnorderedElementsAre("10.0.0.53:53", "10.0.0.54:53", "10.0.0.55:53"));
  EXPECT_THAT(Changes().back(), ElementsAre("10.0.0.53:53"));
  // The comparison uses the three raw candidates, not the single healthy server, so the unchanged
  // list is recognised although two of its entries failed.
  Tick();
  EXPECT_THAT(TakeProbed(), IsEmpty()) << "a list that passed is not probed again";
}

TEST_F(MonitorTest, TheProxysOwnAddressIsNeverReported) {
  monitor_->SetExcludeIP(*netaddr::Addr::Parse("::ffff:100.97.0.1"));
  SetSystem({"100.97.0.1"});
  monitor_->Start(async::Context::Background());
  EXPECT_THAT(Changes(), IsEmpty());
  EXPECT_THAT(TakeProbed(), IsEmpty());
  // The first entry is excluded, and the second splits but its host is no address, so it is
  // dropped. "bogus" does not split, reaches the probe and passes, since the scripted probe fails
  // only for entries in dead_.
  monitor_->ReportExternal({"100.97.0.1:53", "not-an-ip:53", "bogus", "10.1.1.1:53"});
  EXPECT_THAT(Changes(), ElementsAre(ElementsAre("bogus", "10.1.1.1:53")));
}

TEST_F(MonitorTest, FallsBackToTheResolverFileAndStopsTwice) {
  const std::string path = std::filesystem::temp_directory_path() / ("tavren-mon-" + std::to_string(::getpid()));
  std::ofstream(path) << "nameserver 10.2.2.2\n";
  env_.resolvConfPath = path;
  runner_->SetDefault(RecordingRunner::Fail(1, "scutil: not found"));
  // A second monitor is needed because the one from SetUp was built from env_ before the path
  // changed. That one is never started, and stopping it in TearDown has no task to wait for.
  auto m = SystemDNSMonitor::NewSystemDNSMonitor(
      30s,
      [this](const std::vector<std::string>& l) {
        std::lock_guard g(mu_);
        changes_.push_back(l);
      },
      env_);
  m->Start(async::Context::Background());
  EXPECT_THAT(Changes(), ElementsAre(ElementsAre("10.2.2.2:53")));
  m->Stop();
  // Finds stopped_ already set and returns at once, as does the call from the destructor.
  m->Stop();
  std::filesystem::remove(path);
}

TEST_F(MonitorTest, TheRunsContextEndsPolling) {
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  monitor_->Start(ctx);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  cancel();
  // Cancelling wakes the sleeping task on its own thread, so the timer may vanish a little later;
  // the loop allows about 2 s.
  for (int i = 0; i < 2000 && clock_.PendingTimers() > 0; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST(ProbeDNSServer, ARefusalCountsAsAnAnswer) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one, and getsockname then reads it
  // back for the probe's address. Binding before the thread starts means an early query waits in
  // the socket's buffer.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<uint8_t> query;
  std::thread server([&] {
    uint8_t buf[512];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    // Also covers a failed receive, which gives -1. A DNS header is 12 bytes, and the flag bytes
    // changed below lie inside it.
    if (n < 12) return;
    query.assign(buf, buf + n);
    buf[2] |= 0x80;                                      // a response
    buf[3] = static_cast<uint8_t>((buf[3] & 0xf0) | 5);  // REFUSED
    ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
  });
  Error err = probeDNSServerErr("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  // The thread writes query, so it has to finish before the checks below read it.
  server.join();
  ::close(fd);
  EXPECT_FALSE(err) << err.message();
  // Twelve header bytes plus five for the question: one for the root name, two for the type and
  // two for the class.
  ASSERT_EQ(query.size(), 17u);
  EXPECT_EQ(query[2], 0x01) << "recursion desired";
  // Starts behind the id and flags, because the id is random: the four counts come first, then the
  // question.
  EXPECT_EQ(std::vector<uint8_t>(query.begin() + 4, query.end()),
            (std::vector<uint8_t>{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1}))
      << "one question: . NS IN";
}

}  // namespace
}  // namespace tavren::dns
