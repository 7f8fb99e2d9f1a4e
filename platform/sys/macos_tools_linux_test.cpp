// What the tool layer does without touching the system: which lines it takes, how it refuses lines
// it cannot carry out, and that everything else reaches the fallback runner untouched. The lines
// that change interfaces and routes are exercised for real by the namespace test of the network
// package.
#include "platform/sys/macos_tools_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavren::sys {
namespace {

using ::testing::HasSubstr;

// Stands in for the process runner at the end of the chain: it starts nothing, notes each command
// line it gets and reports success with a fixed output. The tests hand it to the tool layer and
// then read both sides, the returned output to see who answered and the recorded lines to see what
// was passed on.
class Fallback : public CommandRunner {
 public:
  using CommandRunner::Run;
  CommandOutput Run(const Command& cmd) override {
    seen.push_back(cmd.argv);
    CommandOutput o;
    o.exit_code = 0;
    // A text the tool layer has no reason to produce, so finding it in a result shows that the
    // answer came from here.
    o.combined = "ran";
    return o;
  }
  std::vector<std::vector<std::string>> seen;
};

// The lines are near misses: "/usr/local/bin/route" ends in a tool's name but sits in another
// directory, and "ifconfig-helper" only begins with one. Neither may be claimed by the layer.
TEST(MacOSToolRunner, OtherProgramsGoToTheFallback) {
  auto fallback = std::make_shared<Fallback>();
  auto runner = NewMacOSToolRunner(fallback);
  for (std::vector<std::string> argv : {std::vector<std::string>{"/usr/sbin/scutil", "--dns"},
                                        {"networksetup", "-listallnetworkservices"},
                                        {"/usr/local/bin/route", "add"},
                                        {"ifconfig-helper", "utun0"}}) {
    EXPECT_FALSE(IsMacOSNetworkTool(argv));
    auto out = runner->Run(argv);
    EXPECT_EQ(out.combined, "ran");
    EXPECT_EQ(fallback->seen.back(), argv);
  }
  // With no fallback the result has an error and exit code -1, which keeps "not started" apart
  // from the status 1 of a tool that refused its arguments.
  auto none = NewMacOSToolRunner(nullptr)->Run({"/usr/sbin/scutil", "--dns"});
  EXPECT_TRUE(none.err);
  EXPECT_EQ(none.exit_code, -1);
}

TEST(MacOSToolRunner, RefusesWhatItCannotCarryOut) {
  auto fallback = std::make_shared<Fallback>();
  auto runner = NewMacOSToolRunner(fallback);
  struct Case {
    std::vector<std::string> argv;
    std::string output;
  } cases[] = {
      // clang-format off
      {{"/sbin/ifconfig", "utun250", "up"}, "ifconfig: interface utun250 does not exist"},
      {{"/sbin/ifconfig", "-a", "up"}, "ifconfig: interface -a does not exist"},
      {{"/sbin/ifconfig", "lo"}, "ifconfig: unsupported arguments"},
      {{"/sbin/ifconfig", "lo", "inet", "10.0.0.1", "10.0.0.1", "netmask", "255.0.255.0", "up"},
       "ifconfig: netmask: bad value"},
      {{"/sbin/ifconfig", "lo", "inet", "10.0.0.1/33", "alias"}, "ifconfig: 10.0.0.1/33: bad value"},
      {{"/sbin/ifconfig", "lo", "inet", "fd00::1", "up"}, "ifconfig: fd00::1: bad value"},
      {{"/sbin/ifconfig", "lo", "mtu", "9x"}, "ifconfig: mtu: bad value"},
      {{"/sbin/ifconfig", "lo", "alias"}, "ifconfig: unsupported arguments"},
      {{"/sbin/ifconfig", "lo", "promisc"}, "ifconfig: promisc: bad value"},
      {{"route", "-q", "-n", "get", "default"}, "route: unsupported arguments"},
      {{"route", "-x", "add"}, "route: illegal option -x"},
      {{"route", "-q", "-n", "add", "-inet", "fd00::/64", "-interface", "lo"}, "route: bad address: fd00::/64"},
      {{"route", "-q", "-n", "add", "-inet", "10.9.0.0/16"}, "route: gateway routes are not supported here"},
      {{"route", "-q", "-n", "add", "-inet", "10.9.0.0/16", "-interface", "utun250"},
       "route: bad interface name: utun250"},
      {{"route", "-q", "-n", "add", "-inet", "10.9.0.0/16", "-interface", "lo", "-ifa", "x"}, "route: bad address: x"},
      {{"route", "-q", "-n", "add", "-inet", "10.9.0.0/16", "-interface"}, "route: option requires an argument"},
      {{"route", "-q", "-n", "add", "-inet", "10.9.0.0/16", "10.0.0.1", "-interface", "lo"},
       "route: unsupported argument 10.0.0.1"},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_TRUE(IsMacOSNetworkTool(c.argv));
    auto out = runner->Run(c.argv);
    EXPECT_EQ(out.exit_code, 1) << c.argv[2];
    // The same wording the process runner builds for a non-zero exit, so callers can't tell the
    // two apart.
    EXPECT_EQ(out.err.message(), "exit status 1");
    EXPECT_THAT(out.combined, HasSubstr(c.output));
  }
  // A refused line must end in the layer; passed on, it would have come back as a success.
  EXPECT_TRUE(fallback->seen.empty());
}

// Goes through the whole platform chain to a real shell. Status 3 must survive as both code and
// error text, and the two streams must stay separate.
TEST(PlatformRunner, RunsOtherLinesAsGiven) {
  auto out = NewPlatformRunner()->Run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(out.stdout_text, "out\n");
  EXPECT_EQ(out.stderr_text, "err\n");
  EXPECT_EQ(out.err.message(), "exit status 3");
}

}  // namespace
}  // namespace tavren::sys
