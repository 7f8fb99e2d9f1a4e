/*
 * Drives HolepunchTester over real loopback sockets while a fake clock controls most of the
 * timing. The fixture joins a bind whose receive loop runs on its own thread, a Peer that reads
 * requests and answers on demand, and a resolver that counts its calls. A typical test starts
 * TestEndpoint on another thread, reads the request at the peer, moves the clock, answers, and
 * then checks the result and the pending count. The request must be read before the clock moves,
 * as that proves the start time has been taken. The last tests use the real clock, or call the
 * default resolver directly.
 */
#include "daemon/internal/holepunch/holepunch_tester.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/base/strings.h"

namespace tavren::holepunch {
namespace {

using namespace std::chrono_literals;
using bind::SharedBind;
using bind::UDPConn;
using Bytes = std::vector<uint8_t>;

// The bytes come without a terminating zero, so they compare equal to the marker on the wire.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

template <typename T>
T Get(std::future<T>& f) {
  // The limit is real time, independent of the fake clock. On expiry the process aborts, because
  // there is no value to return and a future from std::async would block in its destructor.
  if (f.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "no result within 10s";
    std::abort();
  }
  return f.get();
}

// A bind with its receive task running, as under a WireGuard device: responses reach the tester and
// requests are answered.
struct RunningBind {
  RunningBind() {
    // Port 0 lets the kernel choose a free port, so tests do not collide.
    auto c = UDPConn::Listen("udp4", "127.0.0.1", 0);
    EXPECT_TRUE(c.ok());
    bind = *SharedBind::New(*c, std::make_shared<obfs::Obfuscator>(std::nullopt));
    auto fn = bind->Open(0)->fns.at(0);
    loop = std::async(std::launch::async, [fn] {
      Bytes buf(2048);
      std::span<uint8_t> packets[1] = {buf};
      size_t sizes[1];
      wireguard::conn::Endpoint eps[1];
      // Each call receives into a batch of one packet, and the loop runs until the receive
      // function reports an error.
      while (fn(packets, sizes, eps).ok()) {
      }
    });
  }
  // Dropping every reference closes the bind, which has to happen before the wait, since the loop
  // ends when receiving fails.
  ~RunningBind() {
    while (bind->RefCount() > 0) (void)bind->Release();
    loop.wait();
  }
  std::shared_ptr<SharedBind> bind;
  std::future<void> loop;
};

// The far side under the test's control: reads requests, answers when told.
struct Peer {
  Peer() { conn = *UDPConn::Listen("udp4", "127.0.0.1", 0); }
  ~Peer() { (void)conn->Close(); }  // teardown: nothing left to report to
  std::pair<Bytes, Endpoint> Read() {
    // The read blocks, so it runs on its own thread where Get can put a limit on it. A failed read
    // comes back as an empty buffer.
    auto f = std::async(std::launch::async, [this] {
      Bytes buf(256);
      Endpoint from;
      auto n = conn->ReadFrom(buf, &from);
      buf.resize(n.ok() ? *n : 0);
      return std::make_pair(buf, from);
    });
    return Get(f);
  }
  void Answer(const Bytes& request, const Endpoint& to, size_t extra = 0) {
    Bytes rsp = B("TAVREN_TEST_RSP");
    // Bytes 15 to 22 of the request are its token. Copied behind the 15-byte response marker they
    // make a 23-byte answer, and extra adds filler after that.
    rsp.insert(rsp.end(), request.begin() + 15, request.begin() + 23);
    rsp.resize(rsp.size() + extra, 0xee);
    ASSERT_TRUE(conn->WriteTo(rsp, to).ok());
  }
  std::string Addr() const { return Loopback(conn->LocalPort()); }
  std::shared_ptr<UDPConn> conn;
};

class TesterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tester_ = HolepunchTester::NewHolepunchTester(rb_.bind, {}, clock_,
                                                  [this](const std::string& e, const std::vector<std::string>& s) {
                                                    // The count lets the cache tests tell a reused
                                                    // address from a new lookup. It is atomic because
                                                    // names are resolved on a worker thread.
                                                    resolves_++;
                                                    lastServers_ = s;
                                                    // The made-up names lead to the peer or to an
                                                    // address without a port, and everything else goes
                                                    // to the default resolver.
                                                    if (e == "site.example") return Result<std::string>(peer_.Addr());
                                                    if (e == "noport.example")
                                                      return Result<std::string>(std::string("127.0.0.1"));
                                                    return SystemResolveEndpoint(e, s);
                                                  });
    // An Error converts to true when it holds an error, so ASSERT_FALSE here means that Start
    // succeeded.
    ASSERT_FALSE(tester_->Start());
  }
  void TearDown() override { tester_->Stop(); }

