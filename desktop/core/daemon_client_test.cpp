/*
 * Runs the client against fake daemons listening on real unix sockets in a temporary directory,
 * while a recording runner stands in for the launcher's commands. A test builds the fixture,
 * scripts the daemon's replies, calls the client and then compares the requests received with the
 * results or the callbacks captured. Polling is mostly driven one tick at a time, and a fake clock
 * is used where exact intervals matter. Threads, promises and condition variables fix the order in
 * tests where a start, a shutdown or a poll overlaps other calls.
 */
#include "desktop/core/daemon_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/core/fake_daemon_test_util.h"
#include "platform/sys/recording_runner.h"
#include "tests/support/temp_dir.h"

namespace tavren::desktop {
namespace {

namespace fs = std::filesystem;
using testing::DaemonReply;
using testing::DaemonRequest;
using testing::FakeDaemon;
using ::testing::ElementsAre;
using Json = nlohmann::json;
using Ms = std::chrono::milliseconds;

// Device facts that run no tool.
std::shared_ptr<DeviceFacts> QuietFacts() {
  // The runner fails each command, so the results do not depend on the machine. That is why tests
  // can expect the hostname "host-1", an uptime of 0 and a disk reported as not encrypted.
  DeviceFactsOptions o;
  auto runner = std::make_shared<sys::RecordingRunner>();
  runner->SetDefault(sys::RecordingRunner::Fail(1));
  o.runner = runner;
  o.hostname = [] { return "host-1"; };
  o.getenv = [](const std::string&) { return std::string("alice"); };
  o.count_interfaces = [] { return 2; };
  return std::make_shared<DeviceFacts>(o);
}

// Holds one test's directory, socket paths, launcher commands and captured callbacks. Declare it
// before the fake daemons and the client: they use its paths and lists and must be destroyed
// first. Its own members also depend on their order, since the paths are built from the directory
// above them.
struct Fixture {
  testsupport::TempDir tmp{"tavren-dc"};
  const std::string dir = tmp.path();
  const std::string primary = dir + "/tavren.sock";
  const std::string fallback = dir + "/tavren-client.sock";
  std::shared_ptr<sys::RecordingRunner> runner = std::make_shared<sys::RecordingRunner>();
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::pair<std::string, std::string>> tray;
  std::mutex mu;
  std::condition_variable cv;

  Fixture() { ::chmod(dir.c_str(), 0755); }
  // All paths lie inside the temporary directory, so a daemon installed on the machine is neither
  // asked nor started. The short times keep the tests quick: a daemon that never answers costs
  // EnsureDaemon about 800 ms instead of 8000. A null clock means the real one.
  DaemonClientOptions Options(async::Clock* clock = nullptr) {
    DaemonClientOptions o;
    o.socket_path = primary;
    o.fallback_paths = {primary, fallback};
    o.log_file = dir + "/logs/tavren-client.log";
    o.clock = clock;
    o.device_facts = QuietFacts();
    o.timing.disconnect_settle = Ms(1);
    o.timing.conflict_retry_pause = Ms(1);
    o.timing.ready_limit = Ms(800);
    o.timing.ready_request_max = Ms(50);
    o.timing.ready_request_min = Ms(10);
    o.timing.ready_min_left = Ms(10);
    o.timing.ready_pause = Ms(25);
    DaemonStarterOptions so;
    so.runner = runner;
    // The owner and directory given to the starter match the file that InstallBinary creates, as
    // the current user, below this directory.
    so.trusted_owner = ::geteuid();
    so.trust_anchor = dir;
    so.fixed_dirs = {dir + "/bin"};
    so.self_executable = dir + "/app/Tavren";
    so.socket_path = primary;
    o.starter = std::make_shared<DaemonStarter>(so);
    return o;
  }
  // The file has to exist for the starter to find it, but its content does not matter, because the
  // launcher's command goes to the recording runner.
  std::string InstallBinary() {
    fs::create_directories(dir + "/bin");
    std::string bin = dir + "/bin/tavren-client";
    std::ofstream(bin) << "#!/bin/sh\n";
    ::chmod(bin.c_str(), 0755);
    return bin;
  }
  // The sinks keep a pointer to the fixture and run on the polling task when one is started, hence
  // the lock. Only the event sink notifies, because the tests wait for events and not for tray
  // calls. Call this before StartStatusPolling.
  void Attach(DaemonClient& c) {
    c.SetEventSink([this](const std::string& e, const Json& v) {
      std::lock_guard g(mu);
      events.emplace_back(e, v);
      cv.notify_all();
    });
    c.SetTraySink([this](const std::string& s, const std::string& ip) {
      std::lock_guard g(mu);
      tray.emplace_back(s, ip);
    });
  }
  size_t Count(const std::string& event) {
    std::lock_guard g(mu);
    return std::count_if(events.begin(), events.end(), [&](auto& e) { return e.first == event; });
  }
  // Needs at least one recorded event, since back() on an empty vector is undefined.
  std::pair<std::string, Json> Last() {
    std::lock_guard g(mu);
    return events.back();
  }
};

DaemonReply StatusReply(Json status) { return {200, status.dump()}; }

TEST(DaemonClient, FallbackSocketIsUsedAndKept) {
  Fixture f;
  FakeDaemon d(f.fallback, [](const DaemonRequest&) { return StatusReply({{"connected", false}}); });
  ASSERT_TRUE(d.ok());
  DaemonClient c(f.Options());
  // Nothing listens on the primary path, so that attempt gets no reply, and the success on the
  // fallback makes it the active path.
  auto s = c.GetStatus();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)["connected"], false);
  EXPECT_EQ(c.ActiveSocketPath(), f.fallback);
  // The next request goes straight to the fallback; a daemon appearing on the first path is not asked.
  FakeDaemon first(f.primary, [](const DaemonRequest&) { return StatusReply({{"connected", true}}); });
  EXPECT_EQ((*c.GetStatus())["connected"], false);
  EXPECT_TRUE(first.Requests().empty());
  // Both status requests reached the fallback: the one that discovered it and the one sent after
  // the primary came up.
  EXPECT_EQ(d.Requests().size(), 2u);
}

