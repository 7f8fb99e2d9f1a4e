// The orchestrator against the real control channel and a fake control server on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/client/client.h"
#include "daemon/client/defaults.h"
#include "platform/base/format.h"
#include "tests/support/fake_control_server.h"

#include "daemon/client/client_test_util.h"

namespace tavren::client {
namespace {

using namespace std::chrono_literals;

using testutil::BindUDP;

using testsupport::FakeControlServer;

// Stands in for the tunnel engine without making a device: it owns the UDP descriptor bound for
// the run, and SetupTunnel and RebindSocket fail, so these tests cover registration and teardown
// rather than a working tunnel.
class CountingEngine : public tunnel::TunnelEngine {
 public:
  explicit CountingEngine(int fd) : fd_(fd) {}
  void ClearExitNodeNAT(const std::string&, const std::string&) override {}
  Error CloseTunnel() override { return Error(); }
  void ConfigureExitNodeNAT(const std::string&, const std::string&, const std::string&) override {}
  std::shared_ptr<tunnel::WgDriver> Driver() override { return nullptr; }
  Result<tunnel::RebindResult> RebindSocket() override { return Error::New("not supported"); }
  Error Release() override {
    // Just the first release closes the descriptor. A second one still raises the counter, so a
    // double release shows as 2 in a test instead of closing a number the process may have reused.
    if (releases++ == 0) ::close(fd_);
    return Error();
  }
  Result<std::string> SetupTunnel(const tunnel::TunnelSetupConfig&) override { return Error::New("not supported"); }
  std::atomic<int> releases{0};

 private:
  int fd_;
};

// Keeps what the client last reported. The client writes from its own threads while the test
// reads, so the error tuple is guarded by mu and the two flags are atomic.
class StatusRecorder : public APIStatus {
 public:
  void ClearClientError() override {
    std::lock_guard g(mu);
    clientError.reset();
  }
  void ClearPeerStatuses() override {}
  void SetClientError(const std::string& code, const std::string& message, bool terminal) override {
    std::lock_guard g(mu);
    clientError = std::make_tuple(code, message, terminal);
  }
  void SetConnectionStatus(bool c) override { connected = c; }
  void SetRegistered(bool) override {}
  void SetTerminated(bool t) override { terminated = t; }
  std::mutex mu;
  // Code, message and terminal flag of the last error; empty until one is set and again after
  // ClearClientError.
  std::optional<std::tuple<std::string, std::string, bool>> clientError;
  std::atomic<bool> connected{false};
  std::atomic<bool> terminated{false};
};

// Polls up to 5000 times with 2 ms between tries, so it gives up after about 10 seconds. It
// returns false instead of failing, which leaves the verdict to the caller's assertion.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

class ClientChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy settings inherited from the environment could divert the loopback connections away
    // from the fake server, so they are removed before the client is built.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
    websocket::Timing wt;
    wt.reconnectInterval = 100ms;
    Deps d = DefaultDeps({websocket::WithTiming(wt)});
    d.api = api;
    // The short intervals let the four registrations awaited below arrive within a fraction of a
    // second, far inside the 10 second waits.
    d.timing.RegisterDelay = 20ms;
    d.timing.RegisterInterval = 50ms;
    d.timing.PingRequestInterval = 50ms;
    // Port 0 leaves the choice of a free port to the kernel at bind time, so tests running side by
    // side do not collide.
    d.findAvailableUDPPort = [](uint16_t, uint16_t) -> Result<uint16_t> { return uint16_t{0}; };
    // Runs on the thread of StartTunnel, hence the lock around the list. The engine takes over the
    // descriptor, and the list keeps it alive so that its release count can be read after the
    // stop.
    d.newTunnelEngine = [this](uint16_t port) -> Result<EngineBuild> {
      auto sock = BindUDP(port);
      if (!sock.ok()) return sock.error();
      auto e = std::make_shared<CountingEngine>(*sock);
      std::lock_guard g(mu);
      engines.push_back(e);
      return EngineBuild{e, 1};
    };
    // Works on a copy, with an empty object in place of absent postures, and overwrites two values
    // so that the result does not depend on the machine.
    d.mergePostures = [](const AnyMap& p) {
      nlohmann::json out = p ? *p : nlohmann::json::object();
      out["diskEncrypted"] = false;
      out["firewallEnabled"] = false;
      return out;
    };
    ClientConfig cc;
    cc.Version = "1.4.2";
    cc.Agent = "tavren-test";
    cc.OnTerminated = [this] { ++terminated; };
    client = *Client::Init(async::Context::Background(), cc, d);

