/*
 * Runs raw arguments, with the stray blanks, quotes and capitals they may carry, through the
 * launch argument functions. Near misses stand beside the accepted forms, so loosening a match
 * breaks a case here.
 */
#include "desktop/launch_args.h"

#include <gtest/gtest.h>

namespace tavren::desktop {
namespace {

// In the last case the final x shields the right-hand quote, so only the leading quote is
// stripped. The blank behind it stays, because blanks are trimmed before quotes and not again
// afterwards.
TEST(LaunchArgs, StartHiddenForms) {
  struct Case {
    const char* arg;
    bool hidden;
  } cases[] = {
      // clang-format off
      {"--minimized", true},   {"-minimized", true},      {"--silent", true},     {"-silent", true},
      {"--MINIMIZED", true},   {"  --Silent\t", true},    {"\"--minimized\"", true}, {"'-silent'", true},
      {"\"'--minimized'\"", true},
      {"--minimize", false},   {"---minimized", false},   {"--minimized=1", false}, {"minimized", false},
      {"--hidden", false},     {"", false},               {"\" --minimized\"x", false},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(IsStartHiddenArg(c.arg), c.hidden) << "[" << c.arg << "]";
  // The switch counts at any position, here after a deep link.
  EXPECT_TRUE(ShouldStartHidden({"tavren://x", "--SILENT"}));
  EXPECT_FALSE(ShouldStartHidden({"tavren://x", "--minimize"}));
  EXPECT_FALSE(ShouldStartHidden({}));
}

TEST(LaunchArgs, DeepLinkArgsKeepCaseAndOrder) {
  auto links = DeepLinkArgs({"--minimized", " 'TAVREN://auth-callback?code=Ab&state=Cd' ", "https://x",
                             "tavren:/one-slash", "\"tavren://\""});
  // Two of the five qualify: the switch, the https link and the single-slash form drop out. ASSERT
  // guards the indexing below.
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0], "TAVREN://auth-callback?code=Ab&state=Cd");
  EXPECT_EQ(links[1], "tavren://");
}

TEST(LaunchArgs, AcceptDeepLink) {
  struct Case {
    const char* in;
    const char* out;  // null: ignored
  } cases[] = {
      // clang-format off
      {"tavren://", "tavren://"},  // exactly the scheme (9 characters) is accepted
      {"tavren://auth-callback?code=1&state=2", "tavren://auth-callback?code=1&state=2"},
      {"  \"Tavren://Auth-Callback?Code=X\"  ", "Tavren://Auth-Callback?Code=X"},
      {"", nullptr},
      {"  '' ", nullptr},
      {"tavren:/", nullptr},
      {"https://evil.example/tavren://", nullptr},
      {"xtavren://a", nullptr},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = AcceptDeepLink(c.in);
    // A null `out` means the link must be refused, which differs from accepting an empty string.
    if (c.out) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.out);
    } else {
      EXPECT_FALSE(got.has_value()) << c.in;
    }
  }
}

}  // namespace
}  // namespace tavren::desktop
