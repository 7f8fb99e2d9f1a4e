#include "daemon/dns_commands.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace tavren::daemon;

TEST(DNSCommandsTest, WatchdogFlags) {
  std::string out;
  auto sink = [&](std::string_view s) { out += s; };
  auto w = parseWatchdogArgs({"--parent-pid=42", "-socket", "/var/run/t.sock", "-interface", "utun7", "-interval=250ms",
                              "-threshold", "5"},
                             sink);
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_EQ(w->parent_pid, 42);
  EXPECT_EQ(w->socket, "/var/run/t.sock");
  EXPECT_EQ(w->interface_name, "utun7");
  EXPECT_EQ(w->interval, 250ms);
  EXPECT_EQ(w->threshold, 5);
  EXPECT_EQ(out, "");

  auto d = parseWatchdogArgs({"-parent-pid", "9"}, sink);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->interval, 5s);
  EXPECT_EQ(d->threshold, 3);

  for (std::vector<std::string> args : {std::vector<std::string>{}, {"-parent-pid=0"}, {"-parent-pid=-3"}}) {
    auto e = parseWatchdogArgs(args, sink);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(), "--parent-pid 必须指定且大于 0");
  }
  auto bad = parseWatchdogArgs({"-interval=5"}, sink);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid value \"5\" for flag -interval: parse error");
}

TEST(DNSCommandsTest, ResetDNSFlags) {
  std::string out;
  auto sink = [&](std::string_view s) { out += s; };
  auto i = parseResetDNSArgs({}, sink);
  ASSERT_TRUE(i.ok());
  EXPECT_EQ(*i, "tavren0");
  i = parseResetDNSArgs({"--interface=utun3"}, sink);
  ASSERT_TRUE(i.ok());
  EXPECT_EQ(*i, "utun3");
  i = parseResetDNSArgs({"-help"}, sink);
  ASSERT_FALSE(i.ok());
  EXPECT_EQ(out, "Usage of reset-dns:\n  -interface string\n    \tWireGuard 网卡名称 (default \"tavren0\")\n");
}
