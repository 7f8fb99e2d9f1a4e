// The daemon client against a raw stand-in of the daemon's socket that misbehaves on the wire: bytes
// that are not HTTP, replies cut short, a daemon that never answers or answers one byte at a time,
// and JSON nested far deeper than any real reply. Every call must end within its time-out with a
// clear error, and nothing the socket sends may crash the client or reach the page.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/core/daemon_client.h"
#include "platform/sys/recording_runner.h"
#include "tests/support/raw_stream_server.h"
#include "tests/support/temp_dir.h"

namespace tavren::desktop {
namespace {

namespace fs = std::filesystem;
using testsupport::RawReply;
using testsupport::RawStreamServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;
using Ms = std::chrono::milliseconds;

// A daemon that stalls meets this time-out; every other exchange gets plenty, so that a slow build
// (sanitizers, a loaded machine) never turns a whole reply into a time-out.
constexpr Ms kStallTimeout{300};
constexpr Ms kTimeout{10000};
constexpr char kNoDaemon[] = "无法连接到安全网络守护进程";

std::string Deep(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct Bed {
  testsupport::TempDir tmp{"tavren-dcw"};
  const std::string dir = tmp.path();
  const std::string socket = dir + "/tavren.sock";
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<std::string> tray;

  // A client that talks only to the stand-in's socket, and can never find or start a real daemon.
  DaemonClientOptions Options(Ms timeout = kTimeout) {
    DaemonClientOptions o;
    o.socket_path = socket;
    o.fallback_paths = {socket, dir + "/absent.sock"};
    o.log_file = dir + "/tavren-client.log";
    o.timing.request_timeout = timeout;
    o.timing.probe_timeout = timeout;
    o.timing.diagnostics_timeout = timeout;
    o.max_reply_bytes = 1u << 20;
    DaemonStarterOptions so;
    so.runner = std::make_shared<sys::RecordingRunner>();
    so.self_executable = dir + "/app/Tavren";
    so.fixed_dirs = {};
    o.starter = std::make_shared<DaemonStarter>(so);
    DeviceFactsOptions fo;
    auto runner = std::make_shared<sys::RecordingRunner>();
    runner->SetDefault(sys::RecordingRunner::Fail(1));
    fo.runner = runner;
    fo.hostname = [] { return "host-1"; };
    o.device_facts = std::make_shared<DeviceFacts>(fo);
    return o;
  }
  void Attach(DaemonClient& c) {
    c.SetEventSink([this](const std::string& e, const Json& v) {
      std::lock_guard g(mu);
      events.push_back(e + " " + v.dump());
    });
    c.SetTraySink([this](const std::string& s, const std::string&) {
      std::lock_guard g(mu);
      tray.push_back(s);
    });
  }
};

// Misbehaviours of the daemon's socket, and what the page is told.
TEST(DaemonClientWire, MisbehavingDaemonEndsInTimeWithAClearError) {
  using Conn = RawStreamServer::Conn;
  const std::string half = R"({"connected":true,"registered":tr)";
  struct Case {
    const char* name;
    std::function<void(Conn&)> serve;
    std::string error;  // the whole message, or its start when it ends in "..."
    bool stalls = false;
  } cases[] = {
      // clang-format off
      {"garbage", [](Conn& c) { c.Write("SSH-2.0-OpenSSH_9.2\r\n\r\n\x01\x02\xff"); }, kNoDaemon},
      {"binary", [](Conn& c) { c.Write(std::string("\0\x80\xfe\r\n\r\n", 7)); }, kNoDaemon},
      {"closes at once", [](Conn&) {}, kNoDaemon},
      {"body cut short",
       [&](Conn& c) { c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + half); }, kNoDaemon},
      {"head cut short", [](Conn& c) { c.Write("HTTP/1.1 200 OK\r\nContent-Len"); }, kNoDaemon},
      {"truncated JSON", [&](Conn& c) { c.Write(RawReply(200, half)); }, "invalid JSON in the daemon's reply: ..."},
      {"not JSON", [](Conn& c) { c.Write(RawReply(200, "<html>ok</html>")); }, "invalid JSON in the daemon's reply: ..."},
      {"deep JSON", [](Conn& c) { c.Write(RawReply(200, Deep(100000))); },
       "invalid JSON in the daemon's reply: json: nesting deeper than 64"},
      // An object, so that without the bound it would reach the status handling and the page.
      {"deep in an object", [](Conn& c) { c.Write(RawReply(200, R"({"error":)" + Deep(100000) + "}")); },
       "invalid JSON in the daemon's reply: json: nesting deeper than 64"},
      {"not an object", [](Conn& c) { c.Write(RawReply(200, "[1,2]")); }, "the daemon's reply is not a JSON object"},
      {"too large", [](Conn& c) { c.Write(RawReply(200, "\"" + std::string((1u << 20) + 1, 'a') + "\"")); }, kNoDaemon},
      {"hangs", [](Conn& c) { c.WaitUntilClosed(); }, kNoDaemon, true},
      {"drips",
       [](Conn& c) {
         const std::string reply = RawReply(200, R"({"connected":false,"pad":")" + std::string(200, 'x') + "\"}");
         for (char ch : reply)
           if (!c.Write(std::string(1, ch)) || !c.Sleep(Ms(20))) return;
       },
       kNoDaemon, true},
  };
  // clang-format on
  for (const auto& k : cases) {
    Bed bed;
    auto daemon = RawStreamServer::Unix(bed.socket, k.serve);
    DaemonClient c(bed.Options(k.stalls ? kStallTimeout : kTimeout));
    bed.Attach(c);

    const auto start = std::chrono::steady_clock::now();
    auto r = c.GetStatus();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok()) << k.name;
    if (k.error.ends_with("...")) {
      EXPECT_THAT(r.error().message(), StartsWith(k.error.substr(0, k.error.size() - 3))) << k.name;
    } else {
      EXPECT_EQ(r.error().message(), k.error) << k.name;
    }
    // The whole exchange is bounded by the time-out: a daemon that never answers, or answers a byte
    // at a time (5 s for this reply), cannot hold a call of the page. Generous: this is no speed test.
    if (k.stalls) EXPECT_LT(took, std::chrono::seconds(3)) << k.name;
    EXPECT_EQ(daemon->Requests().size(), 1u) << k.name;
    EXPECT_THAT(daemon->Requests().front(), StartsWith("GET /status HTTP/1.1\r\n")) << k.name;

