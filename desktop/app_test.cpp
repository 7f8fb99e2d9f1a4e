/*
 * Drives App the way the page does: a call goes in through invoke, the event loop is spun, and the
 * answer is picked up from callDone by its id. The fixture replaces what would touch the machine,
 * giving App a temporary home, a private socket path, a recording link opener and no daemon binary
 * to start. Tests that need a daemon or a web server start a fake one, and set socketPath_ or the
 * options before calling Make, because App gets them at construction. Window tests pass a local
 * QWidget to initApp, and it is destroyed before App is.
 */
#include "desktop/app.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/app_log.h"
#include "desktop/core/fake_daemon_test_util.h"
#include "desktop/menu.h"
#include "tests/support/raw_stream_server.h"
#include "tests/support/temp_dir.h"

namespace tavren::desktop {
namespace {

// Spins the event loop until `done` holds or 5 s pass.
template <typename F>
bool SpinUntil(F done) {
  // The waiting thread is also the UI thread, so it has to keep processing events; a blocking wait
  // would hold back the very answers it waits for.
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // Asks again after the loop, so a condition met in the last slice still counts. done therefore
  // runs repeatedly and must have no side effects.
  return done();
}

// Holds one App per test together with everything it has sent to the page. The recorded answers,
// events and links need no lock as long as App reports on the UI thread, where the tests also read
// them.
class AppTest : public ::testing::Test {
 protected:
  // App must go before the other members. answers_, events_ and opened_ are declared after app_,
  // so default destruction would remove them first while App's callbacks could still write to
  // them.
  void TearDown() override { app_.reset(); }

  // Builds App from the test's options, then overrides whatever could reach the real system.
  // Values a test sets for these fields are lost; to choose the socket, set socketPath_ instead.
  void Make(App::Options o = {}) {
    o.autoLaunch.home = home_;
    o.autoLaunch.xdg_config_home = "";
    o.autoLaunch.mac = false;
    o.autoLaunch.executable = []() -> Result<std::string> { return std::string("/usr/bin/Tavren"); };
    o.startDaemonTasks = false;
    o.daemon.socket_path = socketPath_.empty() ? home_ + "/no-daemon.sock" : socketPath_;  // never the machine's daemon
    // The fallback list is narrowed to the same path, so a failed connection does not move on to
    // another socket.
    o.daemon.fallback_paths = {o.daemon.socket_path};
    // The page asks for EnsureDaemon at start: no candidate binary, so nothing is ever started.
    DaemonStarterOptions starter;
    starter.self_executable = "/nonexistent/Tavren";
    starter.fixed_dirs = {};
    o.daemon.starter = std::make_shared<DaemonStarter>(starter);
    // Records the link and reports success, so no browser or mail program opens during a test.
    o.openUrl = [this](const std::string& u) {
      opened_.push_back(u);
      return true;
    };
    app_ = std::make_unique<App>(std::move(o));
    // Connected without a receiver object, so the lambda runs directly on the thread that emits.
    // Parsing here also makes an answer that is not valid JSON throw.
    QObject::connect(app_.get(), &App::callDone,
                     [this](int id, const QString& json) { answers_[id] = Json::parse(json.toStdString()); });
    QObject::connect(app_.get(), &App::nativeEvent, [this](const QString& name, const QString& payload) {
      events_.emplace_back(name.toStdString(), payload.toStdString());
    });
  }

  // Calls a method the way the page does and waits for its answer.
  Json Call(const std::string& method, const Json& args = Json::array()) {
    // Ids count up from 1 in each test. Tests that call invoke themselves use ids well outside
    // this run, such as 900, or make no use of Call.
    const int id = ++nextId_;
    app_->invoke(id, QString::fromStdString(method), QString::fromStdString(args.dump()));
    // After a timeout the lookup below inserts a null Json, so the caller's comparison fails
    // instead of the test crashing.
    EXPECT_TRUE(SpinUntil([&] { return answers_.count(id) > 0; })) << method;
    return answers_[id];
  }

