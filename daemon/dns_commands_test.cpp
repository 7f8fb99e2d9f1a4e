/*
 * Checks flag parsing on plain argument lists, then runs both sub-commands against a temporary
 * resolver file. The fixture first puts a DNS override in place through the same env_ that the
 * reset later uses, so the saved state and the resolver path match. Each of those tests passes
 * when the original file content is readable again.
 */
#include "daemon/dns_commands.h"

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "daemon/internal/dns/override/manager.h"
#include "daemon/internal/dns/platform/darwin_dns_configurator.h"
#include "platform/sys/dns_tools_linux.h"
#include "platform/sys/testing_mount_namespace.h"

using namespace std::chrono_literals;
using namespace tavren::daemon;
using tavren::Error;

TEST(DNSCommandsTest, WatchdogFlags) {
  std::string out;
  auto sink = [&](std::string_view s) { out += s; };
  // Mixes one and two dashes, and values joined by "=" or given as the next argument, since the
  // parser must take every form.
  auto w = parseWatchdogArgs(
      {"--parent-pid=42", "-socket", "/var/run/t.sock", "-interface", "utun7", "-interval=250ms", "-threshold", "5"},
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
  // The parent pid is missing too, but parsing fails first on a duration without a unit, so that
  // error is the one returned.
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
  // Asking for help counts as a failed parse. The earlier calls wrote nothing to the sink, so out
  // holds exactly one usage text.
  i = parseResetDNSArgs({"-help"}, sink);
  ASSERT_FALSE(i.ok());
  EXPECT_EQ(out, "Usage of reset-dns:\n  -interface string\n    \tWireGuard 网卡名称 (default \"tavren0\")\n");
}

// The sub-commands' work on the Linux layer of the DNS tools, over a resolver file of the test's own.
class DNSCommandsWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here still runs TearDown, which sees the empty dir_ and returns before it unmounts or
    // deletes anything.
    if (!tavren::sys::testing::EnterPrivateMountNamespace()) GTEST_SKIP() << "needs the right to mount (root)";
    dir_ = std::filesystem::temp_directory_path() / ("tavren-dnscmd-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "etc");
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    tavren::sys::DNSToolPaths paths;
    paths.resolv_conf = (dir_ / "etc/resolv.conf").string();
    paths.state_folder = (dir_ / "store").string();
    resolv_ = paths.resolv_conf;
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the configurator starts.
    std::ofstream(resolv_) << kOriginal;
    env_.runner = tavren::sys::NewMacOSDNSToolRunner(nullptr, paths);
    env_.stateFilePath = (dir_ / "dns_state.json").string();
    env_.print = [this](std::string_view s) { printed_ += s; };
    auto c = tavren::dns::platform::DarwinDNSConfigurator::NewDarwinDNSConfigurator(env_);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->SetDNS({*tavren::netaddr::Addr::Parse("100.97.0.1")}).ok());
    // Without this check, an override that never took effect would let the tests pass, as the file
    // would already hold the original text.
    ASSERT_NE(Resolv(), kOriginal);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    (void)::umount2(resolv_.c_str(), MNT_DETACH);  // an override a failed test left in place
    // Must follow the unmount, because a file that is still a mount point cannot be removed.
    std::filesystem::remove_all(dir_);
  }
  std::string Resolv() {
    std::ifstream in(resolv_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static constexpr const char* kOriginal = "nameserver 192.168.1.1\n";
  std::filesystem::path dir_;
  std::string resolv_;
  tavren::dns::platform::Env env_;
  std::string printed_;
};

TEST_F(DNSCommandsWorkTest, ResetDNSGivesTheSystemDNSBack) {
  ASSERT_FALSE(runResetDNSCommand({}, env_));
  EXPECT_EQ(printed_, "DNS reset complete\n");
  EXPECT_EQ(Resolv(), kOriginal);
}

TEST_F(DNSCommandsWorkTest, TheWatchdogResetsOnceTheParentIsGone) {
  // The child exits at once and is then reaped, which matters because a zombie would still hold
  // its pid. This gives the watchdog the number of a process that is gone.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  tavren::dns::override::WatchdogDeps deps;
  // Routes the reset through env_, so the watchdog restores the test's resolver file and not the
  // machine's.
  deps.forceReset = [this](const std::string& iface) { return tavren::dns::override::ForceResetDNS(iface, env_); };
  // Two failures 5 ms apart are enough here; the defaults, 3 checks at 5 s, would make the test
  // wait many seconds.
  Error err = runDNSWatchdogCommand(
      tavren::async::Context::Background(),
      {"--parent-pid=" + std::to_string(child), "--interval=5ms", "--threshold=2", "--interface=utun4"}, deps);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(Resolv(), kOriginal);
}
