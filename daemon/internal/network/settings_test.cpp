/*
 * Drives a Manager through its setters and checks the settings record it builds, mostly as JSON
 * text and otherwise field by field. Every test starts from a fresh Manager and a runner that
 * records command lines. Data flows from the setter calls into the manager's record, out through
 * GetSettings as a copy, and through ToJSON into the string that Dump returns. Only the key order
 * test fills a record by hand, to pin the encoding apart from the manager.
 */
#include "daemon/internal/network/settings.h"

#include <gtest/gtest.h>

#include "daemon/internal/network/manager.h"
#include "platform/sys/recording_runner.h"

namespace tavren::network {
namespace {

// Comparing text rather than parsed JSON makes key order and left-out keys part of each
// expectation.
std::string Dump(Manager& m) { return ToJSON(m.GetSettings()).dump(); }

class SettingsRecord : public ::testing::Test {
 protected:
  // Declared before m because members are initialized in declaration order and m takes the runner.
  // The fixture keeps its own reference so that a test can read the recorded lines.
  std::shared_ptr<sys::RecordingRunner> runner = std::make_shared<sys::RecordingRunner>();
  Manager m{runner};
};

TEST_F(SettingsRecord, FreshAndClearedEncodeAsEmptyObject) {
  EXPECT_EQ(Dump(m), "{}");
  // The returned value converts to true on an error, so ASSERT_FALSE means that the call
  // succeeded.
  ASSERT_FALSE(m.ConfigureInterface("", "100.90.128.7/24", 1420));
  m.SetDNSServers({"100.90.128.1"});
  m.AddIPv4IncludedRoute({"0.0.0.0", "0.0.0.0", "", true});
  m.SetIPv4ExcludedRoutes({{"192.168.0.0", "255.255.0.0", "", false}});
  m.SetNativeConfigDisabled(true);
  m.SetPreferLocalRoutes(true);
  m.ClearNetworkSettings();
  EXPECT_EQ(Dump(m), "{}");
  // The MTU is an optional: clearing removes the value, which differs from storing 0 (a stored 0
  // is still written as "mtu":0).
  EXPECT_FALSE(m.GetSettings().MTU.has_value());
  // The switches belong to the manager, not to the record.
  EXPECT_TRUE(m.NativeConfigDisabled());
  EXPECT_TRUE(m.PreferLocalRoutes());
}

TEST_F(SettingsRecord, ConfigureInterfaceRecordsAddressMaskAndMTUOnly) {
  ASSERT_FALSE(m.ConfigureInterface("", "100.90.128.7/24", 1420));
  EXPECT_EQ(Dump(m), R"({"mtu":1420,"ipv4_addresses":["100.90.128.7"],"ipv4_subnet_masks":["255.255.255.0"]})");
  // A second configuration replaces the lists.
  ASSERT_FALSE(m.ConfigureInterface("", "100.90.130.2", 0));
  // An address without a prefix counts as a single host and gets the mask 255.255.255.255.
  EXPECT_EQ(Dump(m), R"({"mtu":0,"ipv4_addresses":["100.90.130.2"],"ipv4_subnet_masks":["255.255.255.255"]})");
  // Neither call above may run a system command; configuring the interface here only fills the
  // record.
  EXPECT_TRUE(runner->Lines().empty());
}

TEST_F(SettingsRecord, KeyOrderAndOmission) {
  NetworkSettings s;
  s.TunnelRemoteAddress = "198.51.100.1";
  s.MTU = 1280;
  s.DNSServers = {"100.90.128.1"};
  s.IPv4Addresses = {"100.90.128.7", "100.90.129.9"};
  s.IPv4SubnetMasks = {"255.255.255.0", "255.255.255.255"};
  // The flag is_default is written only when true and the gateway only when non-empty, so each of
  // these two routes lacks one key.
  s.IPv4IncludedRoutes = {{"0.0.0.0", "0.0.0.0", "", true}, {"10.1.0.0", "255.255.0.0", "100.90.128.7", false}};
  // The destination is written even when empty, while an empty mask drops its key.
  s.IPv4ExcludedRoutes = {{"", "", "", false}};
  EXPECT_EQ(
      ToJSON(s).dump(),
      R"({"tunnel_remote_address":"198.51.100.1","mtu":1280,"dns_servers":["100.90.128.1"],)"
      R"("ipv4_addresses":["100.90.128.7","100.90.129.9"],"ipv4_subnet_masks":["255.255.255.0","255.255.255.255"],)"
      R"("ipv4_included_routes":[{"destination_address":"0.0.0.0","subnet_mask":"0.0.0.0","is_default":true},)"
      R"({"destination_address":"10.1.0.0","subnet_mask":"255.255.0.0","gateway_address":"100.90.128.7"}],)"
      R"("ipv4_excluded_routes":[{"destination_address":""}]})");
  // Both JSON types carry the same keys.
  nlohmann::json plain = s;
  // The plain type sorts its keys, so this part looks values up instead of comparing text.
  EXPECT_EQ(plain["ipv4_included_routes"][0]["is_default"], true);
  EXPECT_FALSE(plain["ipv4_included_routes"][0].contains("gateway_address"));
}

TEST_F(SettingsRecord, IncludedRoutesAreASetOfEqualRecords) {
  IPv4Route r{"10.1.0.0", "255.255.0.0", "", false};
  m.AddIPv4IncludedRoute(r);
  m.AddIPv4IncludedRoute(r);
  // Equality covers all fields, so the repeated r adds nothing and this route becomes the second
  // entry.
  m.AddIPv4IncludedRoute({"10.1.0.0", "255.255.0.0", "100.90.128.7", false});  // differs in the gateway
  EXPECT_EQ(m.GetSettings().IPv4IncludedRoutes.size(), 2u);
  m.RemoveIPv4IncludedRoute({"10.9.0.0", "255.255.0.0", "", false});
  // Removal needs a full match as well: neither of these two calls finds an equal record, and both
  // entries stay.
  m.RemoveIPv4IncludedRoute({"10.1.0.0", "255.255.0.0", "", true});  // differs in IsDefault
  EXPECT_EQ(m.GetSettings().IPv4IncludedRoutes.size(), 2u);
  m.RemoveIPv4IncludedRoute(r);
  ASSERT_EQ(m.GetSettings().IPv4IncludedRoutes.size(), 1u);
  EXPECT_EQ(m.GetSettings().IPv4IncludedRoutes[0].GatewayAddress, "100.90.128.7");
}

TEST_F(SettingsRecord, SecondaryAddressesKeepMasksAligned) {
  // A secondary address needs an existing primary one; on an empty list the call fails and names
  // the refused address.
  EXPECT_TRUE(m.AddIPv4Address("100.90.129.9", "255.255.255.255").message() ==
              "cannot add secondary IPv4 address 100.90.129.9: no primary address configured yet");
  m.SetIPv4Settings({"100.90.128.7"}, {"255.255.255.0"});
  ASSERT_FALSE(m.AddIPv4Address("100.90.129.9", "255.255.255.255"));
  ASSERT_FALSE(m.AddIPv4Address("100.90.130.1", "255.255.0.0"));
  // The address alone decides whether an entry is present, so the different mask here is ignored
  // rather than stored or reported.
  ASSERT_FALSE(m.AddIPv4Address("100.90.129.9", "255.0.0.0"));  // present: no change, no error
  m.RemoveIPv4Address("100.90.129.9");
  m.RemoveIPv4Address("100.90.200.200");  // absent: nothing happens
  auto s = m.GetSettings();
  EXPECT_EQ(s.IPv4Addresses, (std::vector<std::string>{"100.90.128.7", "100.90.130.1"}));
  EXPECT_EQ(s.IPv4SubnetMasks, (std::vector<std::string>{"255.255.255.0", "255.255.0.0"}));
  m.RemoveIPv4Address("100.90.128.7");  // the primary goes like any other
  s = m.GetSettings();
  EXPECT_EQ(s.IPv4Addresses, (std::vector<std::string>{"100.90.130.1"}));
  EXPECT_EQ(s.IPv4SubnetMasks, (std::vector<std::string>{"255.255.0.0"}));
}

TEST_F(SettingsRecord, ExcludedRoutesReplacedAndEmptyListDropsKey) {
  m.SetIPv4ExcludedRoutes({{"192.168.0.0", "255.255.0.0", "", false}, {"127.0.0.0", "255.0.0.0", "", false}});
  EXPECT_EQ(Dump(m), R"({"ipv4_excluded_routes":[{"destination_address":"192.168.0.0","subnet_mask":"255.255.0.0"},)"
                     R"({"destination_address":"127.0.0.0","subnet_mask":"255.0.0.0"}]})");
  // An empty list leaves no key at all, not an empty array.
  m.SetIPv4ExcludedRoutes({});
  EXPECT_EQ(Dump(m), "{}");
}

TEST_F(SettingsRecord, GetSettingsIsADetachedCopy) {
  m.SetDNSServers({"100.90.128.1"});
  auto copy = m.GetSettings();
  // Changes on either side must not reach the other: the push stays in the copy, and the later
  // setter call leaves the copy's first server alone.
  copy.DNSServers.push_back("changed");
  m.SetDNSServers({"100.90.128.2"});
  EXPECT_EQ(copy.DNSServers, (std::vector<std::string>{"100.90.128.1", "changed"}));
  EXPECT_EQ(m.GetSettings().DNSServers, (std::vector<std::string>{"100.90.128.2"}));
}

TEST_F(SettingsRecord, RouteLogLinesNameTheFields) {
  ::testing::internal::CaptureStdout();
  m.AddIPv4IncludedRoute({"0.0.0.0", "0.0.0.0", "", true});
  // The second, equal route takes the branch that logs a duplicate, so one capture holds both
  // messages.
  m.AddIPv4IncludedRoute({"0.0.0.0", "0.0.0.0", "", true});
  std::string out = ::testing::internal::GetCapturedStdout();
  // With an empty gateway, only the separating space stands between "GatewayAddress:" and
  // "IsDefault".
  EXPECT_NE(out.find("Added IPv4 included route: {DestinationAddress:0.0.0.0 SubnetMask:0.0.0.0 GatewayAddress: "
                     "IsDefault:true}"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("IPv4 included route already exists: {DestinationAddress:0.0.0.0"), std::string::npos) << out;
}

}  // namespace
}  // namespace tavren::network