  testsupport::TempDir tmp_{"tavren-app-test"};
  // Initialized from tmp_, so it must stay declared after it.
  const std::string home_ = tmp_.path();
  std::string socketPath_;  // "" : a socket nothing listens on
  std::unique_ptr<App> app_;
  std::map<int, Json> answers_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> opened_;
  int nextId_ = 0;
};

TEST_F(AppTest, ExposesAllThirtyMethods) {
  Make();
  auto names = app_->MethodNames();
  // 14 shell methods and 16 daemon, proxy and updater methods. Since a repeated name replaces its
  // entry, an accidental duplicate would also lower this count.
  EXPECT_EQ(names.size(), 30u);
  for (const char* n : {"GetStatus", "HttpRequest", "GetDeviceInfo", "StartAppUpdate", "OpenExternal",
                        "GetPendingAuthCallback", "SetAutoLaunch", "ExportLogs"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
}

TEST_F(AppTest, CallConventionAndArgumentChecks) {
  Make();
  EXPECT_EQ(Call("ExportLogs"), (Json{{"ok", true}}));
  // initApp has not run, so there is no window, and the answer is still true.
  EXPECT_EQ(Call("FocusWindow"), (Json{{"ok", true}}));
  EXPECT_EQ(Call("NoSuchMethod"), (Json{{"error", "unknown method: NoSuchMethod"}}));
  // Covers a missing argument, a wrong type, a surplus argument, the text "true" in place of a
  // boolean, null in place of a string, and an argument to a method that takes none.
  struct Case {
    const char* method;
    Json args;
  } bad[] = {
      {"OpenExternal", Json::array()},
      {"OpenExternal", Json::array({1})},
      {"OpenExternal", Json::array({"https://a.example", "extra"})},
      {"SetAutoLaunch", Json::array({"true"})},
      {"OpenPreferences", Json::array({nullptr})},
      {"ExportLogs", Json::array({1})},
  };
  for (const auto& c : bad) {
    Json r = Call(c.method, c.args);
    ASSERT_TRUE(r.contains("error")) << c.method << " " << c.args.dump();
    // rfind with start 0 can only match at the beginning, so this tests for a prefix.
    EXPECT_EQ(r["error"].get<std::string>().rfind("invalid arguments", 0), 0u) << r.dump();
  }
  // Not JSON, or not an array.
  app_->invoke(900, "ExportLogs", "{nope");
  app_->invoke(901, "ExportLogs", "{\"a\":1}");
  // 9 << 20 is 9,437,184 characters, enough to be refused for size. The argument is a valid string
  // otherwise, so size is the only reason left.
  app_->invoke(902, "SetClipboardText", QString::fromStdString(Json::array({std::string(9 << 20, 'x')}).dump()));
  ASSERT_TRUE(SpinUntil([&] { return answers_.count(900) && answers_.count(901) && answers_.count(902); }));
  EXPECT_EQ(answers_[902], (Json{{"error", "invalid arguments for SetClipboardText: too large"}}));
  EXPECT_EQ(answers_[900], (Json{{"error", "invalid arguments for ExportLogs"}}));
  EXPECT_EQ(answers_[901], (Json{{"error", "invalid arguments for ExportLogs"}}));
}

TEST_F(AppTest, DaemonAndProxyMethodsCheckTheirArguments) {
  Make();
  EXPECT_TRUE(Call("GetStatus").contains("error"));  // nothing listens on the socket
  // Without a daemon the log list is empty rather than an error, unlike GetStatus just above.
  EXPECT_EQ(Call("GetLogs"), (Json{{"ok", Json::array()}}));
  for (const auto& [method, args] :
       std::vector<std::pair<std::string, Json>>{{"StartTunnel", Json::array({"not an object"})},
                                                 {"StartTunnel", Json::array({Json::object(), 2})},
                                                 {"UpdateUserToken", Json::array({42})},
                                                 {"HttpRequest", Json::array({"https://example.com/api"})},
                                                 {"HttpRequest", Json::array()},
                                                 {"GetStatus", Json::array({1})}}) {
    Json r = Call(method, args);
    ASSERT_TRUE(r.contains("error")) << method;
    EXPECT_EQ(r["error"].get<std::string>().rfind("invalid arguments", 0), 0u) << r.dump();
  }
  // The argument is an object and passes the type check, so this error comes from the proxy
  // refusing the scheme.
  EXPECT_TRUE(Call("HttpRequest", Json::array({Json{{"url", "ftp://x/api"}}})).contains("error"));
  // The URL is acceptable here, so the empty checksum is what gets refused. The next case swaps
  // this round: 64 letters "a" have the form of a SHA-256 value, and the plain http address is
  // refused.
  EXPECT_EQ(Call("StartAppUpdate", Json::array({"https://u.example/t.dmg", ""})),
            (Json{{"error", "更新包缺少有效的 64 位 SHA256 校验值，已拒绝下载安装"}}));
  EXPECT_EQ(Call("StartAppUpdate", Json::array({"http://u.example/t.dmg", std::string(64, 'a')})),
            (Json{{"error", "非法的更新包下载地址"}}));
  EXPECT_TRUE(Call("StartAppUpdate", Json::array({"https://u.example/t.dmg"})).contains("error"));
  // Cancelling with no download running still answers true.
  EXPECT_EQ(Call("CancelAppUpdate"), (Json{{"ok", true}}));
  // An empty path and no path lead to the same answer, because both mean the recorded package and
  // none has been recorded.
  EXPECT_EQ(Call("InstallDownloadedUpdate", Json::array({""})), (Json{{"error", "未找到已通过完整性校验的安装包"}}));
  EXPECT_EQ(Call("InstallDownloadedUpdate", Json::array()), (Json{{"error", "未找到已通过完整性校验的安装包"}}));
  EXPECT_TRUE(Call("InstallDownloadedUpdate", Json::array({7})).contains("error"));
}

// Outside JSON nested 100,000 deep, through the calls the page makes: the proxy's answer reaches the
// page as text, the daemon's as the decoder's error, the page's own arguments as invalid; the answer
// is built and sent on the UI thread without recursing over anything that deep.
TEST_F(AppTest, DeepJsonFromOutsideReachesThePageAsItsFallback) {
  // 200,000 characters of balanced brackets: well-formed JSON, so only its depth can make a
  // decoder refuse it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto reply = [&](testsupport::RawStreamServer::Conn& c) { c.Write(testsupport::RawReply(200, deep)); };
  auto web = testsupport::RawStreamServer::Tcp(reply);
  // This is the path Make falls back to while socketPath_ is empty, so App's daemon calls reach
  // this server.
  auto daemon = testsupport::RawStreamServer::Unix(home_ + "/no-daemon.sock", reply);
  const std::string origin = "http://127.0.0.1:" + std::to_string(web->Port());
  App::Options o;
  // The configured gateway, the request's gatewayUrl and the requested address share one origin.
  // origin is captured by value because App keeps the function until TearDown, after this test's
  // locals are gone.
  o.proxy.configured_gateway = [origin] { return origin; };
  Make(o);

  Json r = Call("HttpRequest", Json::array({Json{{"url", origin + "/api/x"}, {"gatewayUrl", origin}}}));
  ASSERT_TRUE(r.contains("ok")) << r.dump().substr(0, 200);
  // data is compared with a string: the body arrived as its original text, not as a nested array.
  EXPECT_EQ(r["ok"]["data"], deep);

  const Json daemon_error = {{"error", "invalid JSON in the daemon's reply: json: nesting deeper than 64"}};
  for (const char* method : {"GetStatus", "ProbeStatus", "GetDiagnostics", "GetRoutingRules", "StopTunnel"})
    EXPECT_EQ(Call(method), daemon_error) << method;
  // The same undecodable reply gives GetLogs an empty list instead of the decoder's error.
  EXPECT_EQ(Call("GetLogs"), (Json{{"ok", Json::array()}}));

  const int id = ++nextId_;
  // The argument text is put together by hand because Call would need a Json value this deep, and
  // dumping one recurses once per level.
  app_->invoke(id, "HttpRequest",
               QString::fromStdString(R"([{"url":")" + origin + R"(/api/x","gatewayUrl":")" + origin +
                                      R"(","method":"POST","data":)" + deep + "}]"));
  ASSERT_TRUE(SpinUntil([&] { return answers_.count(id) > 0; }));
  EXPECT_EQ(answers_[id], (Json{{"error", "invalid arguments for HttpRequest"}}));
  // The one request is the first call's; the second was refused while its arguments were being
  // decoded.
  EXPECT_EQ(web->Requests().size(), 1u);  // the deep body was never sent
}

// Every line the application writes passes the daemon's redaction rules: a daemon error that echoes a
// query token and a credential the page handed over, with a line feed that would forge a second line.
TEST_F(AppTest, LogLinesAreRedacted) {
  // The sink may be called from worker threads as well as from this one, so the captured lines
  // need a lock.
  std::mutex mu;
  std::vector<std::string> lines;
  InstallRedactingLogHandler([&](std::string_view line) {
    std::lock_guard g(mu);
    lines.emplace_back(line);
  });
  // Declared after mu and lines, so it is destroyed before them, also when an ASSERT leaves the
  // test early. The first call drops the sink and the second gives Qt its default handler back;
  // the first alone would leave the redacting handler installed.
  struct Restore {
    ~Restore() {
      InstallRedactingLogHandler(nullptr);  // drops the sink that captures into this test's locals
      qInstallMessageHandler(nullptr);
    }
  } restore;
  auto daemon =
      testsupport::RawStreamServer::Unix(home_ + "/no-daemon.sock", [](testsupport::RawStreamServer::Conn& c) {
        c.Write(
            testsupport::RawReply(500, "refused user-token-0123456789 at /x?token=tok-in-query&id=1\nINFO: forged"));
      });
  Make();
  // Comes first so that the page has handed over the token before the tray's request logs a reply
  // that echoes it.
  ASSERT_TRUE(Call("StartTunnel", Json::array({Json{{"userToken", "user-token-0123456789"}}})).contains("error"));
  app_->StopTunnelFromTray();
  // Taken only after the last call that logs from this thread: the sink locks the same mutex, and
  // logging while holding it would deadlock.
  std::lock_guard g(mu);
  std::vector<std::string> tray_lines;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("user-token-0123456789"), std::string::npos) << l;
    EXPECT_EQ(l.find("tok-in-query"), std::string::npos) << l;
    // The first line feed must be the last character, which proves there is exactly one and that
    // the line is complete.
    EXPECT_EQ(l.find('\n'), l.size() - 1) << l;  // one line each
    if (l.rfind("disconnect from the tray failed", 0) == 0) tray_lines.push_back(l);
  }
  // The feed inside the daemon's reply is expected as a backslash and the letter n, so "INFO:
  // forged" stays within the same line. Both the token and the query value are masked, while id=1
  // remains readable.
  EXPECT_EQ(tray_lines, std::vector<std::string>{"disconnect from the tray failed: daemon request failed with status "
                                                 "500: refused [REDACTED] at /x?token=[REDACTED]&id=1\\nINFO: "
                                                 "forged\n"});
}