TEST(DaemonClient, StatusErrorsAndNoDaemon) {
  Fixture f;
  DaemonClient c(f.Options());
  // Neither socket exists yet, so no attempt gets a reply and no status error is kept; the general
  // message is all that remains.
  auto r = c.requestDaemon("GET", "/status");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "无法连接到安全网络守护进程");

  // A status error on the active path is returned at once, without trying the fallback.
  FakeDaemon d(f.primary, [](const DaemonRequest&) { return DaemonReply{409, "Already connected\n"}; });
  FakeDaemon fb(f.fallback, [](const DaemonRequest&) { return DaemonReply{200, "{}"}; });
  r = c.requestDaemon("POST", "/connect", Json{{"id", "x"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "daemon request failed with status 409: Already connected\n");
  EXPECT_TRUE(fb.Requests().empty());
  EXPECT_EQ(c.ActiveSocketPath(), f.primary);
}

// Unlike a reply from the active socket, the 500 is only kept while other candidates are tried. It
// is returned at the end because none succeeds, and the active path stays on the primary because
// an error does not switch it.
TEST(DaemonClient, FallbackStatusErrorIsReportedWhenNothingSucceeds) {
  Fixture f;
  FakeDaemon fb(f.fallback, [](const DaemonRequest&) { return DaemonReply{500, "boom\n"}; });
  DaemonClient c(f.Options());
  auto r = c.GetStatus();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "daemon request failed with status 500: boom\n");
  EXPECT_EQ(c.ActiveSocketPath(), f.primary);
}