    // The status polling counts each of these as a failure: offline on the third, and the broken
    // reply never reaches the page.
    for (int i = 0; i < 3; ++i) c.PollStatusOnce();
    std::lock_guard g(bed.mu);
    EXPECT_EQ(bed.events, std::vector<std::string>{R"(event:daemon-status-updated {"online":false,"socketPath":")" +
                                                   bed.socket + R"(","status":null})"})
        << k.name;
    EXPECT_EQ(bed.tray, std::vector<std::string>{"Disconnected"}) << k.name;
  }
}

// An operation that needs no reply body (clearing the logs) succeeds only on a whole reply: a reply
// cut short when the daemon closes the connection is no daemon, never a success.
TEST(DaemonClientWire, ClearLogsCountsOnlyAWholeReply) {
  using Conn = RawStreamServer::Conn;
  struct Case {
    const char* name;
    std::string wire;
    bool ok;
  } cases[] = {
      // clang-format off
      {"whole reply", RawReply(200, "{}"), true},
      {"whole reply without a body", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", true},
      {"head cut in a line", "HTTP/1.1 200 OK\r\nContent-Len", false},
      {"head without its blank line", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", false},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}", false},
      {"chunked body unfinished", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", false},
  };
  // clang-format on
  for (const auto& k : cases) {
    Bed bed;
    auto daemon = RawStreamServer::Unix(bed.socket, [&](Conn& c) { c.Write(k.wire); });
    DaemonClient c(bed.Options());
    auto r = c.ClearLogs();
    EXPECT_EQ(r.ok(), k.ok) << k.name;
    if (!k.ok && !r.ok()) {
      EXPECT_EQ(r.error().message(), kNoDaemon) << k.name;
    }
    ASSERT_EQ(daemon->Requests().size(), 1u) << k.name;
    EXPECT_THAT(daemon->Requests().front(), StartsWith("DELETE /logs HTTP/1.1\r\n")) << k.name;
  }
}

// Every operation that decodes a reply meets JSON nested 100,000 deep as the decoder's error (or,
// where the operation swallows decoding failures, as its empty result); nothing is copied, printed
// or handed on, so nothing can overflow the stack.
TEST(DaemonClientWire, DeepJsonAtEveryEntryPoint) {
  Bed bed;
  auto daemon =
      RawStreamServer::Unix(bed.socket, [](RawStreamServer::Conn& c) { c.Write(RawReply(200, Deep(100000))); });
  DaemonClient c(bed.Options());
  const std::string deep_error = "invalid JSON in the daemon's reply: json: nesting deeper than 64";
  struct Case {
    const char* name;
    std::function<Result<Json>()> call;
    std::string error;  // "" : the call succeeds with `empty`
    Json empty;
  } cases[] = {
      // clang-format off
      {"GetStatus", [&] { return c.GetStatus(); }, deep_error, nullptr},
      {"ProbeStatus", [&] { return c.ProbeStatus(); }, deep_error, nullptr},
      {"GetDiagnostics", [&] { return c.GetDiagnostics(); }, deep_error, nullptr},
      {"GetRoutingRules", [&] { return c.GetRoutingRules(); }, deep_error, nullptr},
      {"StopTunnel", [&] { return c.StopTunnel(); }, deep_error, nullptr},
      {"UpdateUserToken", [&] { return c.UpdateUserToken("t"); }, deep_error, nullptr},
      {"GetLogs", [&] { return c.GetLogs(); }, "", Json::array()},
      {"UpdateMetadata", [&] { return c.UpdateMetadata(); }, "", Json::object()},
      {"StartTunnel", [&] { return c.StartTunnel(Json{{"secret", "s"}}); }, "", Json::object()},
  };
  // clang-format on
  for (const auto& k : cases) {
    auto r = k.call();
    if (k.error.empty()) {
      ASSERT_TRUE(r.ok()) << k.name << ": " << r.error().message();
      EXPECT_EQ(*r, k.empty) << k.name;
    } else {
      ASSERT_FALSE(r.ok()) << k.name;
      EXPECT_EQ(r.error().message(), k.error) << k.name;
    }
  }
  // EnsureDaemon's own status check: a deep reply is no running daemon (and no binary is found here).
  EXPECT_EQ(c.EnsureDaemon()["success"], false);
}

}  // namespace
}  // namespace tavren::desktop
