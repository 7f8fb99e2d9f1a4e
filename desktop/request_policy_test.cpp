/*
 * Checks the request rule against a table of scheme and kind pairs, both allowed and refused.
 */
#include "desktop/request_policy.h"

#include <gtest/gtest.h>

namespace tavren::desktop {
namespace {

TEST(RequestPolicy, Table) {
  using K = PageRequestKind;
  // "QRC" in capitals pins the case folding. The https rows allow kFetch but refuse kMainFrame,
  // kSubFrame and kOther, so a change that widens the network rule fails here.
  struct Case {
    const char* scheme;
    K kind;
    bool allowed;
  } cases[] = {
      // clang-format off
      {"qrc", K::kMainFrame, true},  {"qrc", K::kOther, true},     {"QRC", K::kFetch, true},
      {"data", K::kImage, true},     {"data", K::kMainFrame, false}, {"blob", K::kOther, true},
      {"blob", K::kSubFrame, false}, {"https", K::kFetch, true},   {"http", K::kImage, true},
      {"https", K::kMainFrame, false}, {"https", K::kSubFrame, false}, {"https", K::kOther, false},
      {"file", K::kImage, false},    {"file", K::kMainFrame, false}, {"ws", K::kOther, false},
      {"wss", K::kFetch, false},     {"ftp", K::kFetch, false},    {"tavren", K::kMainFrame, false},
  };
  // clang-format on
  for (const auto& c : cases)
    EXPECT_EQ(AllowPageRequest(c.scheme, c.kind), c.allowed) << c.scheme << " " << static_cast<int>(c.kind);
}

}  // namespace
}  // namespace tavren::desktop