TEST(DaemonClient, RequestsCarryJsonContentTypeAndBodies) {
  Fixture f;
  FakeDaemon d(f.primary, [](const DaemonRequest& r) {
    if (r.target == "/logs" && r.method == "GET") return DaemonReply{200, R"([{"message":"a"}])"};
    // The body cannot be decoded although the request succeeded, so UpdateMetadata has to return
    // an empty object rather than an error.
    if (r.target == "/metadata") return DaemonReply{200, "not json"};
    return DaemonReply{200, R"({"status":"ok"})"};
  });
  DaemonClient c(f.Options());
  EXPECT_EQ(*c.UpdateUserToken("tok"), (Json{{"status", "ok"}}));
  EXPECT_EQ(*c.StopTunnel(), (Json{{"status", "ok"}}));
  auto meta = c.UpdateMetadata();
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(*meta, Json::object());
  EXPECT_EQ(c.GetLogs()->size(), 1u);
  EXPECT_EQ(*c.ClearLogs(), true);
  EXPECT_TRUE(c.ProbeStatus().ok());
  EXPECT_THAT(d.Lines(), ElementsAre("POST /user-token", "POST /disconnect", "PUT /metadata", "GET /logs",
                                     "DELETE /logs", "GET /status?probe=true"));
  auto reqs = d.Requests();
  // The header is expected on the GET and DELETE requests too, although they carry no body.
  for (const auto& r : reqs) EXPECT_EQ(r.content_type, "application/json") << r.target;
  EXPECT_EQ(Json::parse(reqs[0].body), (Json{{"userToken", "tok"}}));
  Json m = Json::parse(reqs[2].body);
  // UpdateMetadata was called without arguments, so both maps come from QuietFacts.
  EXPECT_EQ(m["fingerprint"]["hostname"], "host-1");
  EXPECT_EQ(m["postures"]["uptimeSeconds"], 0);
}

TEST(DaemonClient, Reports) {
  Fixture f;
  FakeDaemon d(f.primary, [](const DaemonRequest& r) {
    if (r.target == "/diagnose") return DaemonReply{200, R"({"overallStatus":"pass","items":[]})"};
    // A report passes the daemon's status error on with its text, whereas GetLogs would turn it
    // into an empty list.
    if (r.target == "/routing/rules") return DaemonReply{501, "not implemented\n"};
    // Cut-off JSON with status 200 makes GetStatus fail in the decoder, not in the request.
    return DaemonReply{200, "{"};
  });
  DaemonClient c(f.Options());
  auto diag = c.GetDiagnostics();
  ASSERT_TRUE(diag.ok());
  EXPECT_EQ((*diag)["overallStatus"], "pass");
  auto rules = c.GetRoutingRules();
  ASSERT_FALSE(rules.ok());
  EXPECT_EQ(rules.error().message(), "daemon request failed with status 501: not implemented\n");
  EXPECT_FALSE(c.GetStatus().ok());  // a reply that is not JSON
}

// The same missing daemon gives two outcomes: reading the logs hides it behind an empty list,
// while clearing them reports it, so that the page does not show a deletion that never happened.
TEST(DaemonClient, LogsWhileTheDaemonIsDown) {
  Fixture f;
  DaemonClient c(f.Options());
  auto logs = c.GetLogs();
  ASSERT_TRUE(logs.ok());
  EXPECT_EQ(*logs, Json::array());
  auto cleared = c.ClearLogs();
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error().message(), "无法连接到安全网络守护进程");
}

TEST(DaemonClient, StartTunnelSequence) {
  // The lines are the exact requests in order. The first GET /status decides whether a daemon has
  // to be started, the second whether an old connection is dropped before connecting. The null
  // options of the last case check that null counts as an empty object.
  struct Case {
    const char* name;
    bool connected;  // the status shows a connection
    int conflicts;   // 409 answers of /connect before success
    Json options;
    std::vector<std::string> lines;
  } cases[] = {
      // clang-format off
      {"fresh", false, 0, Json{{"userToken", "  tok  "}, {"endpoint", "https://gw"}},
       {"GET /status", "PUT /metadata", "GET /status", "POST /connect"}},
      {"connected", true, 0, Json{{"secret", "s"}},
       {"GET /status", "PUT /metadata", "GET /status", "POST /disconnect", "POST /connect"}},
      {"conflict", false, 1, nullptr,
       {"GET /status", "PUT /metadata", "GET /status", "POST /connect", "POST /disconnect", "POST /connect"}},
  };
  // clang-format on
  for (const auto& k : cases) {
    Fixture f;
    // A copy that the handler counts down. The target is tested first, so only a connect lowers
    // it: starting from 1, the first connect gets 409 and the second gets 202.
    int conflicts = k.conflicts;
    FakeDaemon d(f.primary, [&](const DaemonRequest& r) {
      if (r.target == "/status") return StatusReply({{"connected", k.connected}});
      if (r.target == "/connect" && conflicts-- > 0) return DaemonReply{409, "Already connected\n"};
      if (r.target == "/connect") return DaemonReply{202, R"({"status":"connection request accepted"})"};
      return DaemonReply{200, "{}"};
    });
    DaemonClient c(f.Options());
    auto r = c.StartTunnel(k.options);
    ASSERT_TRUE(r.ok()) << k.name << ": " << r.error().message();
    EXPECT_EQ(*r, (Json{{"status", "connection request accepted"}})) << k.name;
    EXPECT_EQ(d.Lines(), k.lines) << k.name;
    // Each connect overwrites this, so in the conflict case it is the retry's body that is
    // checked, which must carry the same facts as the first.
    Json body;
    for (const auto& req : d.Requests())
      if (req.target == "/connect") body = Json::parse(req.body);
    EXPECT_EQ(body["fingerprint"]["hostname"], "host-1") << k.name;
    EXPECT_EQ(body["postures"]["diskEncrypted"], false) << k.name;
    // This case gives a user token but no secret: the secret is the trimmed token, while the token
    // itself arrives with its spaces.
    if (std::string(k.name) == "fresh") {
      EXPECT_EQ(body["secret"], "tok");
      EXPECT_EQ(body["userToken"], "  tok  ");
      EXPECT_EQ(body["endpoint"], "https://gw");
    }
    if (std::string(k.name) == "connected") {
      EXPECT_EQ(body["secret"], "s");
    }
  }
}

