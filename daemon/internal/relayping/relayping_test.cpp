/*
 * Tests the relay measurement over real loopback connections. ScriptedServer decides how each
 * connection ends and records the request lines, while ScriptedClock supplies the times, so that
 * latencies can be compared exactly although the network is real. Most measuring tests pass two
 * targets, because a single one would be returned without a request. The clock scripts depend on
 * PingRelays working through the targets in order and reading the clock twice per attempt.
 */
#include "daemon/internal/relayping/relayping.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavren::relayping {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP server that treats each connection according to a script: answer with a status,
// hang until the client gives up, or close without answering.
class ScriptedServer {
 public:
  enum class Act { kAnswer200, kAnswer500, kHang, kClose };

  // Socket setup comes first and the thread last, so the loop starts with a listening socket and a
  // known port.
  explicit ScriptedServer(std::vector<Act> script) : script_(script.begin(), script.end()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed port asks the system for a free one, so several servers can run at once;
    // getsockname below reads back which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { Loop(); });
  }
  // The order matters: the flag ends the loop, the join waits for it, and only then is the socket
  // closed that the loop was using.
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Returns a copy under the lock, because the server thread may add a line at the same time.
  std::vector<std::string> requests() {
    std::lock_guard g(mu_);
    return requests_;
  }

