/*
 * Checks the util helpers, mostly through tables of inputs and expected results, with packets
 * built by small lambdas. The port test uses real loopback sockets: it occupies a port, expects
 * the search to fail on it, then frees it and expects success. It therefore depends on the machine
 * having a free port in the last range.
 */
#include "daemon/internal/util/util.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace tavren::util;
using tavren::logger::LogLevel;

TEST(ParseLogLevelTest, Table) {
  struct Case {
    const char* in;
    LogLevel want;
  } cases[] = {{"debug", LogLevel::Debug}, {"DEBUG", LogLevel::Debug},  {"Warn", LogLevel::Warn},
               {"error", LogLevel::Error}, {"FATAL", LogLevel::Fatal},  {"INFO", LogLevel::Info},
               {"", LogLevel::Info},       {"WARNING", LogLevel::Info}, {"trace", LogLevel::Info}};
  for (const auto& c : cases) EXPECT_EQ(ParseLogLevel(c.in), c.want) << c.in;
}

TEST(FixKeyTest, Table) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: error
  } cases[] = {
      // clang-format off
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "0000000000000000000000000000000000000000000000000000000000000000"},
      {" yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk= \n",
       "c809f3e5317e9575c9b5ed78b638b7ce530dabe85ddab614220241801ddf0669"},
      {"AQID", "010203"},  // any length
      {"", ""},
      {"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk", nullptr},  // padding missing
      {"not base64!", nullptr},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = FixKey(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(r.ok()) << c.in;
      // rfind with position 0 is a prefix test: our own wording is fixed, while the decoder's text
      // after it may vary.
      EXPECT_EQ(r.error().message().rfind("decode base64 wireguard key: ", 0), 0u) << r.error().message();
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(GetDestPortTest, Table) {
  // Builds a zeroed IPv4 packet with a header of ihl_words * 4 bytes and writes port 53 only where
  // it fits. For v4(5, 23) the port would end at byte 23, one past the last, so it is left out and
  // nullopt is expected.
  auto v4 = [](int ihl_words, size_t len) {
    std::vector<uint8_t> p(len, 0);
    p[0] = static_cast<uint8_t>(0x40 | ihl_words);
    size_t off = static_cast<size_t>(ihl_words) * 4;
    if (off + 3 < len) {
      p[off + 2] = 0x00;
      p[off + 3] = 0x35;  // 53
    }
    return p;
  };
  // The fixed IPv6 header is 40 bytes, so the destination port sits at 42-43: 0xc8 * 256 + 0x7c =
  // 51200 + 124 = 51324. Length 44 is the shortest that holds it.
  auto v6 = [](size_t len) {
    std::vector<uint8_t> p(len, 0);
    p[0] = 0x60;
    if (len >= 44) {
      p[42] = 0xc8;
      p[43] = 0x7c;  // 51324
    }
    return p;
  };
  struct Case {
    std::vector<uint8_t> pkt;
    std::optional<uint16_t> want;
  } cases[] = {
      // clang-format off
      {v4(5, 28), 53},
      {v4(6, 32), 53},  // with options: port at bytes 26-27
      {v4(5, 23), std::nullopt},
      {v4(15, 60), std::nullopt},
      {v6(48), 51324},
      {v6(44), 51324},
      {v6(43), std::nullopt},
      {std::vector<uint8_t>(19, 0x45), std::nullopt},
      {std::vector<uint8_t>(40, 0x50), std::nullopt},  // version 5
  };
  // clang-format on
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(GetDestPort(cases[i].pkt), cases[i].want) << i;
}

TEST(FindAvailableUDPPortTest, RangeRules) {
  auto r = FindAvailableUDPPort(49152, 49152);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "insufficient port range to find consecutive ports: min=49152, max=49152");
  r = FindAvailableUDPPort(50000, 49152);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid port range: min=50000, max=49152");

  // Take a port, then ask for a range that holds only it.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The bind above used port 0, so the kernel chose a port; getsockname reads back which one.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t taken = ntohs(a.sin_port);
  // At 65535 the upper bound would wrap to 0 and give the invalid-range error instead of the one
  // tested here.
  if (taken < 65535) {
    r = FindAvailableUDPPort(taken, static_cast<uint16_t>(taken + 1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              tavren::Sprintf("no available consecutive UDP ports found in range %d-%d", taken, taken + 1));
  }
  ::close(fd);
  // With the socket closed, the same one-port range must now succeed.
  if (taken < 65535) {
    r = FindAvailableUDPPort(taken, static_cast<uint16_t>(taken + 1));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, taken);  // max itself is never chosen
  }
  r = FindAvailableUDPPort(49152, 65535);
  ASSERT_TRUE(r.ok());
  EXPECT_GE(*r, 49152);
  EXPECT_LT(*r, 65535);
}

// Bare and bracketed IPv6 servers must give the same text, with brackets added exactly once.
TEST(ServerAddressTest, AddsPort53AndCanonicalIPUnmaps) {
  EXPECT_EQ(detail::ServerAddress("8.8.8.8"), "8.8.8.8:53");
  EXPECT_EQ(detail::ServerAddress("1.1.1.1:5353"), "1.1.1.1:5353");
  EXPECT_EQ(detail::ServerAddress("2001:db8::1"), "[2001:db8::1]:53");
  EXPECT_EQ(detail::ServerAddress("[2001:db8::1]"), "[2001:db8::1]:53");
  EXPECT_EQ(detail::CanonicalIP("::ffff:10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(detail::CanonicalIP("2001:DB8:0:0::1"), "2001:db8::1");
  EXPECT_EQ(detail::CanonicalIP("a.example"), std::nullopt);
}
