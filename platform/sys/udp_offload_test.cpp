// UDP GSO/GRO mechanics: the grouping and splitting rules as tables, then real sockets on loopback
// (the loopback device segments and coalesces without root): a batch of equal datagrams and a short
// one goes out through GsoSender and comes back intact and in order through GroReader, with the
// offloads on and forced off, and with fewer receive buffers than one coalesced read holds.
#include "platform/sys/udp_offload.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tavren::sys::udp {
namespace {

std::vector<SendGroup> Group(const std::vector<size_t>& sizes, const std::vector<uint32_t>& dests = {},
                             size_t max_groups = 256) {
  static std::vector<uint8_t> backing(70000 * 2);
  std::vector<std::span<const uint8_t>> d;
  for (size_t s : sizes) d.emplace_back(backing.data(), s);
  std::vector<SendGroup> out(max_groups);
  out.resize(GroupSendBatch(d, dests, out));
  return out;
}

TEST(UdpOffloadTest, GroupSendBatchTable) {
  std::vector<size_t> hundred(100, 1000);
  std::vector<size_t> big(3, 40000);
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    std::vector<uint32_t> dests;
    std::vector<SendGroup> want;
  };
  const Case cases[] = {
      // clang-format off
      {"empty batch", {}, {}, {}},
      {"one datagram goes alone", {1400}, {}, {{0, 1, 1400}}},
      {"equal run", {1400, 1400, 1400}, {}, {{0, 3, 1400}}},
      {"shorter last ends the run", {1400, 1400, 600, 1400}, {}, {{0, 3, 1400}, {3, 1, 1400}}},
      {"larger datagram starts a new run", {600, 600, 1400, 1400}, {}, {{0, 2, 600}, {2, 2, 1400}}},
      {"size change down then equal", {1400, 1000, 1000}, {}, {{0, 2, 1400}, {2, 1, 1000}}},
      {"destination change", {1400, 1400, 1400, 1400}, {1, 1, 2, 2}, {{0, 2, 1400}, {2, 2, 1400}}},
      {"destination change on the short one", {1400, 1400, 600}, {1, 1, 2}, {{0, 2, 1400}, {2, 1, 600}}},
      {"empty datagram goes alone", {1400, 0, 1400}, {}, {{0, 1, 1400}, {1, 1, 0}, {2, 1, 1400}}},
      {"64-segment cap", hundred, {}, {{0, 64, 1000}, {64, 36, 1000}}},
      {"byte cap", big, {}, {{0, 1, 40000}, {1, 1, 40000}, {2, 1, 40000}}},
      {"oversized datagram alone", {70000, 70000}, {}, {{0, 1, 70000}, {1, 1, 70000}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(Group(c.sizes, c.dests), c.want) << c.name;
  }
  // 1472-byte segments: 44 fit in the byte cap (64768), the 45th would not.
  auto g = Group(std::vector<size_t>(50, 1472));
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].count, 44u);
  EXPECT_LE(g[0].count * 1472, kMaxGsoBytes);
  // Room for fewer groups than the batch needs: only the front is covered.
  g = Group({1400, 600, 1400, 600, 1400}, {}, 2);
  EXPECT_EQ(g, (std::vector<SendGroup>{{0, 2, 1400}, {2, 2, 1400}}));
}

TEST(UdpOffloadTest, SegmentCountTable) {
  struct Case {
    size_t len, gso, want;
  } cases[] = {
      // clang-format off
      {4200, 1400, 3},  // exact multiple
      {4300, 1400, 4},  // short tail
      {1400, 1400, 1},  // one full segment
      {900, 1400, 1},   // shorter than the segment size
      {4200, 0, 1},     // no segment size reported: one datagram
      {0, 0, 1},        // an empty datagram is still a datagram
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(SegmentCount(c.len, c.gso), c.want) << c.len << "/" << c.gso;
}

// A bound loopback UDP socket; closes itself.
struct Sock {
  int fd = -1;
  sockaddr_in addr{};
  Sock() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Sock() { ::close(fd); }
};

// 40 datagrams of 1400 bytes and one of 300, each filled with its index.
std::vector<std::vector<uint8_t>> Batch() {
  std::vector<std::vector<uint8_t>> b;
  for (int i = 0; i < 40; i++) b.emplace_back(1400, uint8_t(i));
  b.emplace_back(300, uint8_t(40));
  return b;
}

// Reads until `want` datagrams arrived, `per_call` receive buffers at a time; counts in *leftover the
// reads answered from what an earlier coalesced read left over.
std::vector<std::vector<uint8_t>> ReadAll(GroReader& reader, int fd, size_t want, size_t per_call,
                                          const sockaddr_in& from, int* leftover) {
  std::vector<std::vector<uint8_t>> got;
  std::vector<std::vector<uint8_t>> storage(per_call, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(per_call);
  std::vector<Source> srcs(per_call);
  while (got.size() < want) {
    if (reader.HasPending()) ++*leftover;
    ssize_t n = reader.Read(fd, bufs, sizes, srcs);
    if (n == -EAGAIN) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) break;  // nothing more is coming
      continue;
    }
    EXPECT_GT(n, 0) << "read failed: " << -n;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++) {
      got.emplace_back(storage[i].begin(), storage[i].begin() + ptrdiff_t(sizes[i]));
      EXPECT_EQ(srcs[i].len, sizeof(sockaddr_in));
      EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(srcs[i].sa)->sin_port, from.sin_port);
    }
  }
  return got;
}

