/*
 * Checks that a Result yields either its value or its error, and that an error keeps its kind and
 * identity through nested %w wrapping.
 */
#include "platform/base/error.h"

#include <gtest/gtest.h>

#include "platform/base/format.h"

namespace tavren::base {
namespace {

Result<int> Parse(bool good) {
  if (!good) return Error::New("bad", ErrorKind::kInvalid);
  return 7;
}

TEST(Result, CarriesValueOrError) {
  auto ok = Parse(true);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  EXPECT_TRUE(ok.error().nil());
  auto bad = Parse(false);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrorKind::kInvalid));
  EXPECT_EQ(bad.value_or(3), 3);
}

TEST(Error, KindSurvivesWrappingAndNilIsFalse) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_FALSE(nil.Is(ErrorKind::kClosed));
  Error closed = Error::New("use of closed network connection", ErrorKind::kClosed);
  Error outer = Errorf("read: %w", Errorf("conn: %w", closed));
  EXPECT_TRUE(outer.Is(ErrorKind::kClosed));
  EXPECT_TRUE(outer.Is(closed));
  // Equal text and kind do not make two errors the same: Is(Error) finds the error that was
  // wrapped, not a lookalike.
  EXPECT_FALSE(outer.Is(Error::New("use of closed network connection", ErrorKind::kClosed)));
}

}  // namespace
}  // namespace tavren::base