 private:
  // Waits in steps of 20 ms so that the destructor's flag is noticed soon, even when no client
  // sends anything. False means that the server is stopping.
  bool WaitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  // Serves one connection at a time. Each accepted connection takes one entry from the script, and
  // once the script is empty the answer is 200, so an empty script means a healthy relay.
  void Loop() {
    while (WaitReadable(fd_)) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[1024];
      // The request may arrive in pieces; the blank line marks the end of its headers, and a GET
      // has no body to wait for.
      while (req.find("\r\n\r\n") == std::string::npos && WaitReadable(c)) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      Act act = Act::kAnswer200;
      {
        std::lock_guard g(mu_);
        // Keeps the request line only. It is recorded before the server acts, so a test can see a
        // request that is still hanging.
        requests_.push_back(req.substr(0, req.find("\r\n")));
        if (!script_.empty()) {
          act = script_.front();
          script_.pop_front();
        }
      }
      if (act == Act::kAnswer200 || act == Act::kAnswer500) {
        std::string resp = act == Act::kAnswer200 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 500 Internal Server Error\r\n";
        // The length matches "pong". The connection is closed after each answer, so every request
        // opens a new one and uses its own script entry.
        resp += "Content-Length: 4\r\nConnection: close\r\n\r\npong";
        ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      } else if (act == Act::kHang) {
        // Hold the connection until the client gives up and closes it.
        while (WaitReadable(c) && ::recv(c, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Guards script_ and requests_, which the server thread changes while a test may read the
  // requests.
  std::mutex mu_;
  std::deque<Act> script_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A clock whose Now() walks through given offsets, so request times are exact.
class ScriptedClock : public async::Clock {
 public:
  explicit ScriptedClock(std::vector<std::chrono::milliseconds> offsets) : offsets_(offsets.begin(), offsets.end()) {}
  async::TimePoint Now() override {
    std::lock_guard g(mu_);
    // After the last offset each call returns the same time, so further requests would measure as
    // 0 ms.
    if (offsets_.empty()) return base_;
    auto d = offsets_.front();
    offsets_.pop_front();
    return base_ + d;
  }
  async::WallTime WallNow() override { return {}; }
  // No timer is ever needed here, since PingRelays only calls Now on this clock.
  std::shared_ptr<async::Timer> AfterFunc(async::Duration, std::function<void()>) override { return nullptr; }

 private:
  std::mutex mu_;
  std::deque<std::chrono::milliseconds> offsets_;
  async::TimePoint base_{};
};

class RelayPingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loopback requests must not go to a proxy of the environment.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
  }
  // The short timeout keeps hanging requests from slowing the tests. A null clock selects the real
  // one, for tests that do not check latencies.
  Options Fast(async::Clock* clock) {
    Options o;
    o.timing.RequestTimeout = 300ms;
    o.clock = clock;
    return o;
  }
};

TEST(PingURLTest, SchemeAndPath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // clang-format off
      {"relay.example:8080", "http://relay.example:8080/ping"},
      {"http://relay.example", "http://relay.example/ping"},
      {"https://relay.example/ping", "https://relay.example/ping"},
      {"relay.example/ping", "http://relay.example/ping"},
      {"relay.example///", "http://relay.example/ping"},
      {"https://relay.example/api/", "https://relay.example/api/ping"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(PingURL(c.in), c.want) << c.in;
}

TEST_F(RelayPingTest, NoTargetsGiveNoResults) { EXPECT_TRUE(PingRelays({}, "", false).empty()); }

TEST_F(RelayPingTest, SingleRelayOrPreferenceSendsNoRequest) {
  // An empty script would answer 200, so it is the empty request list at the end that proves
  // nothing was sent.
  ScriptedServer server({});
  RelayTarget a{1, "a", server.addr(), 0.5, true};
  RelayTarget b{2, "b", "127.0.0.1:1", 0.7, false};
  auto one = PingRelays({a}, "", false);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (RelayPingResult{1, 0, 0.5, "", "a", server.addr(), true}));

  auto preferred = PingRelays({a, b}, "127.0.0.1:1", false);
  ASSERT_EQ(preferred.size(), 1u);
  EXPECT_EQ(preferred[0].RelayID, 2);
  // A preference that matches nothing falls back to the first target.
  auto fallback = PingRelays({a, b}, "nowhere", false);
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].RelayID, 1);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RelayPingTest, ServerErrorStatusStillCountsAsAnswer) {
  using A = ScriptedServer::Act;
  ScriptedServer server({A::kAnswer500, A::kAnswer500, A::kAnswer500});
  ScriptedServer other({A::kAnswer200, A::kAnswer200, A::kAnswer200});
  // Read as start and end pairs, three per target: 10, 20 and 30 ms give a mean of 20 for the
  // first, and three times 2 ms give 2 for the second.
  ScriptedClock clock({0ms, 10ms, 0ms, 20ms, 0ms, 30ms, 0ms, 2ms, 0ms, 2ms, 0ms, 2ms});
  auto r = PingRelays({{1, "a", server.addr() + "/", 1, false}, {2, "b", "http://" + other.addr(), 2, false}}, "",
                      false, Fast(&clock));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (RelayPingResult{1, 20, 1, "", "a", server.addr() + "/", false}));
  EXPECT_EQ(r[1], (RelayPingResult{2, 2, 2, "", "b", "http://" + other.addr(), false}));
  EXPECT_THAT(server.requests(), ::testing::Each(::testing::StartsWith("GET /ping HTTP/1.1")));
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(RelayPingTest, MeanOfSuccessesIgnoresTimeout) {
  using A = ScriptedServer::Act;
  ScriptedServer server({A::kAnswer200, A::kAnswer200, A::kHang});
  ScriptedServer other({});
  // A failed attempt also reads the clock twice, so the hanging one needs its pair too. The first
  // target gets 30 ms, 150 - 100 = 50 ms and a discarded 5000 ms, hence (30 + 50) / 2 = 40.
  ScriptedClock clock({0ms, 30ms, 100ms, 150ms, 200ms, 5200ms, 0ms, 1ms, 0ms, 1ms, 0ms, 1ms});
  auto r = PingRelays({{1, "a", server.addr(), 1, false}, {2, "b", other.addr(), 1, false}}, "", false, Fast(&clock));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].LatencyMs, 40);
  EXPECT_EQ(r[0].Error, "");
}

TEST_F(RelayPingTest, AllFailuresReportLastError) {
  using A = ScriptedServer::Act;
  // Different failures in a row show which one is reported: two requests run into the 300 ms
  // timeout, and the last meets a closed connection.
  ScriptedServer server({A::kHang, A::kHang, A::kClose});
  ScriptedServer other({});
  auto opts = Fast(nullptr);
  auto r = PingRelays({{1, "a", server.addr(), 1, false}, {2, "b", other.addr(), 1, false}}, "", false, opts);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].LatencyMs, 0);
  // The third failure (a close without a reply), not the time-outs before it.
  EXPECT_THAT(r[0].Error, ::testing::HasSubstr("closed the connection without a reply"));
  EXPECT_THAT(r[0].Error, ::testing::StartsWith("Get \"http://" + server.addr() + "/ping\": "));
  EXPECT_EQ(r[1].Error, "");
  nlohmann::json j = r[0];
  EXPECT_TRUE(j.contains("error"));
  nlohmann::json ok = r[1];
  EXPECT_FALSE(ok.contains("error"));
}