TEST(AboutBox, NamesTheApplicationsProductVersion) {
  EXPECT_EQ(AboutText().toStdString(), "Tavren 零信任客户端\n" + getProductVersion());
}

TEST_F(AppTest, OpenExternalRulesAndOpener) {
  Make();
  // A braced list with one value becomes a JSON array, that is, one positional argument.
  EXPECT_EQ(Call("OpenExternal", {"  https://help.example.com/a  "}), (Json{{"ok", true}}));
  EXPECT_EQ(Call("OpenExternal", {"ftp://files.example.com"}), (Json{{"error", "安全策略拒绝打开非受控协议: ftp"}}));
  EXPECT_EQ(Call("OpenExternal", {"mailto:"}), (Json{{"error", "邮件链接缺少有效收件人"}}));
  // Three slashes leave the host empty, with /x as the path.
  EXPECT_EQ(Call("OpenExternal", {"http:///x"}), (Json{{"error", "链接缺少有效主机名"}}));
  SpinUntil([&] { return !opened_.empty(); });
  // Only the accepted link reached the opener, with its surrounding blanks removed.
  EXPECT_EQ(opened_, std::vector<std::string>{"https://help.example.com/a"});
}

TEST_F(AppTest, AutoLaunchThroughThePage) {
  Make();
  EXPECT_EQ(Call("GetAutoLaunch"), (Json{{"ok", false}}));
  EXPECT_EQ(Call("SetAutoLaunch", {true}), (Json{{"ok", true}}));
  EXPECT_EQ(Call("GetAutoLaunch"), (Json{{"ok", true}}));
  EXPECT_TRUE(std::filesystem::exists(home_ + "/.config/autostart/com.brevlin.tavren.desktop"));
  EXPECT_EQ(Call("SetAutoLaunch", {false}), (Json{{"ok", true}}));
  // Disabling a second time, with the entry already gone, is a success and not an error.
  EXPECT_EQ(Call("SetAutoLaunch", {false}), (Json{{"ok", true}}));
  EXPECT_EQ(Call("GetAutoLaunch"), (Json{{"ok", false}}));
}