TEST(DaemonClient, StartTunnelReturnsTheErrorThatRemains) {
  Fixture f;
  FakeDaemon d(f.primary, [&](const DaemonRequest& r) {
    // Every connect is refused, so the single retry fails as well and its error is the one
    // returned.
    if (r.target == "/connect") return DaemonReply{409, "Already connected\n"};
    return StatusReply({{"connected", false}});
  });
  DaemonClient c(f.Options());
  auto r = c.StartTunnel(Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "daemon request failed with status 409: Already connected\n");
  // The sequence ends with the retry; no further disconnect or connect follows it.
  EXPECT_EQ(d.Lines().back(), "POST /connect");
}

// Each block covers one way out of EnsureDaemon and has its own fixture, so no binary, log file or
// runner setting carries over to the next.
TEST(DaemonClient, EnsureDaemonOutcomes) {
  const Json running = {{"success", true}, {"message", "安全核心服务已在运行中"}};
  {
    Fixture f;
    FakeDaemon d(f.primary, [](const DaemonRequest&) { return StatusReply({{"connected", false}}); });
    EXPECT_EQ(DaemonClient(f.Options()).EnsureDaemon(), running);
  }
  {
    Fixture f;  // no binary anywhere
    EXPECT_EQ(DaemonClient(f.Options()).EnsureDaemon(),
              (Json{{"success", false}, {"message", "未找到安全网络守护二进制程序，请检查安装完整性"}}));
  }
  {
    Fixture f;  // the prompt is cancelled: the launcher's own result
    f.InstallBinary();
    // The starter turns this failure into a result of its own, which EnsureDaemon has to hand back
    // instead of waiting for readiness.
    f.runner->SetDefault(sys::RecordingRunner::Fail(1, "execution error: User canceled. (-128)"));
    EXPECT_EQ(DaemonClient(f.Options()).EnsureDaemon(),
              (Json{{"success", false}, {"message", "已取消系统管理员授权，核心网络服务无法启动"}}));
  }
  {
    Fixture f;  // started, but never answers: the diagnosis from its log
    f.InstallBinary();
    fs::create_directories(f.dir + "/logs");
    std::ofstream(f.dir + "/logs/tavren-client.log") << "INFO start\nERROR failed to listen on socket\n";
    // Nothing ever listens, so the readiness wait uses up its 800 ms and the message is built from
    // the log, quoting its ERROR line.
    EXPECT_EQ(DaemonClient(f.Options()).EnsureDaemon(),
              (Json{{"success", false}, {"message", "服务启动异常 (日志: ERROR failed to listen on socket)"}}));
    EXPECT_EQ(f.runner->Commands().at(0).argv.at(3), f.dir + "/bin/tavren-client");
  }
  {
    Fixture f;  // the start brings the daemon up
    f.InstallBinary();
    std::unique_ptr<FakeDaemon> daemon;
    // The daemon is created while the launcher's command is being handled, so the first status
    // check finds none and the wait afterwards does. It is held outside the handler in order to
    // keep listening once the command has returned.
    f.runner->SetHandler([&](const sys::Command&) -> std::optional<sys::CommandOutput> {
      daemon = std::make_unique<FakeDaemon>(f.primary, [](const DaemonRequest&) { return StatusReply({}); });
      return sys::RecordingRunner::Ok();
    });
    EXPECT_EQ(DaemonClient(f.Options()).EnsureDaemon(), (Json{{"success", true}, {"message", "安全核心服务已就绪"}}));
  }
}

