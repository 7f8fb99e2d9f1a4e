/*
 * Runs the manager against a runner that records command lines instead of executing them, so the
 * exact text and order of the ifconfig and route calls can be compared. Pattern rules make chosen
 * commands fail with chosen output, which is how the fallback, "already exists" and error paths
 * are reached. Address normalization and utun selection are checked directly, and a scenario table
 * covers the commands of each operation. The last tests look at what the scenarios leave out: the
 * settings record when commands fail, the log text, and record consistency under concurrent use.
 */
#include "daemon/internal/network/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <regex>

#include "platform/sys/recording_runner.h"

namespace tavren::network {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using sys::RecordingRunner;

// As output of the primary address command, this text counts as success: the manager goes straight
// on to the "up" command without trying the alias form, and a failed alias command with this
// output is accepted too.
constexpr const char* kExists = "ifconfig: ioctl (SIOCAIFADDR): File exists";

// Lines matching a pattern (regular expression over the line) fail with exit status 1 and the
// output; the first matching rule answers.
void FailMatching(RecordingRunner& runner, std::vector<std::pair<std::string, std::string>> rules) {
  // The rules are moved into the handler because it outlives this call: the runner keeps it and
  // consults it for each later command.
  runner.SetHandler([rules = std::move(rules)](const sys::Command& cmd) -> std::optional<sys::CommandOutput> {
    std::string line = base::Join(cmd.argv, " ");
    // The search is unanchored, so a pattern may match anywhere in the line. "alias" therefore
    // hits both the alias and the "-alias" form, while "netmask" hits only the primary form of the
    // address command. A rule meant for one command needs text that is unique to it.
    for (const auto& [pattern, output] : rules) {
      if (std::regex_search(line, std::regex(pattern))) return RecordingRunner::Fail(1, output);
    }
    // No value means that no rule applied, and the runner then gives its default result, which
    // these tests rely on being success.
    return std::nullopt;
  });
}

TEST(NormalizeTunnelIP, Forms) {
  struct Case {
    std::string in;
    std::string want;  // empty: an error containing `err`
    std::string err;
  } cases[] = {
      // clang-format off
      {"  100.90.128.7 \t", "100.90.128.7/32", ""},
      {"fd00::7", "fd00::7/128", ""},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1/128", ""},
      {" 100.90.128.7/24 ", "100.90.128.7/24", ""},
      {"100.90.128.7/33", "", "invalid tunnel CIDR \"100.90.128.7/33\": "},
      {"   ", "", "tunnel IP is empty"},
      {"tunnel", "", "invalid tunnel IP \"tunnel\": missing prefix length or malformed address: "},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = NormalizeTunnelIP(c.in);
    if (c.want.empty()) {
      // The assertion has to come before error() is read, and likewise before *got in the other
      // branch, because each accessor fits only one outcome. A failure here ends the test, so
      // later rows are not tried.
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_THAT(got.error().message(), HasSubstr(c.err)) << c.in;
    } else {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(FindUnusedUTUN, SmallestFreeNumber) {
  EXPECT_EQ(*FindUnusedUTUNAmong({"lo", "utun0", "utun1", "utun2", "utun3"}), "utun4");
  // The lowest gap wins, not the number after the highest: with 0 and 2 taken the answer is 1,
  // whatever the order of the list.
  EXPECT_EQ(*FindUnusedUTUNAmong({"utun2", "eth0", "utun0"}), "utun1");
  // None of these names is "utun" followed purely by digits, so none of them occupies a number and
  // 0 is still free.
  EXPECT_EQ(*FindUnusedUTUNAmong({"utunx", "utun", "xutun0", "utun0a", "utun-1"}), "utun0");
  EXPECT_EQ(*FindUnusedUTUNAmong({"utun00", "utun1"}), "utun2");  // "00" is the number 0
  std::vector<std::string> all;
  for (int i = 0; i <= 255; i++) all.push_back("utun" + std::to_string(i));
  EXPECT_EQ(FindUnusedUTUNAmong(all).error().message(), "no unused utun interface found");
  // Index and number coincide in this list, so erasing element 77 frees exactly utun77 among the
  // 256 candidates.
  all.erase(all.begin() + 77);
  EXPECT_EQ(*FindUnusedUTUNAmong(all), "utun77");
  // This part depends on the machine: it needs at least one free number among the real interfaces,
  // so just the "utun" start of the name can be checked.
  auto real = FindUnusedUTUN();  // this system's interfaces
  ASSERT_TRUE(real.ok()) << real.error().message();
  EXPECT_THAT(*real, ::testing::StartsWith("utun"));
}

// One scenario: scripted command outputs, the operations in order, then the exact command lines and
// the last operation's error.
struct Scenario {
  std::string name;
  std::vector<std::pair<std::string, std::string>> failures;  // line pattern -> output (exit status 1)
  // May be null for no set-up. It has to return no error, so a set-up step that is expected to
  // fail must swallow its error and return an empty one.
  std::function<Error(Manager&)> before;                      // operations whose lines are not checked
  std::function<Error(Manager&)> op;
  // Compared in full and in order; an empty list demands that the operation runs no command at
  // all.
  std::vector<std::string> lines;
  std::string err;  // substring of the error; empty: no error
};

// Serves both as the operation under test and as set-up, since a secondary IPv4 address is refused
// until a primary one is configured.
Error Primary(Manager& m) { return m.ConfigureInterface("utun5", "100.90.128.7/24", 1420); }

TEST(ManagerCommands, ExactLinesAndOutcomes) {
  const std::string up = "/sbin/ifconfig utun5 up";
  const std::string primary = "/sbin/ifconfig utun5 inet 100.90.128.7 100.90.128.7 netmask 255.255.255.0 up";
  const std::string alias = "/sbin/ifconfig utun5 inet 100.90.128.7/24 100.90.128.7 alias";
  // Each row gives name, failures, set-up, operation, expected lines and expected error, in that
  // order. In "up fails" the pattern "utun5 up$" needs its anchor and the interface name: the
  // primary line also ends in "up", but after the netmask, so it still succeeds.
  std::vector<Scenario> scenarios = {
      // clang-format off
      {"primary address", {}, nullptr, Primary, {primary, up}, ""},
      {"bare tunnel address is a host address", {}, nullptr,
       [](Manager& m) { return m.ConfigureInterface("utun5", " 100.90.128.7 ", 1420); },
       {"/sbin/ifconfig utun5 inet 100.90.128.7 100.90.128.7 netmask 255.255.255.255 up", up}, ""},
      {"address already there", {{"netmask", kExists}}, nullptr, Primary, {primary, up}, ""},
      {"falls back to alias", {{"netmask", "ifconfig: ioctl (SIOCSIFADDR): Operation not permitted"}}, nullptr,
       Primary, {primary, alias, up}, ""},
      {"alias finds the address there", {{"netmask", "ifconfig: busy"}, {"alias", kExists}}, nullptr, Primary,
       {primary, alias, up}, ""},
      {"both forms fail", {{"netmask", "first out"}, {"alias", "second out"}}, nullptr, Primary, {primary, alias},
       "ifconfig command failed: exit status 1, output: first out; alias failed: exit status 1, output: second out"},
      {"up fails", {{"utun5 up$", "ifconfig: down for good"}}, nullptr, Primary, {primary, up},
       "failed to bring up interface utun5: exit status 1, output: ifconfig: down for good"},
      {"IPv6 tunnel address", {}, nullptr,
       [](Manager& m) { return m.ConfigureInterface("utun5", "fd00::7/64", 1420); }, {},
       "darwin utun interface configuration currently only supports IPv4, got fd00::7"},
      {"no interface name", {}, nullptr, [](Manager& m) { return m.ConfigureInterface("", "100.90.128.7/24", 1); },
       {}, ""},
      {"interface name that is not one", {}, nullptr,
       [](Manager& m) { return m.ConfigureInterface("utun5 -alias", "100.90.128.7/24", 1); }, {},
       "invalid interface name"},
      {"secondary before primary", {}, nullptr,
       [](Manager& m) { return m.AddSecondaryAddress("utun5", "100.90.129.9/32"); }, {},
       "cannot add secondary IPv4 address 100.90.129.9: no primary address configured yet"},
      {"secondary address", {}, Primary,
       [](Manager& m) { return m.AddSecondaryAddress("utun5", "100.90.129.9/32"); },
       {"/sbin/ifconfig utun5 inet 100.90.129.9 100.90.129.9 netmask 255.255.255.255 up", up}, ""},
      {"secondary address malformed", {}, Primary,
       [](Manager& m) { return m.AddSecondaryAddress("utun5", "100.90.129.9"); }, {}, "invalid IP address: "},
      {"remove secondary", {}, Primary,
       [](Manager& m) { return m.RemoveSecondaryAddress("utun5", "100.90.129.9/32"); },
       {"/sbin/ifconfig utun5 inet 100.90.129.9/32 -alias"}, ""},
      {"remove secondary fails", {{"-alias", "ifconfig: ioctl (SIOCDIFADDR): Can't assign requested address"}},
       Primary, [](Manager& m) { return m.RemoveSecondaryAddress("utun5", "100.90.129.9/32"); },
       {"/sbin/ifconfig utun5 inet 100.90.129.9/32 -alias"},
       "ifconfig command failed: exit status 1, output: ifconfig: ioctl (SIOCDIFADDR): Can't assign requested "
       "address"},
      {"server route with source", {}, nullptr,
       [](Manager& m) { return m.AddRouteForServerIPWithSource("203.0.113.9/32", "utun5", "100.90.128.7"); },
       {"route -q -n add -inet 203.0.113.9/32 -interface utun5 -ifa 100.90.128.7"}, ""},
      {"server route without source", {}, nullptr,
       [](Manager& m) { return m.AddRouteForServerIPWithSource("203.0.113.9/32", "utun5", ""); },
       {"route -q -n add -inet 203.0.113.9/32 -interface utun5"}, ""},
      {"server route add fails", {{"add", "route: writing to routing socket: File exists"}}, nullptr,
       [](Manager& m) { return m.AddRouteForServerIPWithSource("203.0.113.9/32", "utun5", "100.90.128.7"); },
       {"route -q -n add -inet 203.0.113.9/32 -interface utun5 -ifa 100.90.128.7"},
       "route command failed: exit status 1, output: route: writing to routing socket: File exists"},
      {"server route source that is not an address", {}, nullptr,
       [](Manager& m) { return m.AddRouteForServerIPWithSource("203.0.113.9/32", "utun5", "-interface"); }, {},
       "invalid source address"},
      {"server route removed on its interface",
       {},
       [](Manager& m) { return m.AddRouteForServerIPWithSource("203.0.113.9/32", "utun5", "100.90.128.7"); },
       [](Manager& m) { return m.RemoveRouteForServerIPWithSource("203.0.113.9/32", "utun5", "100.90.128.7"); },
       {"route -q -n delete -inet 203.0.113.9/32 -interface utun5"}, ""},
      {"server route delete fails",
       {{"delete", "route: writing to routing socket: not in table"}},
       [](Manager& m) { return m.AddRouteForServerIPWithSource("203.0.113.9/32", "utun5", "100.90.128.7"); },
       [](Manager& m) { return m.RemoveRouteForServerIPWithSource("203.0.113.9/32", "utun5", "100.90.128.7"); },
       {"route -q -n delete -inet 203.0.113.9/32 -interface utun5"},
       "route delete command failed: exit status 1, output: route: writing to routing socket: not in table"},
      {"route never added is not deleted", {}, nullptr,
       [](Manager& m) { return m.RemoveRouteForServerIPWithSource("203.0.113.9/32", "utun5", "100.90.128.7"); }, {},
       ""},
      {"route whose add failed is not deleted",
       {{"add", "route: writing to routing socket: File exists"}},
       [](Manager& m) {
         (void)m.AddRoutesWithSource({"192.168.1.0/24"}, "utun5", "100.90.128.7");  // the add fails by design
         // The add's error is dropped so that the set-up counts as successful. The failed add
         // leaves nothing to own, so the removal under test must issue no delete, which would
         // otherwise take away a LAN route that someone else installed.
         return Error();
       },
       [](Manager& m) { return m.RemoveRoutes({"192.168.1.0/24"}, "utun5"); }, {}, ""},
      {"subnet routes skip blanks", {}, nullptr,
       [](Manager& m) { return m.AddRoutesWithSource({"  ", " 10.1.0.0/16 ", ""}, "utun5", "100.90.128.7"); },
       {"route -q -n add -inet 10.1.0.0/16 -interface utun5 -ifa 100.90.128.7"}, ""},
      {"subnet route failure is reported", {{"10.2.0.0", "route: writing to routing socket: File exists"}}, nullptr,
       [](Manager& m) {
         return m.AddRoutesWithSource({"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"}, "utun5", "100.90.128.7");
       },
       {"route -q -n add -inet 10.1.0.0/16 -interface utun5 -ifa 100.90.128.7",
        "route -q -n add -inet 10.2.0.0/16 -interface utun5 -ifa 100.90.128.7",
        "route -q -n add -inet 10.3.0.0/16 -interface utun5 -ifa 100.90.128.7"},
       "failed to add route for subnet 10.2.0.0/16: route command failed: exit status 1"},
      {"subnet that is not a prefix", {}, nullptr,
       [](Manager& m) { return m.AddRoutesWithSource({"10.1.0.0", "10.2.0.0/16"}, "utun5", ""); },
       {"route -q -n add -inet 10.2.0.0/16 -interface utun5"}, "failed to parse subnet 10.1.0.0: "},
      {"subnet routes without interface record only", {}, nullptr,
       [](Manager& m) { return m.AddRoutesWithSource({"10.1.0.0/16"}, "", "100.90.128.7"); }, {}, ""},
      {"subnet routes removed on the interface they went to, whatever the argument",
       {},
       [](Manager& m) { return m.AddRoutesWithSource({"10.1.0.0/16", "10.2.0.0/16"}, "utun5", "100.90.128.7"); },
       [](Manager& m) { return m.RemoveRoutes({" 10.2.0.0/16", "", "10.1.0.0/16"}, ""); },
       {"route -q -n delete -inet 10.2.0.0/16 -interface utun5",
        "route -q -n delete -inet 10.1.0.0/16 -interface utun5"},
       ""},
      {"a route is deleted once",
       {},
       [](Manager& m) {
         // Add and delete both happen in the set-up. The first removal gives up ownership of the
         // route, so the second one under test finds nothing to delete and succeeds silently.
         if (Error e = m.AddRoutesWithSource({"10.1.0.0/16"}, "utun5", "")) return e;
         return m.RemoveRoutes({"10.1.0.0/16"}, "utun5");
       },
       [](Manager& m) { return m.RemoveRoutes({"10.1.0.0/16"}, "utun5"); }, {}, ""},
      {"native configuration disabled",
       {},
       [](Manager& m) {
         // The switch has to be set before any operation, since with it on each of the seven calls
         // below must return no error and send nothing to the runner.
         m.SetNativeConfigDisabled(true);
         return Error();
       },
       [](Manager& m) {
         Error e;
         if ((e = Primary(m))) return e;
         if ((e = m.AddSecondaryAddress("utun5", "100.90.129.9/32"))) return e;
         if ((e = m.AddRouteForServerIPWithSource("203.0.113.9/32", "utun5", "100.90.128.7"))) return e;
         if ((e = m.AddRoutesWithSource({"10.1.0.0/16"}, "utun5", "100.90.128.7"))) return e;
         if ((e = m.RemoveRoutes({"10.1.0.0/16"}, "utun5"))) return e;
         if ((e = m.RemoveRouteForServerIPWithSource("203.0.113.9/32", "utun5", "100.90.128.7"))) return e;
         return m.RemoveSecondaryAddress("utun5", "100.90.129.9/32");
       },
       {}, ""},
  };
  // clang-format on
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    auto runner = std::make_shared<RecordingRunner>();
    // The rules are in force during the set-up as well as the operation. A scenario that needs its
    // set-up to work must use a pattern such as "delete", which does not match the add line.
    FailMatching(*runner, s.failures);
    Manager m(runner);
    // An empty std::function tests false, which is how rows with nullptr skip the set-up.
    if (s.before) {
      ASSERT_FALSE(s.before(m)) << "set-up step failed";
    }
    // Drops the lines of the set-up so that the comparison sees just those of the operation. The
    // failure rules stay active, as the delete failure scenario requires.
    runner->ClearRecord();
    Error err = s.op(m);
    EXPECT_THAT(runner->Lines(), ElementsAreArray(s.lines));
    if (s.err.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_THAT(err.message(), HasSubstr(s.err));
    }
  }
}

TEST(ManagerCommands, RecordFollowsOperationsNotCommands) {
  auto runner = std::make_shared<RecordingRunner>();
  // Each route command fails, while ifconfig commands still succeed. Whatever shows up in the
  // record for routes is therefore there despite the failure. Error converts to true when it holds
  // a failure, so EXPECT_TRUE on a call below means that it must fail.
  FailMatching(*runner, {{"^route", "route: writing to routing socket: File exists"}});
  Manager m(runner);
  // An IPv6 address is refused by the interface step but stays recorded.
  EXPECT_TRUE(m.ConfigureInterface("utun5", "fd00::7/64", 1420));
  auto s = m.GetSettings();
  EXPECT_EQ(s.IPv4Addresses, (std::vector<std::string>{"fd00::7"}));
  // An IPv6 mask is recorded as 32 hex digits without separators: /64 gives 16 digits "f" followed
  // by 16 zeros.
  EXPECT_EQ(s.IPv4SubnetMasks, (std::vector<std::string>{"ffffffffffffffff0000000000000000"}));
  EXPECT_TRUE(runner->Lines().empty());

  ASSERT_FALSE(Primary(m));
  EXPECT_TRUE(m.AddRouteForServerIPWithSource("203.0.113.9/32", "utun5", "100.90.128.7"));
  EXPECT_TRUE(m.AddRoutesWithSource({"10.1.2.3/16"}, "utun5", "100.90.128.7"));
  EXPECT_FALSE(m.AddRouteForServerIPWithSource("198.51.100.1/32", "", "100.90.128.7"));  // recorded nothing
  EXPECT_THAT(m.GetSettings().IPv4IncludedRoutes,
              ElementsAreArray(std::vector<IPv4Route>{{"203.0.113.9", "255.255.255.255", "100.90.128.7", false},
                                                      {"10.1.0.0", "255.255.0.0", "", false}}));
  // Malformed input changes nothing.
  auto before = m.GetSettings();
  // Three kinds of bad input: a destination without a prefix length, an interface name with a
  // stray character, and one that would read as an option on the command line. Each must be
  // refused before the record is touched, unlike a command failure, which leaves the entry in
  // place.
  EXPECT_TRUE(m.AddRouteForServerIPWithSource("203.0.113.9", "utun5", "100.90.128.7"));
  EXPECT_TRUE(m.AddSecondaryAddress("utun5;", "100.90.129.9/32"));
  EXPECT_TRUE(m.AddRoutesWithSource({"10.9.0.0/16"}, "-net", ""));
  EXPECT_EQ(m.GetSettings(), before);

  // Neither route was installed, so no delete command runs that the failure rule could hit. The
  // removals succeed and still take the entries out of the record.
  EXPECT_FALSE(m.RemoveRoutes({"10.1.0.0/16"}, "utun5"));
  EXPECT_FALSE(m.RemoveRouteForServerIPWithSource("203.0.113.9/32", "utun5", "100.90.128.7"));
  EXPECT_TRUE(m.GetSettings().IPv4IncludedRoutes.empty());
}

TEST(ManagerCommands, LogsOnlyWhatHappened) {
  auto runner = std::make_shared<RecordingRunner>();
  FailMatching(*runner, {{"10.2.0.0", "route: writing to routing socket: File exists"}});
  Manager m(runner);
  ::testing::internal::CaptureStdout();
  // One of the two routes fails by design; what counts here is what the log says.
  (void)m.AddRoutesWithSource({"10.1.0.0/16", "10.2.0.0/16"}, "utun5", "100.90.128.7");
  (void)m.RemoveRoutes({"10.1.0.0/16", "10.2.0.0/16"}, "utun5");
  // Ends the capture begun above, so both operations have to be finished by now for their messages
  // to be included.
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Running command: route -q -n add -inet 10.1.0.0/16 -interface utun5 -ifa 100.90.128.7"));
  EXPECT_THAT(out, HasSubstr("Added route for remote subnet: 10.1.0.0/16"));
  EXPECT_THAT(out, HasSubstr("Failed to add Darwin route for subnet 10.2.0.0/16: route command failed: exit status 1"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Added route for remote subnet: 10.2.0.0/16")));
  EXPECT_THAT(out, HasSubstr("Removed route for remote subnet: 10.1.0.0/16"));
  // The removal covered both subnets, but the second was never installed, so claiming its removal
  // would be false.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Removed route for remote subnet: 10.2.0.0/16")));
}

// Writers on their own tasks (orchestrator, relay connection, peer manager) and readers encoding the
// record at the same time: the record stays whole and every command line is intact.
TEST(ManagerCommands, ConcurrentWritersAndReaders) {
  auto runner = std::make_shared<RecordingRunner>();
  Manager m(runner);
  // Accounts for two recorded lines, the address command and "up", which the total at the end
  // includes.
  ASSERT_FALSE(Primary(m));
  constexpr int kWriters = 4, kRounds = 50;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&m, w] {
      for (int i = 0; i < kRounds; i++) {
        std::string subnet = Sprintf("10.%d.%d.0/24", w, i);
        EXPECT_FALSE(m.AddRoutesWithSource({subnet}, "utun5", "100.90.128.7"));
        // Odd rounds remove what they just added, so each writer leaves the 25 routes of its even
        // rounds.
        if (i % 2) {
          EXPECT_FALSE(m.RemoveRoutes({subnet}, "utun5"));
        }
        // The DNS list is one field shared by the writers, so they overwrite each other here; its
        // final value depends on timing and is not checked.
        m.SetDNSServers({Sprintf("100.90.128.%d", w)});
      }
    });
  }
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto j = ToJSON(m.GetSettings());
      auto s = m.GetSettings();
      // Addresses and masks are parallel lists, matched by index, so a snapshot with different
      // lengths would have caught an update halfway. A failed assertion here leaves just this
      // lambda, not the whole test.
      ASSERT_EQ(s.IPv4Addresses.size(), s.IPv4SubnetMasks.size());
      (void)j.dump();
    }
  });
  // The writers are joined before the flag is set, so the reader keeps taking snapshots for as
  // long as they run.
  for (auto& t : threads) t.join();
  stop = true;
  reader.join();
  // 4 writers times 50 rounds gives 200 adds; half of them are removed, so 100 routes remain.
  EXPECT_EQ(m.GetSettings().IPv4IncludedRoutes.size(), size_t(kWriters * kRounds / 2));
  // Each writer: one add per round and one delete every other round, plus the two primary lines.
  EXPECT_EQ(runner->Lines().size(), size_t(2 + kWriters * kRounds + kWriters * kRounds / 2));
  for (const auto& line : runner->Lines()) {
    EXPECT_THAT(line, ::testing::AnyOf(::testing::StartsWith("route -q -n add -inet 10."),
                                       ::testing::StartsWith("route -q -n delete -inet 10."),
                                       ::testing::StartsWith("/sbin/ifconfig utun5 ")));
  }
}

}  // namespace
}  // namespace tavren::network
