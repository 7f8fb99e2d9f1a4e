// The orchestrator with its real components in a network namespace of this process: a fake control
// server answers the registration with a connect message for two sites, and the tunnel comes up with
// the sites' routes on its device.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/client/client.h"
#include "daemon/client/defaults.h"
#include "daemon/internal/network/manager.h"
#include "platform/sys/command_runner.h"
#include "platform/sys/process.h"
#include "platform/sys/testing_mount_namespace.h"
#include "tests/support/fake_control_server.h"

namespace tavren::client {
namespace {

using namespace std::chrono_literals;

std::string Shell(const std::vector<std::string>& argv) {
  auto out = sys::NewProcessRunner()->Run(sys::Command{argv, "", std::chrono::seconds(10)});
  return out.combined;
}

TEST(SetupRootTest, ConnectMessageBringsUpTunnelWithSiteRoutes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Everything created here goes with the namespaces when the process ends, even on failure; the
  // tunnel's configuration socket lands in a /run of the test's own.
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
  ASSERT_TRUE(sys::testing::EnterPrivateMountNamespace()) << std::strerror(errno);
  ASSERT_EQ(::mount("tavren-run", "/run", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  Shell({"ip", "link", "set", "lo", "up"});

  testsupport::FakeControlServer::Options o;
  o.tls = false;
  testsupport::FakeControlServer server(o);
  const nlohmann::json connect = {
      {"type", "client/wg/connect"},
      {"data",
       {{"tunnelIP", "100.64.0.2/32"},
        {"utilitySubnet", "100.96.128.0/24"},
        {"sites",
         {{{"siteId", 1},
           {"name", "one"},
           {"publicKey", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
           {"endpoint", "127.0.0.1:51821"},
           {"serverIP", "100.64.0.1"},
           {"remoteSubnets", {"10.71.0.0/24"}},
           {"aliases", {{{"alias", "db.site-one.internal"}, {"aliasAddress", "100.96.128.20"}}}}},
          {{"siteId", 2},
           {"name", "two"},
           {"publicKey", "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA="},
           {"endpoint", "127.0.0.1:51822"},
           {"serverIP", "100.64.0.3"},
           {"remoteSubnets", {"10.72.0.0/24"}}}}}}}};
  server.OnMessage("client/wg/register", [&](const testsupport::WsMessageRecord&) { return connect; });

  Deps d = DefaultDeps();
  d.routeManager = network::Manager::NewManager(sys::NewPlatformRunner());
  d.pingRelays = [](const std::vector<relayping::RelayTarget>&, std::stop_token) {
    return std::vector<relayping::RelayPingResult>{};
  };
  ClientConfig cc;
  cc.SkipPermissionCheck = true;
  auto client = *Client::Init(async::Context::Background(), cc, d);

  TunnelConfig tc;
  tc.Endpoint = server.Endpoint();
  tc.ID = "client-1";
  tc.Secret = "secret";
  tc.MTU = 1280;
  tc.PublicDNS = {"127.0.0.1:53"};
  tc.UpstreamDNS = {"127.0.0.1:53"};
  std::thread run([&] { client->StartTunnel(tc); });

  for (int i = 0; i < 200 && !client->IsRegistered(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(client->IsRegistered());
  const std::string iface = client->GetTunnelConfig().InterfaceName;
  const std::string routes = Shell({"ip", "route", "show", "dev", iface});
  EXPECT_NE(routes.find("10.71.0.0/24"), std::string::npos) << routes;
  EXPECT_NE(routes.find("10.72.0.0/24"), std::string::npos) << routes;
  EXPECT_NE(routes.find("100.64.0.1"), std::string::npos) << routes;
  EXPECT_NE(routes.find("100.96.128.0/24"), std::string::npos) << routes;
  const std::string addr = Shell({"ip", "-4", "addr", "show", "dev", iface});
  EXPECT_NE(addr.find("100.64.0.2"), std::string::npos) << addr;

  // The DNS proxy on the tunnel's device answers the site's alias.
  const std::string answer =
      Shell({"dig", "+short", "+time=2", "+tries=2", "@100.96.128.1", "db.site-one.internal", "A"});
  EXPECT_NE(answer.find("100.96.128.20"), std::string::npos) << answer;

  EXPECT_FALSE(client->StopTunnel());
  run.join();
  EXPECT_FALSE(client->IsTunnelRunning());
}

}  // namespace
}  // namespace tavren::client