TEST(DaemonClient, SecondEnsureDaemonDuringAStartReturnsAtOnce) {
  Fixture f;
  f.InstallBinary();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  f.runner->SetHandler([&](const sys::Command&) -> std::optional<sys::CommandOutput> {
    // A promise can be fulfilled only once, so this handler serves a single command and is removed
    // before the last EnsureDaemon.
    entered.set_value();
    released.wait();
    return sys::RecordingRunner::Fail(1, "User canceled");
  });
  DaemonClient c(f.Options());
  auto first = std::async(std::launch::async, [&] { return c.EnsureDaemon(); });
  // After this wait the first call is known to be inside the runner, with the starting flag set,
  // and it stays there until release is fulfilled. The second call therefore meets the flag
  // without depending on timing.
  entered.get_future().wait();
  EXPECT_EQ(c.EnsureDaemon(), (Json{{"success", false}, {"message", "安全核心服务正在拉起中，请稍候..."}}));
  release.set_value();
  EXPECT_EQ(first.get()["message"], "已取消系统管理员授权，核心网络服务无法启动");
  // The flag is cleared on the way out: the next call starts again.
  f.runner->SetHandler(nullptr);
  f.runner->SetDefault(sys::RecordingRunner::Fail(1, "User canceled"));
  EXPECT_EQ(c.EnsureDaemon()["message"], "已取消系统管理员授权，核心网络服务无法启动");
}

// The application quits while a diagnostics request hangs on a daemon that never answers: the
// request ends at once instead of at its 15 s time-out, later requests fail without trying, the
// polling task ends, and the daemon check that would start a daemon starts nothing.
TEST(DaemonClient, ShutdownEndsRequestsInFlightAndStartsNothing) {
  Fixture f;
  f.InstallBinary();
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  FakeDaemon d(f.primary, [&](const DaemonRequest&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    return StatusReply({});
  });
  auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  DaemonClientOptions o = f.Options();
  // With the active path as the only fallback, requestDaemon skips it and the ended request has no
  // other socket to try.
  o.fallback_paths = {f.primary};
  DaemonClient c(o);
  f.Attach(c);
  c.StartStatusPolling();
  auto diagnostics = std::async(std::launch::async, [&] { return c.GetDiagnostics(); });
  // Waits up to 5 s (500 times 10 ms) for the request to arrive, so that the shutdown really meets
  // one in flight.
  for (int i = 0; i < 500 && d.Lines().empty(); ++i) std::this_thread::sleep_for(Ms(10));
  // The polling task sends its first request only 1000 ms after its start, hence the single line.
  ASSERT_THAT(d.Lines(), ElementsAre("GET /diagnose"));

  // Shutdown runs on its own thread so that the test can put a limit on it. Both limits together
  // stay well below the 15 s time-out of the diagnosis, so a quit that waited for that time-out
  // would fail the test.
  auto quit = std::async(std::launch::async, [&] { c.Shutdown(); });
  const bool quitInTime = quit.wait_for(std::chrono::seconds(5)) == std::future_status::ready &&
                          diagnostics.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
  release();  // a failing run ends here rather than at the request's time-out
  EXPECT_TRUE(quitInTime) << "the quit waited for the daemon";
  quit.get();
  EXPECT_FALSE(diagnostics.get().ok());
  EXPECT_FALSE(c.GetStatus().ok());
  // The binary is installed, so without the check of the life context this call would go on to the
  // launcher, which the empty command list rules out.
  EXPECT_EQ(c.EnsureDaemon(), (Json{{"success", false}, {"message", "无法连接到安全网络守护进程"}}));
  EXPECT_TRUE(f.runner->Commands().empty()) << "a daemon was started while quitting";
}