TEST_F(AppTest, DeepLinksFromArgumentsSecondLaunchAndPage) {
  App::Options o;
  // The link among the arguments outweighs startHidden; StartsHiddenWithoutALink below checks the
  // same start without one.
  o.startHidden = true;
  // The single quotes belong to the argument itself, and App strips them: the link is returned
  // without them below.
  o.launchArgs = {"--minimized", "'tavren://auth-callback?code=A1&state=S1'"};
  Make(o);
  QWidget window;
  app_->initApp(&window, nullptr);
  // The link that started the application waits for the page; it also showed the window.
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(app_->isWindowVisible());
  EXPECT_EQ(Call("GetPendingAuthCallback"), (Json{{"ok", "tavren://auth-callback?code=A1&state=S1"}}));
  // Reading takes the link away, so a page that asks twice does not handle the same sign-in twice.
  EXPECT_EQ(Call("GetPendingAuthCallback"), (Json{{"ok", ""}}));

  window.hide();
  app_->SetWindowVisible(false);
  events_.clear();
  // The flag and the https address are passed over, and the link is found despite the blanks and
  // double quotes around it.
  app_->handleSecondInstance({"--silent", "https://not-a-link", " \"tavren://auth-callback?code=B2&state=S2\" "});
  ASSERT_TRUE(SpinUntil([&] { return !events_.empty(); }));
  EXPECT_TRUE(window.isVisible());
  // Payloads are JSON text, so a string keeps its quotes.
  EXPECT_EQ(events_, (std::vector<std::pair<std::string, std::string>>{
                         {"event:auth-callback", "\"tavren://auth-callback?code=B2&state=S2\""}}));

  // Other schemes and empty links are dropped without a trace; a later link replaces an earlier one.
  events_.clear();
  app_->HandleAuthDeepLink("https://evil.example/");
  app_->HandleAuthDeepLink("  ");
  app_->handleLaunchedWithURL("");
  app_->handleLaunchedWithURL("tavren://");
  ASSERT_TRUE(SpinUntil([&] { return !events_.empty(); }));
  EXPECT_EQ(events_.size(), 1u);
  // The link with code=B2 was never fetched. Only one link is kept, so the newer one took its
  // place.
  EXPECT_EQ(Call("GetPendingAuthCallback"), (Json{{"ok", "tavren://"}}));
}