// Sends the whole batch through sender as a bind does (call again with what is left).
::testing::AssertionResult SendAll(GsoSender& sender, int fd, const std::vector<std::vector<uint8_t>>& batch,
                                   const sockaddr_in& to) {
  std::vector<std::span<const uint8_t>> out(batch.begin(), batch.end());
  size_t done = 0;
  while (done < out.size()) {
    ssize_t r = sender.Send(fd, std::span(out).subspan(done), reinterpret_cast<const sockaddr*>(&to), sizeof to, 0);
    if (r <= 0) return ::testing::AssertionFailure() << "send failed: " << -r;
    done += size_t(r);
  }
  return ::testing::AssertionSuccess();
}

TEST(UdpOffloadTest, LoopbackBatchIntactAndInOrder) {
  struct Case {
    const char* name;
    bool force_off;
    size_t per_call;  // receive buffers handed to each read
  } cases[] = {
      // clang-format off
      {"offloads on", false, 128},
      {"offloads on, fewer buffers than one coalesced read", false, 7},
      {"offloads forced off", true, 128},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForceUnsupported(c.force_off, c.force_off);
    Sock tx, rx;
    const Support stx = EnableOffloads(tx.fd);
    const Support srx = EnableOffloads(rx.fd);
    ForceUnsupported(false, false);
    if (c.force_off) {
      EXPECT_FALSE(stx.gso);
      EXPECT_FALSE(srx.gro);
    } else if (!stx.gso || !srx.gro) {
      GTEST_SKIP() << "kernel without UDP GSO/GRO";
    }
    GsoSender sender(stx.gso, {});
    GroReader reader(srx.gro);
    auto batch = Batch();
    ASSERT_TRUE(SendAll(sender, tx.fd, batch, rx.addr));
    EXPECT_EQ(sender.enabled(), !c.force_off) << "GSO stays on where the kernel takes it";
    int leftover = 0;
    auto got = ReadAll(reader, rx.fd, batch.size(), c.per_call, tx.addr, &leftover);
    ASSERT_EQ(got.size(), batch.size());
    // Loopback keeps a GSO send whole for a GRO socket: 41 datagrams in one read, 7 buffers a call.
    if (!c.force_off && c.per_call < batch.size()) {
      EXPECT_GE(leftover, 5);
    }
    if (c.force_off) {
      EXPECT_EQ(leftover, 0);
    }
    for (size_t i = 0; i < batch.size(); i++) EXPECT_EQ(got[i], batch[i]) << "datagram " << i;
    EXPECT_FALSE(reader.HasPending());
  }
}

// A socket that sends without UDP checksums cannot segment (the kernel answers EINVAL, as it answers
// EIO for a device without checksum offload): GSO goes off for good, logged once, and nothing is lost.
TEST(UdpOffloadTest, KernelRefusingGsoTurnsItOffAndResends) {
  Sock tx, rx;
  const Support stx = EnableOffloads(tx.fd);
  const Support srx = EnableOffloads(rx.fd);
  if (!stx.gso) GTEST_SKIP() << "kernel without UDP GSO";
  int one = 1;
  ASSERT_EQ(::setsockopt(tx.fd, SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
  std::vector<std::string> lines;
  GsoSender sender(true, [&](const std::string& l) { lines.push_back(l); });
  GroReader reader(srx.gro);
  auto batch = Batch();
  for (int round = 0; round < 2; round++) {
    ASSERT_TRUE(SendAll(sender, tx.fd, batch, rx.addr));
    EXPECT_FALSE(sender.enabled());
    int leftover = 0;
    auto got = ReadAll(reader, rx.fd, batch.size(), 128, tx.addr, &leftover);
    ASSERT_EQ(got.size(), batch.size());
    for (size_t i = 0; i < batch.size(); i++) EXPECT_EQ(got[i], batch[i]) << "datagram " << i;
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Invalid argument"), std::string::npos) << lines[0];
}

// A receive buffer shorter than a segment truncates that datagram only; the next ones stay whole.
TEST(UdpOffloadTest, ShortReceiveBufferTruncatesOneSegment) {
  Sock tx, rx;
  const Support stx = EnableOffloads(tx.fd);
  const Support srx = EnableOffloads(rx.fd);
  GsoSender sender(stx.gso, {});
  GroReader reader(srx.gro);
  std::vector<std::vector<uint8_t>> batch = {std::vector<uint8_t>(1000, 1), std::vector<uint8_t>(1000, 2)};
  std::vector<std::span<const uint8_t>> out(batch.begin(), batch.end());
  ASSERT_EQ(sender.Send(tx.fd, out, reinterpret_cast<const sockaddr*>(&rx.addr), sizeof rx.addr, 0), 2);
  std::vector<uint8_t> small(100), whole(2048);
  std::span<uint8_t> bufs[2] = {small, whole};
  size_t sizes[2];
  Source srcs[2];
  pollfd p{rx.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  ssize_t n = reader.Read(rx.fd, bufs, sizes, srcs);
  if (n == 1)
    n += reader.Read(rx.fd, std::span(bufs).subspan(1), std::span(sizes).subspan(1), std::span(srcs).subspan(1));
  ASSERT_EQ(n, 2);
  EXPECT_EQ(sizes[0], 100u);
  EXPECT_EQ(small[99], 1);
  EXPECT_EQ(sizes[1], 1000u);
  EXPECT_EQ(whole[999], 2);
}

}  // namespace
}  // namespace tavren::sys::udp