    // The server offers two relays that refuse connections, so measuring them is quick.
    server.OnMessage("client/ping/request", [](const testsupport::WsMessageRecord& m) {
      // The answer repeats the chainId of the request, which ties the offer to the ping request
      // the client still has pending.
      return std::optional<nlohmann::json>(
          nlohmann::json{{"type", "client/ping/relays"},
                         {"data",
                          {{"chainId", m.data["chainId"]},
                           {"relays",
                            {{{"relayId", 1}, {"relayName", "a"}, {"endpoint", "127.0.0.1:1"}, {"weight", 1}},
                             {{"relayId", 2}, {"relayName", "b"}, {"endpoint", "127.0.0.1:1/"}, {"weight", 2}}}}}}});
    });
  }
  void TearDown() override {
    (void)client->StopTunnel();  // teardown: the test has judged already
    // The order matters: the stop makes StartTunnel return, the join waits for the thread that
    // still uses the client, and only then is the client dropped. A std::thread destroyed while
    // joinable would end the process.
    if (run.joinable()) run.join();
    client.reset();
  }

  TunnelConfig Config() {
    TunnelConfig c;
    c.Endpoint = server.Endpoint();
    c.ID = "client-1";
    c.Secret = "s3cret";
    c.Holepunch = true;
    return c;
  }

  FakeControlServer server{FakeControlServer::Options{false}};
  std::shared_ptr<StatusRecorder> api = std::make_shared<StatusRecorder>();
  std::shared_ptr<Client> client;
  std::thread run;
  std::mutex mu;
  std::vector<std::shared_ptr<CountingEngine>> engines;
  std::atomic<int> terminated{0};
};

TEST_F(ClientChannelTest, RegistrationHandshakeUntilConnect) {
  // StartTunnel blocks for as long as the run lasts, so it gets a thread of its own.
  run = std::thread([this] { client->StartTunnel(Config()); });
  auto first = server.WaitForMessage("client/wg/register", 10000ms, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data["relay"], false);
  EXPECT_EQ(first->data["clientVersion"], "1.4.2");
  // The first registration goes out before the relays are measured; the second one carries the
  // measurements.
  EXPECT_FALSE(first->data.contains("pingResults"));
  auto second = server.WaitForMessage("client/wg/register", 10000ms, 2);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->data.contains("pingResults")) << second->data.dump();
  const auto& results = second->data["pingResults"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["relayId"], 1);
  // A relay that refused the connection is still listed, with latency 0 and an error text, so the
  // server can tell it from a fast one.
  EXPECT_EQ(results[0]["latencyMs"], 0);
  EXPECT_TRUE(results[0].contains("error"));
  EXPECT_EQ(second->data["publicKey"], first->data["publicKey"]);
  EXPECT_TRUE(api->connected);

  // The repetition runs until the server's connect message.
  ASSERT_TRUE(server.WaitForMessage("client/wg/register", 10000ms, 4));
  server.Send(nlohmann::json{{"type", "client/wg/connect"}, {"data", {{"tunnelIP", "100.64.0.2/32"}}}});
  std::this_thread::sleep_for(200ms);  // let the connect message pass
  // After the connect message has passed, 300 ms would hold about six more registrations at the 50
  // ms interval, so an unchanged count shows that the repetition ended.
  size_t n = server.Count("client/wg/register");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.Count("client/wg/register"), n);

  EXPECT_FALSE(client->StopTunnel());
  EXPECT_TRUE(server.WaitForMessage("client/disconnecting", 5000ms));
  EXPECT_TRUE(server.WaitForOpenSessions(0));
  std::lock_guard g(mu);
  ASSERT_EQ(engines.size(), 1u);
  EXPECT_EQ(engines[0]->releases.load(), 1);
}

TEST_F(ClientChannelTest, TerminateFromServerEndsRunOnce) {
  run = std::thread([this] { client->StartTunnel(Config()); });
  ASSERT_TRUE(server.WaitForMessage("client/wg/register", 10000ms, 1));
  server.Send(nlohmann::json{{"type", "client/terminate"}, {"data", {{"code", "REVOKED"}, {"message", "gone"}}}});
  // Waits for the flag and the callback together, since the test assumes nothing about which of
  // them comes first.
  ASSERT_TRUE(Eventually([&] { return !client->IsTunnelRunning() && terminated.load() == 1; }));
  run.join();
  EXPECT_TRUE(server.WaitForOpenSessions(0));
  std::lock_guard g(api->mu);
  // The message had no terminal field, yet a termination is recorded as terminal.
  EXPECT_EQ(api->clientError, std::make_tuple(std::string("REVOKED"), std::string("gone"), true));
  EXPECT_TRUE(api->terminated);
}

// A token refused with 401 ends the run and marks the client terminated, but the recorded error is
// not terminal.
TEST_F(ClientChannelTest, RefusedTokenEndsRunWithAuthExpired) {
  server.SetTokenStatus(401, "invalid credentials");
  run = std::thread([this] { client->StartTunnel(Config()); });
  ASSERT_TRUE(Eventually([&] { return !client->IsTunnelRunning() && terminated.load() == 1; }));
  run.join();
  std::lock_guard g(api->mu);
  ASSERT_TRUE(api->clientError.has_value());
  EXPECT_EQ(std::get<0>(*api->clientError), "AUTH_EXPIRED");
  EXPECT_FALSE(std::get<2>(*api->clientError));
  EXPECT_TRUE(api->terminated);
}

}  // namespace
}  // namespace tavren::client
