// The tunnel engine on an in-memory TUN device and a real loopback UDP socket: the configuration
// socket's life (its connections and its file) and a Release that races a set-up.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/client/engine.h"
#include "tests/support/fake_tun.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unix_socket.h"

namespace tavren::client {
namespace {

using namespace std::chrono_literals;

// Hang guard for operations that must return on their own: generous, never a timing assertion.
constexpr auto kHangGuard = 10s;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deps.uapiDir = dir;
    deps.findUnusedUTUN = [] { return Result<std::string>(std::string("utun5")); };
    deps.createTUN = [this](const std::string& name, int mtu) -> Result<std::shared_ptr<tun::Device>> {
      std::function<void()> hold;
      {
        std::lock_guard g(mu);
        hold = holdCreate;
      }
      if (hold) hold();
      auto t = std::make_shared<testing::FakeTun>(name, mtu);
      std::lock_guard g(mu);
      tuns.push_back(t);
      return std::shared_ptr<tun::Device>(t);
    };
    auto build = NewRunEngine(0, deps);
    ASSERT_TRUE(build.ok()) << build.error().message();
    engine = std::dynamic_pointer_cast<defaultTunnelEngine>(build->engine);
    ASSERT_TRUE(engine);
  }
  void TearDown() override {
    if (engine) (void)engine->Release();
  }

  tunnel::TunnelSetupConfig Cfg(bool uapi) {
    tunnel::TunnelSetupConfig c;
    c.InterfaceName = "tavren0";
    c.MTU = 1280;
    c.EnableUAPI = uapi;
    c.PrivateKey[0] = 8;
    c.PrivateKey[31] = 64;
    return c;
  }

  std::shared_ptr<testing::FakeTun> Tun(size_t i) {
    std::lock_guard g(mu);
    return i < tuns.size() ? tuns[i] : nullptr;
  }

  testsupport::TempDir tmp{"tavren-engine-unit"};
  const std::string dir = tmp.path();
  EngineDeps deps;
  std::shared_ptr<defaultTunnelEngine> engine;
  std::mutex mu;
  std::function<void()> holdCreate;
  std::vector<std::shared_ptr<testing::FakeTun>> tuns;
};

TEST_F(EngineTest, IdleConfigurationClientDoesNotBlockCloseAndTheSocketFileGoes) {
  auto name = engine->SetupTunnel(Cfg(true));
  ASSERT_TRUE(name.ok()) << name.error().message();
  const std::string path = dir + "/" + *name + ".sock";
  ASSERT_TRUE(std::filesystem::exists(path));
  // Connected and silent: its handler blocks in a read until the listener ends it.
  int idle = testing::DialUnix(path);
  ASSERT_GE(idle, 0);
  int half = testing::DialUnix(path);
  ASSERT_GE(half, 0);
  ASSERT_EQ(::write(half, "get=1\n", 6), 6);  // an unfinished request

  auto closed = std::async(std::launch::async, [&] { return engine->CloseTunnel(); });
  ASSERT_EQ(closed.wait_for(kHangGuard), std::future_status::ready) << "CloseTunnel waits for an idle client";
  EXPECT_FALSE(closed.get());
  EXPECT_FALSE(std::filesystem::exists(path)) << "the configuration socket file outlives its listener";
  char b;
  EXPECT_EQ(::read(idle, &b, 1), 0);  // the daemon's side is gone
  ::close(idle);
  ::close(half);

  // A new set-up on the same engine opens the socket again.
  ASSERT_TRUE(engine->SetupTunnel(Cfg(true)).ok());
  EXPECT_TRUE(std::filesystem::exists(path));
  ASSERT_FALSE(engine->Release());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(EngineTest, SocketFileOfANewerListenerIsLeftAlone) {
  auto name = engine->SetupTunnel(Cfg(true));
  ASSERT_TRUE(name.ok());
  const std::string path = dir + "/" + *name + ".sock";
  // Someone else took the name meanwhile (a newer run of the same interface name).
  ASSERT_EQ(::unlink(path.c_str()), 0);
  int other = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_FALSE(engine->CloseTunnel());
  EXPECT_TRUE(std::filesystem::exists(path));
  ::close(other);
}

TEST_F(EngineTest, ReleaseDuringSetupLeavesNoDevice) {
  std::mutex gm;
  std::condition_variable gcv;
  bool entered = false, open = false;
  {
    std::lock_guard g(mu);
    holdCreate = [&] {
      std::unique_lock lk(gm);
      entered = true;
      gcv.notify_all();
      gcv.wait(lk, [&] { return open; });
    };
  }
  auto bind = engine->SharedBind();
  ASSERT_TRUE(bind);
  auto setup = std::async(std::launch::async, [&] { return engine->SetupTunnel(Cfg(true)); });
  {
    std::unique_lock lk(gm);
    ASSERT_TRUE(gcv.wait_for(lk, kHangGuard, [&] { return entered; }));
  }
  ASSERT_FALSE(engine->Release());  // the run ends while its TUN device is being created
  EXPECT_TRUE(bind->IsClosed());
  {
    std::lock_guard lk(gm);
    open = true;
  }
  gcv.notify_all();
  ASSERT_EQ(setup.wait_for(kHangGuard), std::future_status::ready);
  auto r = setup.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled)) << r.error().message();
  ASSERT_TRUE(Tun(0));
  EXPECT_TRUE(Tun(0)->IsClosed()) << "the device made for a released engine stays open";
  EXPECT_FALSE(engine->MiddleDevice());
  EXPECT_FALSE(engine->Driver());
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "a configuration socket of a released engine";
  // Nothing more is set up on a released engine.
  EXPECT_FALSE(engine->SetupTunnel(Cfg(false)).ok());
}

}  // namespace
}  // namespace tavren::client