TEST_F(RelayPingTest, StopEndsMeasurementWithoutRequests) {
  ScriptedServer server({});
  std::stop_source stop;
  // Stopped before the call, so the check ahead of the first attempt already ends the loop. Both
  // targets still get a result.
  stop.request_stop();
  Options o = Fast(nullptr);
  o.stop = stop.get_token();
  auto r = PingRelays({{1, "a", server.addr(), 1, false}, {2, "b", server.addr(), 1, false}}, "", false, o);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_THAT(r[0].Error, ::testing::HasSubstr("context canceled"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RelayPingTest, StopAbortsRequestInFlight) {
  using A = ScriptedServer::Act;
  // One entry for each attempt that could be made, 2 targets times 3, so a request sent after the
  // stop would hang and be recorded instead of getting an answer.
  ScriptedServer server({A::kHang, A::kHang, A::kHang, A::kHang, A::kHang, A::kHang});
  std::stop_source stop;
  Options o;
  o.timing.RequestTimeout = 60s;  // only the stop can end these requests
  o.stop = stop.get_token();
  // Waits until the server has recorded the first request, which makes sure that the stop hits a
  // request in flight and not the check before it.
  std::thread t([&] {
    while (server.requests().empty()) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  auto r = PingRelays({{1, "a", server.addr(), 1, false}, {2, "b", server.addr(), 1, false}}, "", false, o);
  t.join();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_THAT(r[0].Error, ::testing::HasSubstr("context canceled"));
  // After the aborted request, the check before each attempt holds back the other two attempts and
  // the whole second target.
  EXPECT_EQ(server.requests().size(), 1u);
}

// The flagged relay answers in 7 ms in each case, so only the state of the other relay decides
// whether it is dropped.
TEST_F(RelayPingTest, ExcludePreviousNeedsAnotherGoodRelay) {
  using A = ScriptedServer::Act;
  struct Case {
    const char* name;
    int otherLatencyMs;  // < 0: the other relay fails
    bool wantExcluded;
  } cases[] = {
      // clang-format off
      {"other answered in 5 ms", 5, true},
      {"other answered under 1 ms", 0, false},
      {"other failed", -1, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    ScriptedServer prev({});
    std::vector<A> otherScript(3, c.otherLatencyMs < 0 ? A::kClose : A::kAnswer200);
    ScriptedServer other(otherScript);
    // The marker -1 is raised to 0, because failed attempts read the clock as well and need valid
    // offsets.
    auto ms = std::chrono::milliseconds(std::max(c.otherLatencyMs, 0));
    // The flagged relay is listed first and takes the first three pairs; the other relay takes the
    // last three.
    ScriptedClock clock({0ms, 7ms, 0ms, 7ms, 0ms, 7ms, 0ms, ms, 0ms, ms, 0ms, ms});
    auto r =
        PingRelays({{1, "prev", prev.addr(), 1, true}, {2, "other", other.addr(), 1, false}}, "", true, Fast(&clock));
    if (c.wantExcluded) {
      ASSERT_EQ(r.size(), 1u) << c.name;
      EXPECT_EQ(r[0].RelayID, 2) << c.name;
    } else {
      ASSERT_EQ(r.size(), 2u) << c.name;
    }
  }
}

TEST_F(RelayPingTest, JsonKeys) {
  RelayPingData d;
  ASSERT_FALSE(base::DecodeJSONInto(
      nlohmann::json::parse(
          R"({"relays":[{"relayId":3,"relayName":"r","endpoint":"e:1","weight":0.25,"wasPreviouslyConnected":true}]})"),
      d, "data"));
  ASSERT_EQ(d.Relays.size(), 1u);
  EXPECT_EQ(d.Relays[0].ID, 3);
  // The message has no "chainId", and decoding succeeds and leaves the field empty.
  EXPECT_TRUE(d.ChainID.empty());
  nlohmann::json j = RelayPingResult{3, 12, 0.25, "", "r", "e:1", true};
  // Comparing whole objects also proves that no "error" key is written when the error is empty.
  EXPECT_EQ(
      j,
      nlohmann::json::parse(
          R"({"relayId":3,"latencyMs":12,"weight":0.25,"relayName":"r","endpoint":"e:1","wasPreviouslyConnected":true})"));
}

}  // namespace
}  // namespace tavren::relayping
