// The local API's server under hostile clients: many idle and slow connections, time-outs on the
// injected clock, slow handlers at Stop.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/api/api.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unix_socket.h"

namespace tavren::api {
namespace {

using namespace std::chrono_literals;

// Hang guard for what must happen on its own: generous, never a timing assertion.
constexpr auto kHangGuard = 10s;

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

void Send(int fd, const std::string& s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// Reads until the peer closes or `until` appears; gives up after the hang guard.
std::string ReadUntil(int fd, const std::string& until = "") {
  std::string out;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
    if (!until.empty() && out.find(until) != std::string::npos) break;
  }
  return out;
}

// True once the server has closed its side (a read returns end of file or an error).
bool ClosedByServer(int fd, std::chrono::milliseconds wait = 0ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, int(wait.count())) <= 0) return false;
  char b;
  return ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
}

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";

class ServerTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp{"tavren-api-srv"};  // short: a socket path has at most 107 bytes
  const std::filesystem::path dir = tmp.path();
  const std::string sock = tmp.Path("api.sock");
};

// A process the daemon spawns (the DNS watchdog above all) must not inherit the listener: one that did
// kept the socket accepting after the daemon was killed, so the watchdog's health check hung instead of
// failing and the system DNS came back late.
TEST_F(ServerTest, NoDescriptorOfTheListenerSurvivesExec) {
  API api("", sock);
  ASSERT_FALSE(api.Start());
  int copies = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX) continue;
    if (len <= offsetof(sockaddr_un, sun_path) || std::string(addr.sun_path) != sock) continue;
    copies++;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " of the listener is inherited";
  }
  EXPECT_GE(copies, 1);
  EXPECT_FALSE(api.Stop());
}

TEST_F(ServerTest, HealthAnswersBeside500IdleAnd50SlowConnectionsWithBoundedThreadsAndDescriptors) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 2048 && rl.rlim_max >= 2048) {
    rl.rlim_cur = 2048;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < 1024) GTEST_SKIP() << "too few descriptors for the clients";

  API api("", sock);
  ServerLimits limits;
  api.SetServerLimits(limits);
  const int threadsBefore = CountEntries("/proc/self/task");
  const int fdsBefore = CountEntries("/proc/self/fd");
  ASSERT_FALSE(api.Start());

  std::vector<int> clients;
  for (int i = 0; i < 500; ++i) {
    int fd = testing::DialUnix(sock);
    ASSERT_GE(fd, 0) << i;
    clients.push_back(fd);
  }
  for (int i = 0; i < 50; ++i) {
    int fd = testing::DialUnix(sock);
    ASSERT_GE(fd, 0) << i;
    Send(fd, "GET /status HTTP/1.1\r\nHost: loc");  // and never more
    clients.push_back(fd);
  }

  std::chrono::nanoseconds worst{0};
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    int fd = testing::DialUnix(sock);
    ASSERT_GE(fd, 0);
    Send(fd, kHealth);
    std::string answer = ReadUntil(fd, "\r\n\r\n");
    worst = std::max(worst, std::chrono::steady_clock::now() - start);
    ::close(fd);
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200")) << i;
  }
  std::cout << "[ measured ] /health beside 550 hostile connections: worst of 5 "
            << std::chrono::duration_cast<std::chrono::microseconds>(worst).count() << " us\n";
  ::testing::Test::RecordProperty("health_worst_us",
                                  int(std::chrono::duration_cast<std::chrono::microseconds>(worst).count()));

  // The I/O thread, the handler pool and the clock's timer thread; nothing per connection.
  EXPECT_LE(CountEntries("/proc/self/task") - threadsBefore, limits.handlerThreads + 2);
  EXPECT_LE(api.OpenConnections(), limits.maxConnections);
  const int serverFds = CountEntries("/proc/self/fd") - fdsBefore - int(clients.size());
  EXPECT_LE(serverFds, int(limits.maxConnections) + 8);

  for (int fd : clients) ::close(fd);
  ASSERT_FALSE(api.Stop());
}

TEST_F(ServerTest, IdleAndTricklingConnectionsAreClosedOnTheInjectedClock) {
  async::FakeClock clock;
  API api("", sock, clock);
  ServerLimits limits;
  limits.idleTimeout = 30s;
  limits.readTimeout = 10s;
  api.SetServerLimits(limits);
  ASSERT_FALSE(api.Start());

  int idle = testing::DialUnix(sock);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(clock.WaitForTimers(1));  // its idle deadline is armed
  clock.Advance(limits.idleTimeout - 1s);
  EXPECT_FALSE(ClosedByServer(idle, 50ms));
  clock.Advance(1s);
  EXPECT_TRUE(ClosedByServer(idle, std::chrono::duration_cast<std::chrono::milliseconds>(kHangGuard)));
  ::close(idle);

  // A request that keeps trickling in never completes: its bytes do not keep the connection alive.
  int slow = testing::DialUnix(sock);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(clock.WaitForTimers(1));
  bool closed = false;
  for (int i = 0; i < 45 && !closed; ++i) {
    Send(slow, i == 0 ? "GET /status HTTP/1.1\r\n" : "X");
    std::this_thread::sleep_for(2ms);
    clock.Advance(1s);
    closed = ClosedByServer(slow, 20ms);
  }
  EXPECT_TRUE(closed || ClosedByServer(slow, 1000ms));
  ::close(slow);

  // A client that talks keeps being served, one request after another on one connection.
  int good = testing::DialUnix(sock);
  ASSERT_GE(good, 0);
  for (int i = 0; i < 3; ++i) {
    Send(good, kHealth);
    EXPECT_THAT(ReadUntil(good, "\r\n\r\n"), ::testing::StartsWith("HTTP/1.1 200")) << i;
  }
  ::close(good);
  ASSERT_FALSE(api.Stop());
}

TEST_F(ServerTest, StopDoesNotWaitForASlowHandler) {
  API api("", sock);
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  // A probe that ignores its context, as a stuck one would.
  api.SetProbeHandler([&](const async::Context&) {
    std::unique_lock lk(m);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return Error();
  });
  ASSERT_FALSE(api.Start());
  int fd = testing::DialUnix(sock);
  ASSERT_GE(fd, 0);
  Send(fd, "POST /probe HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, kHangGuard, [&] { return entered; }));
  }
  auto stopped = std::async(std::launch::async, [&] { return api.Stop(); });
  EXPECT_EQ(stopped.wait_for(kHangGuard), std::future_status::ready) << "Stop waits for the handler";
  {
    std::lock_guard lk(m);
    EXPECT_FALSE(release);  // Stop returned while the handler was still in progress
    release = true;
  }
  cv.notify_all();
  stopped.wait();
  EXPECT_FALSE(std::filesystem::exists(sock));
  EXPECT_TRUE(ClosedByServer(fd, 1000ms));
  ::close(fd);
}

}  // namespace
}  // namespace tavren::api
