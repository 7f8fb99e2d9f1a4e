#include "platform/packet/checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/packet/ip.h"

#include "tests/support/addr_literal.h"

namespace tavren::packet {
namespace {

using tavren::testsupport::A;

TEST(ChecksumTest, KnownVectors) {
  // RFC 1071 section 3 example: words 0001 f203 f4f5 f6f7 sum to 0xddf2 (checksum 0x220d).
  const uint8_t data[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(InternetChecksum(data), 0x220d);
  // A header from the wire (Wikipedia's IPv4 checksum example): checksum 0xb861.
  uint8_t hdr[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                   0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(InternetChecksum(hdr), 0xb861);
  hdr[10] = 0xb8;
  hdr[11] = 0x61;
  EXPECT_EQ(InternetChecksum(hdr), 0);
  // Odd length pads with a zero byte.
  const uint8_t odd[] = {0x01, 0x02, 0x03};
  EXPECT_EQ(InternetChecksum(odd), static_cast<uint16_t>(~(0x0102 + 0x0300)));
}

// The word-at-a-time sum against the textbook one, 16 bits at a time: every length around the
// 8- and 32-byte steps, at every start alignment, and with sums that carry.
TEST(ChecksumTest, AgreesWithWordByWordSum) {
  std::vector<uint8_t> buf(300);
  for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(i * 37 + 11);
  std::vector<uint8_t> ones(300, 0xff);
  for (const auto* data : {&buf, &ones}) {
    for (size_t start = 0; start < 8; start++) {
      for (size_t len = 0; start + len <= data->size(); len++) {
        std::span<const uint8_t> d(data->data() + start, len);
        uint64_t want = 0xfffe;
        for (size_t i = 0; i < len; i += 2) want += uint32_t(d[i] << 8 | (i + 1 < len ? d[i + 1] : 0));
        uint32_t got = ChecksumAdd(0xfffe, d);
        EXPECT_EQ(ChecksumFinish(got), ChecksumFinish(uint32_t(want))) << "start " << start << " len " << len;
      }
    }
  }
  // Segments as large as the offloads hand over, where long spans take the vector path: all ones (a
  // carry on every word) and a pattern, at lengths around its block size.
  for (uint8_t fill : {uint8_t(0xff), uint8_t(0)}) {
    std::vector<uint8_t> big(65536 + 8, fill);
    if (fill == 0)
      for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
    for (size_t start : {size_t(0), size_t(3)}) {
      for (size_t len :
           {size_t(255), size_t(256), size_t(319), size_t(1436), size_t(9001), size_t(65535), size_t(65536)}) {
        std::span<const uint8_t> d(big.data() + start, len);
        uint64_t want = 0;
        for (size_t i = 0; i < len; i += 2) want += uint32_t(d[i] << 8 | (i + 1 < len ? d[i + 1] : 0));
        while (want >> 16) want = (want & 0xffff) + (want >> 16);
        EXPECT_EQ(ChecksumFinish(ChecksumAdd(0x1234, d)), ChecksumFinish(uint32_t(want + 0x1234)))
            << "start " << start << " len " << len;
      }
    }
  }
}

TEST(ChecksumTest, IncrementalUpdateAgreesWithRecomputation) {
  auto pkt = BuildUDP({A("10.1.2.3"), 1234}, {A("10.9.8.7"), 53}, std::vector<uint8_t>{1, 2, 3, 4, 5});
  const uint8_t new_src[4] = {100, 64, 200, 1};
  uint16_t ip = ChecksumUpdate(Load16(&pkt[10]), std::span<const uint8_t>(&pkt[12], 4), new_src);
  uint16_t udp = ChecksumUpdate(Load16(&pkt[26]), std::span<const uint8_t>(&pkt[12], 4), new_src);
  std::copy_n(new_src, 4, &pkt[12]);
  Store16(&pkt[10], ip);
  Store16(&pkt[26], udp);
  EXPECT_EQ(InternetChecksum(std::span<const uint8_t>(pkt).first(20)), 0);
  EXPECT_TRUE(ParseUDP(pkt).has_value());
}

}  // namespace
}  // namespace tavren::packet