  std::future<TestResult> TestAsync(std::string endpoint, Duration timeout = 2s,
                                    async::Context ctx = async::Context::Background()) {
    // TestEndpoint blocks until the result is there, so it runs on another thread while the test
    // body plays the far side.
    return std::async(std::launch::async, [=, this] { return tester_->TestEndpoint(ctx, endpoint, timeout); });
  }

  // Members are destroyed in reverse order, so tester_ lets go first and clock_, which the tester
  // holds by reference, goes last.
  async::FakeClock clock_;
  RunningBind rb_;
  Peer peer_;
  std::atomic<int> resolves_{0};
  std::vector<std::string> lastServers_;
  std::shared_ptr<HolepunchTester> tester_;
};

TEST_F(TesterTest, MeasuresRoundTripOfItsOwnRequest) {
  auto test = TestAsync(peer_.Addr());
  auto [req, from] = peer_.Read();
  ASSERT_EQ(req.size(), 23u);
  EXPECT_EQ(Bytes(req.begin(), req.begin() + 15), B("TAVREN_TEST_REQ"));
  EXPECT_EQ(from.Port(), rb_.bind->Port());
  // send takes its start time before writing, so once the peer has read the request the full 30 ms
  // count towards the round trip.
  clock_.Advance(30ms);
  peer_.Answer(req, from, /*extra=*/7);  // bytes after the 23rd are ignored
  auto r = Get(test);
  ASSERT_TRUE(r.success) << r.error.message();
  EXPECT_EQ(r.rtt, 30ms);
  EXPECT_EQ(r.endpoint, peer_.Addr());
  EXPECT_EQ(tester_->PendingCount(), 0u);
}

TEST_F(TesterTest, SimultaneousTestsGetTheirOwnResponses) {
  auto first = TestAsync(peer_.Addr());
  auto [req1, from1] = peer_.Read();
  clock_.Advance(10ms);
  auto second = TestAsync(peer_.Addr());
  auto [req2, from2] = peer_.Read();
  // Both requests come from the same socket and go to the same peer, so the token is what tells
  // them apart.
  ASSERT_NE(Bytes(req1.begin() + 15, req1.end()), Bytes(req2.begin() + 15, req2.end()));
  clock_.Advance(5ms);
  peer_.Answer(req2, from2);  // answered in reverse order
  auto r2 = Get(second);
  clock_.Advance(5ms);
  peer_.Answer(req1, from1);
  auto r1 = Get(first);
  ASSERT_TRUE(r1.success && r2.success);
  // On the fake clock the first request leaves at 0 ms and the second at 10 ms. The second is
  // answered at 15 ms, giving 5 ms, and the first at 20 ms, giving 20 ms.
  EXPECT_EQ(r1.rtt, 20ms);
  EXPECT_EQ(r2.rtt, 5ms);
}

TEST_F(TesterTest, TimeoutThenLateResponseIsUnmatched) {
  auto test = TestAsync(peer_.Addr(), 300ms);
  auto [req, from] = peer_.Read();
  // send arms the timer after the write, so the peer can have the request before the timer exists.
  // An Advance made too early would not count towards its 300 ms.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(300ms);
  auto r = Get(test);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error.message(), "timeout waiting for response");
  EXPECT_EQ(tester_->PendingCount(), 0u);
  // The late response finds nothing and is only logged.
  tester_->handleResponse(from, std::span<const uint8_t>(req).subspan(15, 8));
  EXPECT_EQ(tester_->PendingCount(), 0u);
}

TEST_F(TesterTest, StopCancelsTestsInFlight) {
  auto test = TestAsync(peer_.Addr());
  // Reading the request first makes sure it is in the pending table when Stop empties it.
  peer_.Read();
  tester_->Stop();
  auto r = Get(test);
  EXPECT_EQ(r.error.message(), "request cancelled");
  EXPECT_EQ(tester_->PendingCount(), 0u);
  EXPECT_EQ(tester_->TestEndpoint(async::Context::Background(), peer_.Addr(), 1s).error.message(),
            "tester not running");
  tester_->Stop();                 // no-op
  EXPECT_FALSE(tester_->Start());  // restartable
}

TEST_F(TesterTest, ContextEndsTheTest) {
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  cancel();
  auto r = tester_->TestEndpoint(ctx, peer_.Addr(), 2s);
  EXPECT_TRUE(r.error.Is(ErrorKind::kCanceled)) << r.error.message();
  // Nothing was sent: the first datagram the peer sees is a later marker.
  ASSERT_TRUE(rb_.bind->WriteToUDP(B("marker"), *Endpoint::Parse(peer_.Addr())).ok());
  // The marker goes out through the same bind after the cancelled test, so a request sent by
  // mistake would have been read before it.
  EXPECT_EQ(peer_.Read().first, B("marker"));

  auto [ctx2, cancel2] = async::WithCancel(async::Context::Background());
  auto test = TestAsync(peer_.Addr(), 2s, ctx2);
  // This time the request is known to be out before the cancel, so the cancel has to remove a
  // pending entry.
  peer_.Read();
  cancel2();
  r = Get(test);
  EXPECT_TRUE(r.error.Is(ErrorKind::kCanceled)) << r.error.message();
  EXPECT_EQ(tester_->PendingCount(), 0u);
}