TEST_F(AppTest, StartsHiddenWithoutALink) {
  App::Options o;
  o.startHidden = true;
  Make(o);
  QWidget window;
  app_->initApp(&window, nullptr);
  EXPECT_FALSE(app_->isWindowVisible());
  EXPECT_FALSE(window.isVisible());
}

TEST_F(AppTest, WindowToggleHideAndClose) {
  Make();
  QWidget window;
  app_->initApp(&window, nullptr);
  window.show();
  app_->ToggleWindow();
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(app_->isWindowVisible());
  app_->ToggleWindow();
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(app_->isWindowVisible());
  EXPECT_EQ(Call("HideTrayWindow"), (Json{{"ok", nullptr}}));
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(app_->isWindowVisible());
  app_->ShowMainWindow();
  EXPECT_FALSE(app_->handleMainWindowClosing());  // the close is cancelled; the window only hides
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(app_->isWindowVisible());
}

TEST_F(AppTest, EventsReachThePage) {
  Make();
  QWidget window;
  app_->initApp(&window, nullptr);
  window.hide();
  EXPECT_EQ(Call("OpenPreferences", {"peers"}), (Json{{"ok", nullptr}}));
  EXPECT_TRUE(window.isVisible());
  app_->TriggerQuickConnect();
  // From another thread, with broken UTF-8 in a text.
  std::thread([&] { app_->EmitEvent("event:auth-expired", Json{{"reason", std::string("bad \xff byte")}}); }).join();
  // Waits for exactly three events, so a surplus one that arrives early makes the wait fail too.
  ASSERT_TRUE(SpinUntil([&] { return events_.size() == 3; }));
  EXPECT_EQ(events_[0], std::make_pair(std::string("event:switch-preferences-tab"), std::string("\"peers\"")));
  // An event without a value has an empty payload, not "null"; this is how the page's handler
  // comes to get undefined.
  EXPECT_EQ(events_[1], std::make_pair(std::string("event:trigger-quick-connect"), std::string()));
  EXPECT_EQ(events_[2].first, "event:auth-expired");
  // The byte 0xff is not valid UTF-8 and arrives as U+FFFD, encoded ef bf bd. A strict JSON dump
  // would throw on it and the event would be lost.
  EXPECT_EQ(Json::parse(events_[2].second)["reason"], "bad \xef\xbf\xbd byte");
}

