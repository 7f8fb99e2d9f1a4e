/*
 * Feeds accepted and refused names to the check; the last refused one is sixteen plain letters, so
 * only the length limit rejects it.
 */
#include "daemon/internal/network/ip.h"

#include <gtest/gtest.h>

namespace tavren::network {
namespace {

TEST(ValidInterfaceName, LettersThenLettersAndDigits) {
  for (const char* ok : {"utun0", "utun255", "en0", "lo0", "bridge100", "eth0"})
    EXPECT_TRUE(ValidInterfaceName(ok)) << ok;
  for (const char* bad : {"", "0utun", "-interface", "utun5;rm", "utun 5", "utun5\n", "a-b", "abcdefghijklmnop"}) {
    EXPECT_FALSE(ValidInterfaceName(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavren::network