TEST(DaemonClient, WaitDaemonReadyFindsALateDaemonAndGivesUp) {
  Fixture f;
  DaemonClient c(f.Options());
  // No daemon exists yet, so this covers giving up at the limit.
  EXPECT_FALSE(c.waitDaemonReady(Ms(200)));
  std::unique_ptr<FakeDaemon> d;
  // The daemon appears about 100 ms into a wait of 2000 ms. With pauses of 25 ms the first checks
  // fail and a later one succeeds.
  std::thread later([&] {
    std::this_thread::sleep_for(Ms(100));
    d = std::make_unique<FakeDaemon>(f.primary, [](const DaemonRequest&) { return StatusReply({}); });
  });
  EXPECT_TRUE(c.waitDaemonReady(Ms(2000)));
  // The thread writes to d, so it has to end before d is destroyed.
  later.join();
}

TEST(DaemonClient, OfflineIsReportedOnTheThirdFailureOnly) {
  Fixture f;
  DaemonClient c(f.Options());
  f.Attach(c);
  c.PollStatusOnce();
  c.PollStatusOnce();
  EXPECT_EQ(f.Count("event:daemon-status-updated"), 0u);
  {
    FakeDaemon d(f.primary, [](const DaemonRequest&) { return StatusReply({{"connected", false}}); });
    c.PollStatusOnce();  // success resets the count
  }
  EXPECT_EQ(f.Count("event:daemon-status-updated"), 1u);
  // Without the reset by the success, the first of these failures would already be the third. With
  // it, the third of the four reports and the fourth is silent, so the total of two events is one
  // success and one offline report.
  for (int i = 0; i < 4; ++i) c.PollStatusOnce();
  EXPECT_EQ(f.Count("event:daemon-status-updated"), 2u);
  EXPECT_EQ(f.Last().second, (Json{{"status", nullptr}, {"online", false}, {"socketPath", f.primary}}));
  EXPECT_EQ(f.tray.back(), std::make_pair(std::string("Disconnected"), std::string()));
}

TEST(DaemonClient, TrayStatusAndAddress) {
  // The rows vary types as well as values: a first address that is the number 5 yields to
  // tunnel_remote_address, a null error counts as none, a plain text counts as an error, and
  // "connected" given as the text "true" is not a connection.
  struct Case {
    Json status;
    std::string tray, address;
  } cases[] = {
      // clang-format off
      {{{"connected", true}, {"registered", true}, {"networkSettings", {{"ipv4_addresses", {"100.96.0.2"}}}}},
       "Connected", "100.96.0.2"},
      {{{"connected", true}, {"registered", true},
        {"networkSettings", {{"ipv4_addresses", {5}}, {"tunnel_remote_address", "100.96.0.9"}}}},
       "Connected", "100.96.0.9"},
      {{{"connected", true}, {"registered", false}, {"networkSettings", nullptr}}, "Registering", ""},
      {{{"connected", false}, {"error", nullptr}}, "Disconnected", ""},
      {{{"connected", false}, {"error", "x"}}, "Error", ""},
      {{{"connected", "true"}}, "Disconnected", ""},
  };
  // clang-format on
  for (const auto& k : cases) {
    Fixture f;
    FakeDaemon d(f.primary, [&](const DaemonRequest&) { return StatusReply(k.status); });
    DaemonClient c(f.Options());
    f.Attach(c);
    c.PollStatusOnce();
    ASSERT_EQ(f.tray.size(), 1u);
    EXPECT_EQ(f.tray[0], std::make_pair(k.tray, k.address)) << k.status.dump();
    // The page gets the daemon's status exactly as it was sent, whatever the tray made of it.
    EXPECT_EQ(f.Last().second, (Json{{"status", k.status}, {"online", true}, {"socketPath", f.primary}}));
  }
}