TEST_F(TesterTest, StartAndStateErrors) {
  EXPECT_EQ(tester_->Start().message(), "tester already running");
  auto nil = HolepunchTester::NewHolepunchTester(nullptr, {});
  EXPECT_EQ(nil->Start().message(), "sharedBind is nil");
  while (rb_.bind->RefCount() > 0) (void)rb_.bind->Release();
  // The tester still counts as running here, so StartTest passes its first check and fails on the
  // closed bind.
  EXPECT_EQ(tester_->TestEndpoint(async::Context::Background(), peer_.Addr(), 1s).error.message(),
            "sharedBind is nil or closed");
}

TEST_F(TesterTest, EndpointResolutionAndCache) {
  // A host name is resolved once and reused until the entry is 5 minutes old or the servers change.
  tester_->SetPublicDNS({"192.0.2.53"});
  auto a = tester_->resolveEndpoint("site.example");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->DstToString(), peer_.Addr());
  EXPECT_EQ(lastServers_, std::vector<std::string>{"192.0.2.53"});
  (void)tester_->resolveEndpoint("site.example");
  EXPECT_EQ(resolves_, 1);
  // The entry is now exactly as old as the TTL, which no longer counts as fresh, so the count
  // rises from 1 to 2. Changing the servers then empties the cache and brings it to 3.
  clock_.Advance(5min);
  (void)tester_->resolveEndpoint("site.example");
  EXPECT_EQ(resolves_, 2);
  tester_->SetPublicDNS({});
  (void)tester_->resolveEndpoint("site.example");
  EXPECT_EQ(resolves_, 3);

  struct Case {
    const char* endpoint;
    const char* want;  // nullptr = error
  } cases[] = {
      // clang-format off
      {"noport.example", "127.0.0.1:21820"},
      {"10.1.2.3", "10.1.2.3:21820"},
      {"10.1.2.3:4000", "10.1.2.3:4000"},
      {"[2001:db8::7]", "[2001:db8::7]:21820"},
      {"2001:db8::7", "[2001:db8::7]:21820"},
      {"[2001:db8::7]:9", "[2001:db8::7]:9"},
      {"https://10.9.8.7/", "10.9.8.7:21820"},
      {"10.1.2.3:notaport", nullptr},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto r = tester_->resolveEndpoint(c.endpoint);
    if (!c.want) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(base::HasPrefix(r.error().message(), "failed to resolve UDP address ")) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->DstToString(), c.want);
  }
}

TEST_F(TesterTest, HostNameEndToEndAgainstABindThatAnswers) {
  // The far side is another shared bind: it answers path-test requests on its own receive task.
  RunningBind far;
  auto tester = HolepunchTester::NewHolepunchTester(rb_.bind, {}, async::RealClock(),
                                                    [&](const std::string&, const std::vector<std::string>&) {
                                                      return Result<std::string>(Loopback(far.bind->Port()));
                                                    });
  // Both testers use the same bind, and Stop clears its callback. The fixture's tester must stop
  // before the new one starts, or it would remove the new callback; its Stop in TearDown then does
  // nothing.
  tester_->Stop();
  ASSERT_FALSE(tester->Start());
  // "far.example" is neither cached nor an address, so this test also passes through the resolver
  // workers.
  auto r = tester->TestEndpoint(async::Context::Background(), "far.example", 2s);
  EXPECT_TRUE(r.success) << r.error.message();
  EXPECT_EQ(r.endpoint, "far.example");
  tester->Stop();
}

// The resolver strips spaces, the scheme and a trailing slash but adds no port: "[::1]" becomes
// "::1". The default port is added later, in resolveEndpoint.
TEST(SystemResolveEndpoint, NumericForms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // clang-format off
      {"1.2.3.4:51820", "1.2.3.4:51820"},
      {"[::1]:51820", "[::1]:51820"},
      {"[::1]", "::1"},
      {" https://10.0.0.1/ ", "10.0.0.1"},
      {"http://10.0.0.1:80", "10.0.0.1:80"},
      {"localhost:7", "127.0.0.1:7"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = SystemResolveEndpoint(c.in, {});
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

}  // namespace
}  // namespace tavren::holepunch
