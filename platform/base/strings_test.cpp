/*
 * Checks that SignalText and ErrnoText return the C library's messages with a lower-case first
 * letter, ready to follow a prefix.
 */
#include "platform/base/strings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

namespace tavren::base {
namespace {

TEST(SignalTextTest, HowASignalReadsInAMessage) {
  EXPECT_EQ(SignalText(SIGINT), "interrupt");
  EXPECT_EQ(SignalText(SIGTERM), "terminated");
}

TEST(ErrnoTextTest, HowAnErrorReadsInAMessage) { EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory"); }

}  // namespace
}  // namespace tavren::base