TEST(DaemonClient, AuthProblems) {
  // An absent event means that the status must raise no auth-expired event. The rows show that the
  // tray is judged separately: an expired token on a live connection raises the event but leaves
  // "Connected", while a termination of a device still registered shows "Error" without an event.
  struct Case {
    Json status;
    std::optional<Json> event;
    std::string tray;
  } cases[] = {
      // clang-format off
      {{{"terminated", true}, {"connected", false}, {"registered", false}},
       Json{{"reason", "安全网关拒绝接入或会话已终止"}, {"code", "AUTH_EXPIRED"}, {"terminal", false}}, "Error"},
      {{{"connected", false}, {"error", {{"code", " device_blocked "}, {"message", "blocked"}}}},
       Json{{"reason", "blocked"}, {"code", " device_blocked "}, {"terminal", true}}, "Error"},
      {{{"connected", false}, {"error", {{"code", "OTHER"}, {"terminal", true}}}},
       Json{{"reason", ""}, {"code", "OTHER"}, {"terminal", true}}, "Error"},
      {{{"connected", true}, {"registered", true}, {"error", {{"code", "token_expired"}, {"message", "m"}}}},
       Json{{"reason", "m"}, {"code", "token_expired"}, {"terminal", false}}, "Connected"},
      {{{"terminated", true}, {"connected", false}, {"registered", true}}, std::nullopt, "Error"},
      {{{"connected", false}, {"error", {{"code", "NETWORK"}}}}, std::nullopt, "Error"},
  };
  // clang-format on
  for (const auto& k : cases) {
    Fixture f;
    FakeDaemon d(f.primary, [&](const DaemonRequest&) { return StatusReply(k.status); });
    DaemonClient c(f.Options());
    f.Attach(c);
    c.PollStatusOnce();
    if (k.event) {
      ASSERT_EQ(f.Count("event:auth-expired"), 1u) << k.status.dump();
      // The auth event is expected at the front because it is sent before the status update of the
      // same poll.
      EXPECT_EQ(f.events[0], std::make_pair(std::string("event:auth-expired"), *k.event));
    } else {
      EXPECT_EQ(f.Count("event:auth-expired"), 0u) << k.status.dump();
    }
    EXPECT_EQ(f.tray.at(0).first, k.tray) << k.status.dump();
  }
}

TEST(DaemonClient, AuthExpiredIsThrottledToOnePer15Seconds) {
  Fixture f;
  // The polls fall 0, 1, 15 and 15.001 s after the first event. The limit has to be exceeded, not
  // just reached, so only the last one emits again; the polls held back in between do not restart
  // the period.
  async::FakeClock clock;
  FakeDaemon d(f.primary, [](const DaemonRequest&) {
    return StatusReply({{"connected", false}, {"error", {{"code", "AUTH_EXPIRED"}}}});
  });
  DaemonClient c(f.Options(&clock));
  f.Attach(c);
  c.PollStatusOnce();
  clock.Advance(std::chrono::seconds(1));
  c.PollStatusOnce();
  EXPECT_EQ(f.Count("event:auth-expired"), 1u);
  clock.Advance(std::chrono::seconds(14));  // 15 s since the event: not more than 15 s
  c.PollStatusOnce();
  EXPECT_EQ(f.Count("event:auth-expired"), 1u);
  clock.Advance(Ms(1));
  c.PollStatusOnce();
  EXPECT_EQ(f.Count("event:auth-expired"), 2u);
}

TEST(DaemonClient, PollingTaskTicksEverySecondUntilStopped) {
  Fixture f;
  async::FakeClock clock;
  FakeDaemon d(f.primary, [](const DaemonRequest&) { return StatusReply({{"connected", false}}); });
  DaemonClient c(f.Options(&clock));
  f.Attach(c);
  c.StartStatusPolling();
  c.StartStatusPolling();  // one task, not two
  for (size_t n = 1; n <= 3; ++n) {
    // Waits until the polling task sleeps on the fake clock. Advancing earlier could move the time
    // before the task has worked out its deadline, and the tick would then not come.
    ASSERT_TRUE(clock.WaitForTimers(1));
    // Before the advance only the earlier ticks have reported, so there is no poll at the start.
    EXPECT_EQ(f.Count("event:daemon-status-updated"), n - 1);
    clock.Advance(std::chrono::seconds(1));
    std::unique_lock lk(f.mu);
    // The lock is already held here, so the predicate reads the list directly; Count would try to
    // lock the same mutex again.
    ASSERT_TRUE(f.cv.wait_for(lk, std::chrono::seconds(5), [&] { return f.events.size() == n; }));
  }
  c.StopStatusPolling();
  // Three ticks gave three requests, which also shows that the second start added no task of its
  // own.
  EXPECT_EQ(d.Requests().size(), 3u);
}

}  // namespace
}  // namespace tavren::desktop