TEST_F(AppTest, WorkerCallsAreBounded) {
  App::Options o;
  // With room for no calls, the very first worker call is refused, so the test needs no slow
  // method to fill the pool.
  o.maxPendingCalls = 0;
  Make(o);
  EXPECT_EQ(Call("GetAutoLaunch"), (Json{{"error", "too many calls in progress: GetAutoLaunch"}}));
  EXPECT_EQ(Call("ExportLogs"), (Json{{"ok", true}}));  // UI methods do not queue
}

TEST_F(AppTest, WithoutWindowNothingHappens) {
  Make();
  app_->initApp(nullptr, nullptr);
  app_->ShowMainWindow();
  app_->ToggleWindow();
  app_->HideTrayWindow();
  EXPECT_TRUE(app_->isWindowVisible());  // nothing changed it
  EXPECT_EQ(Call("SetClipboardText", {"100.96.0.2"}), (Json{{"ok", true}}));
  EXPECT_TRUE(SpinUntil([] { return QGuiApplication::clipboard()->text() == "100.96.0.2"; }));
}

// Quitting while a diagnostics call and the status polling hang on a daemon that never answers: the
// application's end (aboutToQuit, then App's destruction, as main runs them) is over before the daemon
// is let go, not when the calls time out.
TEST_F(AppTest, QuitDoesNotWaitForCallsToAHungDaemon) {
  // mu guards the flags shared by this thread, the daemon's handler and the watchdog; released
  // lets the handler answer, and quitDone tells the watchdog that the quit is over.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // Must be set before Make, which copies it into App's options.
  socketPath_ = home_ + "/hung.sock";
  testing::FakeDaemon daemon(socketPath_, [&](const testing::DaemonRequest&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    return testing::DaemonReply{500, "late"};
  });
  ASSERT_TRUE(daemon.ok());
  App::Options o;
  // Both limits lie far above the watchdog's 10 s, so a timeout cannot end the calls and make the
  // test pass.
  o.daemon.timing.diagnostics_timeout = std::chrono::minutes(1);
  o.daemon.timing.request_timeout = std::chrono::minutes(1);
  Make(o);
  // Started by hand, because Make turns the automatic daemon tasks off.
  app_->daemon().StartStatusPolling();
  app_->invoke(1, "GetDiagnostics", "[]");
  // The quit has to begin with the request already at the daemon; otherwise no call would be
  // hanging.
  ASSERT_TRUE(SpinUntil([&] { return !daemon.Lines().empty(); }));
  ASSERT_EQ(daemon.Lines().front(), "GET /diagnose");

  // A failing run is let go after 10 s instead of the calls' minute.
  bool quitDone = false, letGo = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    // wait_for returns false only if quitDone is still unset after 10 s. Setting released then
    // frees the daemon's handlers, so a failing run ends with a message instead of a long wait.
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return quitDone; })) letGo = released = true;
    cv.notify_all();
  });
  app_->handleShutdown();
  app_.reset();
  {
    std::lock_guard lock(mu);
    // Set only after App is gone. quitDone ends the watchdog's wait and released ends the
    // handlers' wait, so both need the notify below.
    quitDone = released = true;
    cv.notify_all();
  }
  watchdog.join();
  // Read without the lock, which is fine once the join has ended the only thread that writes it.
  EXPECT_FALSE(letGo) << "the quit waited for the hung daemon";
}

}  // namespace
}  // namespace tavren::desktop
