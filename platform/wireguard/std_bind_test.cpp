// The standard UDP binding on loopback: batched send and receive, Close ending the receive functions
// of the previous Open, and a fresh Open after it.
#include "platform/wireguard/std_bind.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/udp_offload.h"

namespace tavren::wireguard::conn {
namespace {

TEST(StdNetBindTest, SendReceiveCloseReopen) {
  StdNetBind bind;
  auto r = bind.Open(0);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_NE(r->port, 0);
  ASSERT_FALSE(r->fns.empty());
  EXPECT_TRUE(bind.Open(0).error().Is(ErrorKind::kExists)) << "open twice";
  auto self = *Endpoint::Parse("127.0.0.1:" + std::to_string(r->port));

  std::vector<uint8_t> a(100, 0xaa), b(1400, 0xbb);
  std::span<const uint8_t> out[2] = {a, b};
  ASSERT_FALSE(bind.Send(out, self));
  std::vector<std::vector<uint8_t>> storage(4, std::vector<uint8_t>(2000));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(4);
  std::vector<Endpoint> eps(4);
  size_t got = 0;
  while (got < 2) {
    auto n = r->fns[0](std::span<const std::span<uint8_t>>(bufs).subspan(got), std::span<size_t>(sizes).subspan(got),
                       std::span<Endpoint>(eps).subspan(got));
    ASSERT_TRUE(n.ok()) << n.error().message();
    got += size_t(*n);
  }
  EXPECT_EQ(sizes[0], 100u);
  EXPECT_EQ(sizes[1], 1400u);
  EXPECT_EQ(storage[1][1399], 0xbb);
  EXPECT_EQ(eps[0].DstToString(), self.DstToString());

  // A receive function blocked in its wait returns the closed-socket error once Close returns.
  std::atomic<bool> returned{false}, entered{false};
  std::thread receiver([&] {
    entered = true;
    auto n = r->fns[0](bufs, sizes, eps);
    EXPECT_TRUE(n.error().Is(ErrorKind::kClosed));
    returned = true;
  });
  // Give the receiver time to block inside the receive function (the machine may be loaded).
  while (!entered) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(bind.Close());
  receiver.join();
  EXPECT_TRUE(returned.load());
  // Close waited for the receive functions, so the port is free again right away.
  int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(r->port);
  EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0) << "port still held after Close";
  ::close(probe);
  EXPECT_TRUE(r->fns[0](bufs, sizes, eps).error().Is(ErrorKind::kClosed));
  EXPECT_TRUE(bind.Send(out, self).Is(ErrorKind::kClosed));
  EXPECT_FALSE(bind.Close()) << "closing twice is harmless";

  // The same port again.
  auto r2 = bind.Open(r->port);
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  EXPECT_EQ(r2->port, r->port);
  ASSERT_FALSE(bind.Send(out, self));
  auto n = r2->fns[0](bufs, sizes, eps);
  ASSERT_TRUE(n.ok());
  EXPECT_GE(*n, 1);
}

// 40 equal datagrams and a short one between two binds, on IPv4 and IPv6, with UDP GSO/GRO on (one
// segmented send, one coalesced read split over receive calls with fewer buffers than it holds) and
// forced off: all arrive intact and in order.
TEST(StdNetBindTest, BatchRoundTripWithAndWithoutOffloads) {
  for (bool force_off : {false, true}) {
    for (const char* host : {"127.0.0.1", "[::1]"}) {
      SCOPED_TRACE(std::string(force_off ? "offloads forced off " : "offloads on ") + host);
      sys::udp::ForceUnsupported(force_off, force_off);
      StdNetBind a, b;
      auto ra = a.Open(0);
      auto rb = b.Open(0);
      sys::udp::ForceUnsupported(false, false);
      ASSERT_TRUE(ra.ok() && rb.ok());
      const bool v6 = host[0] == '[';
      if (v6 && rb->fns.size() < 2) continue;  // no IPv6 on this host
      std::vector<std::vector<uint8_t>> batch;
      for (int i = 0; i < 40; i++) batch.emplace_back(1400, uint8_t(i));
      batch.emplace_back(300, uint8_t(40));
      std::vector<std::span<const uint8_t>> out(batch.begin(), batch.end());
      ASSERT_FALSE(a.Send(out, *Endpoint::Parse(std::string(host) + ":" + std::to_string(rb->port))));

      constexpr size_t kPerCall = 16;
      std::vector<std::vector<uint8_t>> storage(kPerCall, std::vector<uint8_t>(2048));
      std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
      std::vector<size_t> sizes(kPerCall);
      std::vector<Endpoint> eps(kPerCall);
      std::vector<std::vector<uint8_t>> got;
      while (got.size() < batch.size()) {
        auto f = std::async(std::launch::async, [&] { return rb->fns[v6 ? 1 : 0](bufs, sizes, eps); });
        ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "datagrams lost";
        auto n = f.get();
        ASSERT_TRUE(n.ok()) << n.error().message();
        for (int i = 0; i < *n; i++) {
          got.emplace_back(storage[i].begin(), storage[i].begin() + ptrdiff_t(sizes[i]));
          EXPECT_EQ(eps[i].Port(), ra->port);
        }
      }
      ASSERT_EQ(got.size(), batch.size());
      for (size_t i = 0; i < batch.size(); i++) EXPECT_EQ(got[i], batch[i]) << "datagram " << i;
    }
  }
}

}  // namespace
}  // namespace tavren::wireguard::conn
