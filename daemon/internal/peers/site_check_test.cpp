/*
 * Feeds accepted and refused texts to each check, then a mixed site record to DropRefusedItems.
 * The checks return an Error, so EXPECT_FALSE means accepted and EXPECT_TRUE refused.
 */
#include "daemon/internal/peers/site_check.h"

#include <gtest/gtest.h>

namespace tavren::peers {
namespace {

TEST(SiteCheck, RemoteSubnets) {
  for (const char* ok : {"10.0.0.0/8", "10.1.2.3/24", "100.64.0.0/10", "fd00::/64", "192.168.7.0/24"})
    EXPECT_FALSE(CheckRemoteSubnet(ok)) << ok;
  for (const char* bad : {"", "10.0.0.0", " 10.0.0.0/24", "10.0.0.0/08", "10.0.0.0/24\n", "x/8", "0.0.0.0/0", "::/0",
                          "0.0.0.0/1", "128.0.0.0/1", "127.0.0.0/8", "127.0.0.1/32", "::1/128", "169.254.0.0/16",
                          "fe80::/10", "224.0.0.0/4", "ff02::/16", "::ffff:127.0.0.1/128", "::ffff:0.0.0.0/96"})
    EXPECT_TRUE(CheckRemoteSubnet(bad)) << bad;
}

TEST(SiteCheck, AliasAddressesArePlainIPv4) {
  for (const char* ok : {"10.1.0.5", "192.168.1.1"}) EXPECT_FALSE(CheckAliasAddress(ok)) << ok;
  for (const char* bad : {"", "not-an-ip", "fd00::5", "::ffff:10.0.0.5", "10.1.0.5/32", " 10.1.0.5", "127.0.0.1",
                          "224.0.0.1", "169.254.1.1", "0.0.0.0/0"})
    EXPECT_TRUE(CheckAliasAddress(bad)) << bad;
}

TEST(SiteCheck, ServerAddress) {
  // Unlike an alias, the server address may be IPv6, carry a prefix length or be empty.
  for (const char* ok : {"", "100.64.1.1", "100.64.1.7/24", "fd00::1"}) EXPECT_FALSE(CheckServerIP(ok)) << ok;
  for (const char* bad : {"0.0.0.0/0", "::/0", "127.0.0.1", "server.example", "100.64.1.1 ", "fe80::1"})
    EXPECT_TRUE(CheckServerIP(bad)) << bad;
}

TEST(SiteCheck, PublicKeyIs32BytesOfBase64) {
  // 44 characters with one padding sign carry exactly 32 bytes.
  EXPECT_FALSE(CheckPublicKey("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));
  for (const char* bad : {"", "K1", "AAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                          "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\nA="})
    EXPECT_TRUE(CheckPublicKey(bad)) << bad;
}

TEST(SiteCheck, BadItemsAreDroppedAlone) {
  SiteConfig s;
  s.SiteId = 4294967297;
  s.RemoteSubnets = {"10.1.0.0/16", "0.0.0.0/0", " 10.2.0.0/16", "10.3.0.0/16"};
  s.Aliases = {{"db", "10.1.0.5"}, {"bad", "not-an-ip"}, {"v6", "fd00::5"}, {"empty", ""}, {"web", "10.1.0.6"}};
  DropRefusedItems(s);
  // The survivors keep their order, and one bad item does not take its neighbours with it.
  EXPECT_EQ(s.RemoteSubnets, (std::vector<std::string>{"10.1.0.0/16", "10.3.0.0/16"}));
  EXPECT_EQ(s.Aliases, (std::vector<Alias>{{"db", "10.1.0.5"}, {"web", "10.1.0.6"}}));
}

}  // namespace
}  // namespace tavren::peers
