// The tunnel engine on real TUN and WireGuard devices, inside a network namespace of the test process
// (gone with the process, whatever happens).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/client/engine.h"
#include "platform/base/format.h"
#include "tests/support/temp_dir.h"

namespace tavren::client {
namespace {

bool PortFree(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

Result<uint16_t> AnyFreePort(uint16_t min, uint16_t max) {
  std::mt19937 rng(std::random_device{}());
  for (int i = 0; i < 1000; ++i) {
    // The modulus leaves max out: with 49152 and 65535 the result lies in 49152..65534, which the
    // rebind test relies on. The width is also the divisor, so max must be greater than min.
    uint16_t p = static_cast<uint16_t>(min + rng() % (max - min));
    if (PortFree(p)) return p;
  }
  return Error::New("no free port");
}

// The "get=1" answer of the configuration socket at path.
std::string UAPIGet(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // One byte less than the array is copied into a zeroed struct, so the path stays terminated even
  // when it is cut.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  std::string req = "get=1\n\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // A blank line ends the answer, so reading goes on across partial receives until one appears. If
  // the peer closes or an error comes first, what has arrived so far is returned.
  while (out.find("\n\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Fixture that gives each test its own network namespace, a temporary socket directory and the
// default engine dependencies with only the port search and that directory replaced.
class EngineRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so without root nothing touches the
    // host's interfaces.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // A namespace of this process: every interface made here disappears with it.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    deps = DefaultEngineDeps();
    deps.findAvailableUDPPort = AnyFreePort;
    deps.uapiDir = uapiDir;
  }

  // Builds an engine on a random free port and reports that port to the caller. It passes the
  // fixture's deps as they are now, so a test that replaces a hook must do so before this call.
  std::shared_ptr<defaultTunnelEngine> NewEngine(uint16_t& port) {
    port = *AnyFreePort(49152, 65535);
    auto build = NewRunEngine(port, deps);
    EXPECT_TRUE(build.ok()) << build.error().message();
    EXPECT_EQ(build->refCount, 1);
    return std::dynamic_pointer_cast<defaultTunnelEngine>(build->engine);
  }

  tunnel::TunnelSetupConfig Cfg() {
    tunnel::TunnelSetupConfig c;
    c.InterfaceName = "tavren0";
    c.MTU = 1280;
    c.EnableUAPI = true;
    // The bytes run 1, 2, ... 32 and are then clamped as Curve25519 wants: the first becomes 1 &
    // 248 = 0, the last (32 & 127) | 64 = 96. That is why the socket's answer is expected to begin
    // with 00 02 03 04 05.
    for (size_t i = 0; i < c.PrivateKey.size(); ++i) c.PrivateKey[i] = static_cast<uint8_t>(i + 1);
    c.PrivateKey[0] &= 248;
    c.PrivateKey[31] = (c.PrivateKey[31] & 127) | 64;
    return c;
  }

  // Must stay declared above uapiDir, which is initialised from its path.
  testsupport::TempDir tmp{"tavren-engine"};
  const std::string uapiDir = tmp.path();
  EngineDeps deps;
};

TEST_F(EngineRootTest, SetupTwiceKeepsSocketUntilRelease) {
  uint16_t port = 0;
  auto engine = NewEngine(port);
  ASSERT_TRUE(engine);
  // The test holds its own reference, so it can still ask the bind for its state after Release,
  // when the engine no longer hands it out.
  auto sb = engine->SharedBind();
  ASSERT_TRUE(sb);
  EXPECT_EQ(engine->Driver(), nullptr) << "no driver before a tunnel exists";

  auto first = engine->SetupTunnel(Cfg());
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto driver = engine->Driver();
  ASSERT_TRUE(driver);
  auto stats = driver->GetTrafficStats();
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(*stats, std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_THAT(*first, ::testing::StartsWith("utun"));
  EXPECT_NE(::if_nametoindex(first->c_str()), 0u);
  std::string get = UAPIGet(uapiDir + "/" + *first + ".sock");
  EXPECT_THAT(get, ::testing::HasSubstr(base::Sprintf("listen_port=%d\n", port)));
  EXPECT_THAT(get, ::testing::HasSubstr("private_key=0002030405"));
  EXPECT_TRUE(engine->MiddleDevice());
  EXPECT_FALSE(sb->IsClosed());

  // Set up again without CloseTunnel in between, so the engine has to replace live devices by
  // itself. The name may differ from the first one, hence the lookups below use the second result.
  auto second = engine->SetupTunnel(Cfg());
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_FALSE(sb->IsClosed());
  EXPECT_FALSE(PortFree(port)) << "the run's socket stays open across the rebuild";
  EXPECT_EQ(engine->SharedBind(), sb);
  EXPECT_THAT(UAPIGet(uapiDir + "/" + *second + ".sock"),
              ::testing::HasSubstr(base::Sprintf("listen_port=%d\n", port)));

  // An Error is true when something failed, so ASSERT_FALSE here means the call succeeded.
  ASSERT_FALSE(engine->CloseTunnel());
  EXPECT_FALSE(engine->MiddleDevice());
  EXPECT_FALSE(engine->Driver());
  EXPECT_FALSE(PortFree(port)) << "CloseTunnel keeps the socket";
  EXPECT_FALSE(sb->IsClosed());

  ASSERT_FALSE(engine->Release());
  EXPECT_TRUE(sb->IsClosed());
  EXPECT_TRUE(PortFree(port));
  EXPECT_FALSE(engine->SharedBind());
  ASSERT_FALSE(engine->Release()) << "a second Release does nothing";
}

TEST_F(EngineRootTest, RebindToFreeAndTakenPort) {
  // Drives the hook below: -1 lets every listen through, -2 makes the next one lose its port to a
  // rival socket, and from then on it holds the rival's descriptor, so later attempts pass again.
  int blocker = -1;
  deps.listenUDP = [&blocker](uint16_t p) -> Result<std::shared_ptr<bind::UDPConn>> {
    if (blocker == -2) {
      // Someone takes the released port before the engine gets it back.
      blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(p);
      EXPECT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    return bind::UDPConn::Listen("udp4", "0.0.0.0", p);
  };
  uint16_t port = 0;
  auto engine = NewEngine(port);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->SetupTunnel(Cfg()).ok());

  // With blocker still at -1 nobody competes for the port, so the engine is expected to get the
  // same one back and report no change.
  auto same = engine->RebindSocket();
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_EQ(same->port, port);
  EXPECT_FALSE(same->changed);
  EXPECT_FALSE(PortFree(port));

  // Arms the hook for a single listen. The rival binds the requested port first, that listen
  // fails, and the engine has to settle on another port from the search function.
  blocker = -2;
  auto moved = engine->RebindSocket();
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_TRUE(moved->changed);
  EXPECT_NE(moved->port, port);
  EXPECT_GE(moved->port, 49152);
  EXPECT_LT(moved->port, 65535);
  EXPECT_EQ(engine->SharedBind()->Port(), moved->port);
  EXPECT_FALSE(PortFree(moved->port));
  ::close(blocker);

  ASSERT_FALSE(engine->Release());
  EXPECT_TRUE(PortFree(moved->port));
  auto none = engine->RebindSocket();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "shared bind is not initialized");
}

TEST_F(EngineRootTest, TakenPortFailsRunSocket) {
  uint16_t port = *AnyFreePort(49152, 65535);
  int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The holder has the port without any reuse option, so the run's own bind must fail. It is
  // closed before the assertions, so a failing one cannot leak it.
  auto build = NewRunEngine(port, deps);
  ::close(holder);
  ASSERT_FALSE(build.ok());
  EXPECT_THAT(build.error().message(), ::testing::StartsWith("failed to create UDP socket: "));
}

TEST_F(EngineRootTest, WithoutUAPINoListener) {
  uint16_t port = 0;
  auto engine = NewEngine(port);
  auto c = Cfg();
  // Only this flag differs from the other set-ups, so a missing socket file can be put down to it.
  c.EnableUAPI = false;
  auto name = engine->SetupTunnel(c);
  ASSERT_TRUE(name.ok()) << name.error().message();
  EXPECT_FALSE(std::filesystem::exists(uapiDir + "/" + *name + ".sock"));
  ASSERT_FALSE(engine->Release());
}

}  // namespace
}  // namespace tavren::client
