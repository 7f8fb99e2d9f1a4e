/*
 * Checks both encodings against fixed strings, by round trips and with malformed input.
 */
#include "platform/base/encoding.h"

#include <gtest/gtest.h>

namespace tavren::base {
namespace {

TEST(Base64, RoundTripsEveryLengthAndMatchesKnownText) {
  EXPECT_EQ(Base64Encode(std::string_view("foobar")), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(Base64Encode(std::string_view("f")), "Zg==");
  // Lengths 0 to 69 cover all three remainders modulo 3, so each padding form is decoded.
  for (size_t n = 0; n < 70; n++) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; i++) data[i] = uint8_t(i * 37 + 11);
    auto back = Base64Decode(Base64Encode(data));
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(*back, data);
  }
}

TEST(Base64, RejectsMalformedText) {
  // In order: a length that is not a multiple of four, a character outside the alphabet, three
  // padding signs, padding before a character, nonzero unused bits, a line break.
  for (const char* bad : {"Zm9", "Zm9v!A==", "Z===", "Zm=v", "Zh==", "Zm9vYmF\n"}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
}

TEST(Hex, RoundTripAndErrors) {
  std::vector<uint8_t> key{0x00, 0x7f, 0x80, 0xff};
  EXPECT_EQ(HexEncode(key), "007f80ff");
  EXPECT_EQ(*HexDecode("007F80ff"), key);
  EXPECT_FALSE(HexDecode("abc").ok());
  EXPECT_FALSE(HexDecode("zz").ok());
}

}  // namespace
}  // namespace tavren::base
