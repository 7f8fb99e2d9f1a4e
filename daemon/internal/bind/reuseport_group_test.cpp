// A conn of several sockets on one port (a reuseport group) read by a reader per socket: every peer's
// datagrams come in on one reader, in the order sent, and none is left unread, also through the
// shared bind's receive functions and across a socket swap to a group of another size.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/internal/bind/shared_bind.h"
#include "daemon/internal/bind/loopback_endpoint_test_util.h"
#include "daemon/internal/bind/udp_conn.h"

namespace tavren::bind {
namespace {

using namespace std::chrono_literals;
using wireguard::conn::ReceiveFunc;

// Per flow (the sender's port): which reader got each datagram and its sequence number, in arrival order.
using Seen = std::map<uint16_t, std::vector<std::pair<size_t, int>>>;

// Runs every reader on a thread of its own until Stop; Collect gathers what comes in for one round.
class FlowReaders {
 public:
  explicit FlowReaders(const std::vector<ReceiveFunc>& readers) {
    for (size_t r = 0; r < readers.size(); r++) threads_.emplace_back([this, fn = readers[r], r] { Run(fn, r); });
  }
  ~FlowReaders() { EXPECT_TRUE(threads_.empty()) << "Stop was not called"; }

  // Calls send, then waits until `want` datagrams came or none came for half a second.
  Seen Collect(const std::function<void()>& send, size_t want) {
    send();
    std::unique_lock g(mu_);
    for (size_t before = SIZE_MAX; total_ < want && total_ != before;) {
      before = total_;
      cv_.wait_for(g, 500ms, [&] { return total_ >= want; });
    }
    Seen out = std::move(seen_);
    seen_.clear();
    total_ = 0;
    return out;
  }
  // stop must end the readers.
  void Stop(const std::function<void()>& stop) {
    stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void Run(const ReceiveFunc& fn, size_t r) {
    std::vector<std::vector<uint8_t>> storage(16, std::vector<uint8_t>(64));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<size_t> sizes(16);
    std::vector<Endpoint> eps(16);
    for (;;) {
      auto n = fn(bufs, sizes, eps);
      if (!n.ok()) return;
      std::lock_guard g(mu_);
      for (int i = 0; i < *n; i++) {
        seen_[eps[i].Port()].emplace_back(r, std::stoi(std::string(storage[i].begin(), storage[i].begin() + sizes[i])));
        total_++;
      }
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Seen seen_;
  size_t total_ = 0;
  std::vector<std::thread> threads_;
};

// Each sender sends `count` datagrams numbered 0.. to the port, the senders taking turns, paced so
// that a socket's receive buffer never overflows (a loss there is not the group's).
void SendFlows(const std::vector<std::shared_ptr<UDPConn>>& senders, uint16_t port, int count) {
  for (int i = 0; i < count; i++) {
    std::string text = std::to_string(i);
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    for (auto& s : senders) ASSERT_TRUE(s->WriteTo(b, Loopback(port)).ok());
    std::this_thread::sleep_for(1ms);
  }
}

std::vector<std::shared_ptr<UDPConn>> Senders(size_t n) {
  std::vector<std::shared_ptr<UDPConn>> out;
  for (size_t i = 0; i < n; i++) out.push_back(*UDPConn::Listen("udp4", "127.0.0.1", 0));
  return out;
}

// Every flow came in on one reader, in order, and (nearly) whole: a socket nobody reads would lose
// whole flows. A few datagrams may be lost to a full receive buffer on a loaded machine; that is UDP,
// not the group. Returns the readers that got flows.
std::set<size_t> ExpectFlowsKept(const Seen& seen, size_t flows, int count) {
  std::set<size_t> used;
  EXPECT_EQ(seen.size(), flows) << "whole flows were lost";
  size_t total = 0;
  for (const auto& [port, got] : seen) {
    SCOPED_TRACE(port);
    total += got.size();
    if (got.empty()) continue;
    used.insert(got[0].first);
    for (size_t i = 1; i < got.size(); i++) {
      EXPECT_EQ(got[i].first, got[0].first) << "a flow came in on two readers";
      EXPECT_GT(got[i].second, got[i - 1].second) << "a flow's datagrams out of order";
    }
  }
  EXPECT_GE(total * 10, flows * size_t(count) * 9) << "more than a tenth of the datagrams were lost";
  return used;
}

ReceiveFunc SocketReader(std::shared_ptr<UDPConn> conn, size_t first, size_t stride) {
  return [conn, first, stride](std::span<const std::span<uint8_t>> p, std::span<size_t> s,
                               std::span<Endpoint> e) -> Result<int> {
    auto n = conn->ReadSockets(first, stride, p, s, e);
    if (!n.ok()) return n.error();
    return int(*n);
  };
}

TEST(ReuseportGroup, SocketsShareThePortAndEachFlowStaysOnOneSocket) {
  auto c = UDPConn::Listen("udp4", "127.0.0.1", 0, 4);
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto conn = *c;
  ASSERT_EQ(conn->Sockets(), 4u);
  const uint16_t port = conn->LocalPort();
  // The group holds the port: a socket outside it cannot take it.
  auto outside = UDPConn::Listen("udp4", "127.0.0.1", port);
  ASSERT_FALSE(outside.ok());
  EXPECT_TRUE(outside.error().Is(ErrorKind::kExists));

  constexpr int kCount = 40;
  auto senders = Senders(16);
  std::vector<ReceiveFunc> readers;
  for (size_t i = 0; i < 4; i++) readers.push_back(SocketReader(conn, i, 4));
  FlowReaders flows(readers);
  Seen seen = flows.Collect([&] { SendFlows(senders, port, kCount); }, 16 * kCount);
  flows.Stop([&] { (void)conn->Close(); });
  EXPECT_GT(ExpectFlowsKept(seen, 16, kCount).size(), 1u) << "every flow came in on one socket";
  // Close frees the port for anyone.
  EXPECT_TRUE(UDPConn::Listen("udp4", "127.0.0.1", port).ok());
}

// The shared bind gives a receive function per socket; its functions keep running across socket
// swaps: a swap to a larger group leaves no socket unread, one to a smaller group leaves the spare
// functions waiting.
TEST(ReuseportGroup, SharedBindReadsEverySocketAcrossSwaps) {
  auto c = UDPConn::Listen("udp4", "127.0.0.1", 0, 4);
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto b = SharedBind::New(*c, nullptr);  // no cipher: datagrams pass as sent
  ASSERT_TRUE(b.ok());
  auto bind = *b;
  const uint16_t port = bind->Port();
  auto open = bind->Open(0);
  ASSERT_TRUE(open.ok());
  ASSERT_EQ(open->fns.size(), 4u);
  constexpr int kCount = 30;
  auto senders = Senders(16);
  FlowReaders flows(open->fns);
  for (size_t group : {4u, 8u, 2u}) {
    SCOPED_TRACE(group);
    if (group != 4) {
      ASSERT_TRUE(bind->CloseSocket().ok());
      auto next = UDPConn::Listen("udp4", "127.0.0.1", port, int(group));
      ASSERT_TRUE(next.ok()) << next.error().message();
      ASSERT_FALSE(bind->Rebind(*next));
    }
    Seen seen = flows.Collect([&] { SendFlows(senders, port, kCount); }, 16 * kCount);
    auto used = ExpectFlowsKept(seen, 16, kCount);
    EXPECT_GT(used.size(), 1u);
    if (group == 2) EXPECT_TRUE(used.count(2) == 0 && used.count(3) == 0) << "a function without a socket read";
  }
  flows.Stop([&] { (void)bind->Close(); });
  while (bind->RefCount() > 0) (void)bind->Release();
}

}  // namespace
}  // namespace tavren::bind
