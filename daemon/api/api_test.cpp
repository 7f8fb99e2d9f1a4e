/*
 * Checks the daemon's local HTTP API at two levels. The first tests build requests in memory and
 * pass them straight to the handler, with callbacks that record what reached them and a fake clock
 * in place of real time, so routing, body decoding, status rules and log output are checked
 * without a listener. Two tables then pin the host and peer uid rules as plain functions. The last
 * tests start real servers on Unix and TCP sockets and speak raw HTTP to them, covering what only
 * exists there: file modes, stale socket files, header filtering and keep-alive.
 */
#include "daemon/api/api.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <filesystem>
#include <thread>

#include "daemon/api/logs.h"
#include "daemon/internal/logger/logger.h"
#include "platform/base/guard.h"
#include "platform/base/json.h"

namespace tavren::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Builds a request as the handler would get it after parsing: the target still carries its query
// string, and the host header is stored under a lower-case key with a loopback name.
API::Request Req(std::string method, std::string target, std::string body = "") {
  API::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = std::move(body);
  r.headers["host"] = "localhost";
  return r;
}

class APITest : public ::testing::Test {
 protected:
  // The clock comes before the API that uses it, so it is constructed first and destroyed last.
  // Tests on this fixture never call Start, so the socket path is not opened.
  async::FakeClock clock;
  API api{"", "/tmp/unused.sock", clock};
};

// Setters work on one entry per peer id and change only what they are given: the update call has
// no name parameter, so "site-a" from the add survives it. An RTT of 0 means "not measured" while
// connected, but is stored as it is on a disconnect.
TEST_F(APITest, PeerStatusSettersFollowTheirRules) {
  api.AddPeerStatus(1, "site-a", true, 20ms, "198.51.100.1:51820", false, false);
  api.UpdatePeerStatus(1, true, 0ms, "198.51.100.1:51820", false, false);
  EXPECT_EQ(api.GetStatus().PeerStatuses->at(1).RTT, 20ms) << "connected update without measurement keeps rtt";
  EXPECT_EQ(api.GetStatus().PeerStatuses->at(1).Name, "site-a");
  api.UpdatePeerStatus(1, false, 0ms, "", false, false);
  EXPECT_EQ(api.GetStatus().PeerStatuses->at(1).RTT, 0ms) << "disconnected update stores 0";

  api.UpdatePeerRelayStatus(2, "relay:21820", true);
  // Local and relay exclude each other and the latest call wins, so the order relay, local, relay
  // flips both flags each time.
  api.UpdatePeerLocalStatus(2, "192.0.2.7:51820", true);
  auto p2 = api.GetStatus().PeerStatuses->at(2);
  EXPECT_TRUE(p2.IsLocal);
  EXPECT_FALSE(p2.IsRelay);
  api.UpdatePeerRelayStatus(2, "relay:21820", true);
  p2 = api.GetStatus().PeerStatuses->at(2);
  EXPECT_TRUE(p2.IsRelay);
  EXPECT_FALSE(p2.IsLocal);

  // Peer 3 was never added, so this setter has to create the entry. Its unset fields show how
  // defaults are encoded: the name stays as an empty string, the time becomes the year 1 value,
  // and empty endpoint and address keys are left out.
  api.UpdatePeerHolepunchStatus(3, true);
  auto j = ToJSON(api.GetStatus());
  EXPECT_EQ(j["peers"]["3"]["name"], "");
  EXPECT_EQ(j["peers"]["3"]["lastSeen"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["peers"]["3"]["holepunchConnected"], true);
  EXPECT_FALSE(j["peers"]["3"].contains("endpoint"));
  EXPECT_FALSE(j["peers"]["3"].contains("peerAddress"));

  api.RemovePeerStatus(1);
  api.ClearPeerStatuses();
  // Once the map is empty the whole "peers" key goes, rather than being sent as an empty object.
  EXPECT_FALSE(ToJSON(api.GetStatus()).contains("peers"));
}

TEST_F(APITest, FlagsAndErrorInteract) {
  api.SetConnectionStatus(true);
  api.SetRegistered(true);
  api.SetClientError("AUTH_EXPIRED", "expired", true);
  auto j = ToJSON(api.GetStatus());
  EXPECT_EQ(j["error"], json({{"code", "AUTH_EXPIRED"}, {"message", "expired"}, {"terminal", true}}));
  // Registering again clears the stored error even though the flag was already true, so the
  // clearing hangs on the call and not on a change of value.
  api.SetRegistered(true);
  EXPECT_FALSE(ToJSON(api.GetStatus()).contains("error"));
  api.SetClientError("X", "y");
  // The terminal key is written only when true; readers have to take its absence as false.
  EXPECT_FALSE(ToJSON(api.GetStatus())["error"].contains("terminal"));
  // Terminating resets both other flags in the same call, so a status never shows the ended
  // session as still connected or registered right after it.
  api.SetTerminated(true);
  auto s = api.GetStatus();
  EXPECT_FALSE(s.Connected);
  EXPECT_FALSE(s.Registered);
  EXPECT_TRUE(s.Terminated);
}

TEST_F(APITest, StatusJSONShape) {
  api.SetVersion("1.2.3");
  // The pair is received first, sent second: 100 must come out as rxBytes and 7 as txBytes. The
  // two differ so that a swap is caught.
  api.callbacks().onTrafficStats = [] { return std::make_pair<int64_t, int64_t>(100, 7); };
  network::NetworkSettings ns;
  ns.MTU = 1280;
  ns.IPv4Addresses = {"100.90.128.5"};
  ns.IPv4SubnetMasks = {"255.255.255.255"};
  ns.IPv4ExcludedRoutes = {{"192.168.0.0", "255.255.0.0", "", false}};
  api.callbacks().onNetworkSettings = [ns] { return ns; };
  api.SetRelayStatus(true, 5ms, "");
  auto j = ToJSON(api.GetStatus());
  std::vector<std::string> keys;
  // Keys are collected in iteration order and compared as a list, so this also fixes their order
  // in the document. Optional keys with nothing to show, such as peers and error, must not appear.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"connected", "registered", "terminated", "version", "networkSettings",
                                            "relay", "txBytes", "rxBytes"}));
  EXPECT_EQ(j["txBytes"], 7);
  EXPECT_EQ(j["rxBytes"], 100);
  // Durations are encoded as whole nanoseconds, so 5ms becomes 5000000.
  EXPECT_EQ(j["relay"]["rtt"], 5000000);
  EXPECT_FALSE(j["relay"].contains("endpoint"));
  // Comparing the dumped text pins key names and order together. The route's empty third value and
  // its false flag are dropped, leaving just destination and mask.
  EXPECT_EQ(j["networkSettings"].dump(),
            R"({"mtu":1280,"ipv4_addresses":["100.90.128.5"],"ipv4_subnet_masks":["255.255.255.255"],)"
            R"("ipv4_excluded_routes":[{"destination_address":"192.168.0.0","subnet_mask":"255.255.0.0"}]})");
  // Without a callback the key remains and holds an empty object, so clients can rely on
  // networkSettings being present.
  api.callbacks().onNetworkSettings = nullptr;
  EXPECT_EQ(ToJSON(api.GetStatus())["networkSettings"].dump(), "{}");
}

TEST_F(APITest, RoutesAnswerAsDocumented) {
  // Each callback appends to this list, which later proves both the order of calls and that
  // rejected requests never got as far as a callback.
  std::vector<std::string> calls;
  auto& cb = api.callbacks();
  cb.onConnect = [&](const ConnectionRequest& r) {
    calls.push_back("connect:" + r.ID);
    return r.ID == "fail" ? Error::New("boom") : Error();
  };
  cb.onDisconnect = [&] {
    calls.push_back("disconnect");
    return Error();
  };
  cb.onMetadataChange = [&](const MetadataChangeRequest& r) {
    calls.push_back("metadata");
    // Succeeds for a body without postures and fails for one with them, so one callback covers
    // both the 200 and the 500 row of the metadata route.
    return r.Postures.is_null() ? Error() : Error::New("server unreachable");
  };
  cb.onUserTokenChange = [&](const std::string& t) {
    calls.push_back("token:" + t);
    return Error();
  };
  cb.onPowerMode = [&](const PowerModeRequest& r) {
    calls.push_back("power:" + r.Mode);
    return Error();
  };
  cb.onJITConnect = [&](const JITConnectionRequest& r) {
    calls.push_back("jit:" + r.Site + r.Resource);
    return Error();
  };
  // Rows run in order against one API object. The MTU rows probe integer width: 4294968296 is 2^32
  // + 1000 and -4294966296 is -2^32 + 1000, and both would turn into a valid 1000 if cut to 32
  // bits before the range check. 1e300 and 2^64 - 1 do not fit a signed 64-bit value at all. The
  // rebind, diagnose and routing rows expect 501 because no callback is set for them.
  struct Case {
    std::string method, target, body;
    int status;
    std::string body_want;  // exact body, or "" to skip
  } cases[] = {
      // clang-format off
      {"GET", "/disconnect", "", 405, "Method not allowed\n"},
      {"GET", "/nope", "", 404, ""},
      {"GET", "/health", "", 200, "{\"status\":\"ok\"}\n"},
      {"POST", "/connect", "not json", 400, ""},
      {"POST", "/connect", R"({"id":"a","secret":"","endpoint":"https://c"})", 400,
       "Missing required fields: id, secret, and endpoint must be provided\n"},
      {"POST", "/connect", R"({"id":"a","secret":"s","endpoint":"https://c","mtu":"big"})", 400, ""},
      {"POST", "/connect", R"({"id":"a","secret":"s","endpoint":"https://c","interfaceName":"utun1; rm -rf"})", 400,
       "Invalid request: invalid interface name \"utun1; rm -rf\"\n"},
      {"POST", "/connect", R"({"id":"a","secret":"s","endpoint":"https://c","mtu":70000})", 400,
       "Invalid request: invalid MTU 70000: must be between 576 and 9000\n"},
      // 2^32 + 1000 must not wrap to 1000.
      {"POST", "/connect", R"({"id":"a","secret":"s","endpoint":"https://c","mtu":4294968296})", 400,
       "Invalid request: invalid MTU 4294968296: must be between 576 and 9000\n"},
      {"POST", "/connect", R"({"id":"a","secret":"s","endpoint":"https://c","mtu":-4294966296})", 400,
       "Invalid request: invalid MTU -4294966296: must be between 576 and 9000\n"},
      {"POST", "/connect", R"({"id":"a","secret":"s","endpoint":"https://c","mtu":1e300})", 400, ""},
      {"POST", "/connect", R"({"id":"a","secret":"s","endpoint":"https://c","mtu":18446744073709551615})", 400, ""},
      {"POST", "/connect", R"({"id":"fail","secret":"s","endpoint":"https://c"})", 500, "Connection failed: boom\n"},
      {"POST", "/connect", R"({"id":"ok","secret":"s","endpoint":"https://c","overrideDNS":false})", 202,
       "{\"status\":\"connection request accepted\"}\n"},
      {"POST", "/user-token", R"({"userToken":"   "})", 400, "userToken is required\n"},
      {"POST", "/user-token", R"({"userToken":" t "})", 200, "{\"status\":\"user token updated\"}\n"},
      {"PUT", "/metadata", R"({"fingerprint":{"a":1}})", 200, "{\"status\":\"metadata updated\"}\n"},
      {"PUT", "/metadata", R"({"postures":{"b":2}})", 500, "Metadata update failed: server unreachable\n"},
      {"POST", "/power-mode", R"({"mode":"Low"})", 400, "Invalid power mode: must be 'normal' or 'low'\n"},
      {"POST", "/power-mode", R"({"mode":"low"})", 200,
       "{\"status\":\"power mode changed to low successfully\"}\n"},
      {"POST", "/jit-connect", R"({"site":"1","resource":"r"})", 400,
       "Ambiguous request: provide either site or resource, not both\n"},
      {"POST", "/jit-connect", R"({})", 400, "Missing required field: either site or resource must be provided\n"},
      {"POST", "/jit-connect", R"({"site":"7"})", 202, "{\"status\":\"JIT connection request accepted\"}\n"},
      {"POST", "/rebind", "", 501, "Rebind handler not configured\n"},
      {"GET", "/diagnose", "", 501, "Diagnose handler not configured\n"},
      {"GET", "/routing/rules", "", 501, "Routing rules handler not configured\n"},
      {"POST", "/disconnect", "", 200, "{\"status\":\"disconnect initiated\"}\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = api.Handle(Req(c.method, c.target, c.body));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << " -> " << r.body;
    if (!c.body_want.empty()) {
      EXPECT_EQ(r.body, c.body_want) << c.method << " " << c.target << " " << c.body;
    }
  }
  // Only requests that passed validation show up here. The token keeps its spaces, " t ": blanks
  // are ignored when checking that it is not empty, but the value is handed on unchanged. Metadata
  // appears twice because the failing row reached its callback too.
  EXPECT_EQ(calls, (std::vector<std::string>{"connect:fail", "connect:ok", "token: t ", "metadata", "metadata",
                                             "power:low", "jit:7", "disconnect"}));
  // Only the prefix is compared, since the rest is the decoder's own wording for a syntax error.
  auto bad = api.Handle(Req("POST", "/connect", "not json"));
  EXPECT_EQ(bad.body.rfind("Invalid request: ", 0), 0u) << bad.body;
}

// A request body that does not decode is answered 400 with the route's text and the decoder's
// message, which names the field and what was wrong; no handler is called.
TEST_F(APITest, UndecodableBodiesNameTheirFault) {
  int called = 0;
  // A generic lambda, so one counter can serve five callbacks whose argument types differ.
  auto count = [&](const auto&) {
    called++;
    return Error();
  };
  api.callbacks().onConnect = count;
  api.callbacks().onMetadataChange = count;
  api.callbacks().onPowerMode = count;
  api.callbacks().onJITConnect = count;
  api.callbacks().onUserTokenChange = count;
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* answer;
  } cases[] = {
      // clang-format off
      {"POST", "/connect", "", "Invalid request: EOF\n"},
      {"POST", "/connect", R"({"id":"a","secret":"s",)", "Invalid request: unexpected EOF\n"},
      {"POST", "/connect", R"(["id"])", "Invalid request: json: cannot unmarshal array into request of type object\n"},
      {"POST", "/connect", R"({"id":7,"secret":"s","endpoint":"https://c"})",
       "Invalid request: json: cannot unmarshal number into field id of type string\n"},
      {"POST", "/connect", R"({"id":"a","secret":"s","endpoint":"https://c","mtu":1420.5})",
       "Invalid request: json: cannot unmarshal number 1420.5 into field mtu of type int64\n"},
      {"POST", "/connect", R"({"id":"a","secret":"s","endpoint":"https://c","mtu":18446744073709551615})",
       "Invalid request: json: cannot unmarshal number 18446744073709551615 into field mtu of type int64\n"},
      {"POST", "/connect", R"({"id":"a","secret":"s","endpoint":"https://c","overrideDNS":"false"})",
       "Invalid request: json: cannot unmarshal string into field overrideDNS of type bool\n"},
      {"POST", "/connect", R"({"id":"a","secret":"s","endpoint":"https://c","upstreamDNS":["1.1.1.1",false]})",
       "Invalid request: json: cannot unmarshal bool into field upstreamDNS[1] of type string\n"},
      {"POST", "/connect", R"({"id":"a","secret":"s","endpoint":"https://c","fingerprint":["x"]})",
       "Invalid request: json: cannot unmarshal array into field fingerprint of type object\n"},
      {"PUT", "/metadata", R"({"postures":"on"})",
       "Invalid request: json: cannot unmarshal string into field postures of type object\n"},
      {"POST", "/user-token", R"({"userToken":{"t":1}})",
       "Invalid request: json: cannot unmarshal object into field userToken of type string\n"},
      {"POST", "/power-mode", R"({"mode":0})",
       "Invalid request body: json: cannot unmarshal number into field mode of type string\n"},
      {"POST", "/jit-connect", R"({"site":7})",
       "Invalid request body: json: cannot unmarshal number into field site of type string\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = api.Handle(Req(c.method, c.target, c.body));
    EXPECT_EQ(r.status, 400) << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.target << " " << c.body;
  }
  EXPECT_EQ(called, 0);
}

TEST_F(APITest, ConnectRefusedWhileConnectedUnlessTerminated) {
  int called = 0;
  api.callbacks().onConnect = [&](const ConnectionRequest&) {
    called++;
    return Error();
  };
  api.SetConnectionStatus(true);
  // The body is not JSON, so getting 409 instead of 400 shows that the connected check comes
  // before any decoding.
  auto r = api.Handle(Req("POST", "/connect", "garbage that is never read"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "Already connected to a server. Disconnect first before connecting again.\n");
  api.SetTerminated(true);
  // Terminating cleared the connected flag and this sets it again, so both are true at once.
  // Terminated has to outweigh connected, or such a late update would block every new connect with
  // 409.
  api.SetConnectionStatus(true);  // a late "connected" of the terminated run
  r = api.Handle(Req("POST", "/connect", R"({"id":"a","secret":"s","endpoint":"https://c"})"));
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(called, 1);
}

TEST_F(APITest, DisconnectFailureLeavesStatus) {
  api.callbacks().onDisconnect = [] { return Error::New("stuck"); };
  api.SetConnectionStatus(true);
  auto r = api.Handle(Req("POST", "/disconnect"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Disconnect failed: stuck\n");
  // The flag may drop only after the callback succeeds; otherwise clients would see a disconnected
  // tunnel that is still up.
  EXPECT_TRUE(api.GetStatus().Connected);
}

TEST_F(APITest, ProbeRunsWithDeadlineAndNeverFailsTheStatus) {
  int probes = 0;
  bool had_deadline = false;
  api.SetProbeHandler([&](const async::Context& ctx) {
    probes++;
    had_deadline = ctx.Deadline().has_value();
    // The probe fails on purpose: the requests below must still get 200, as probing only refreshes
    // the status they report.
    return Error::New("site unreachable");
  });
  EXPECT_EQ(api.Handle(Req("GET", "/status")).status, 200);
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(api.Handle(Req("GET", "/status?probe=true")).status, 200);
  EXPECT_EQ(api.Handle(Req("GET", "/status?refresh=true")).status, 200);
  auto r = api.Handle(Req("POST", "/probe"));
  EXPECT_EQ(r.status, 200);
  // The plain status request ran no probe; probe=true, refresh=true and POST /probe ran one each.
  // The deadline flag is overwritten on every run, so the check after this reflects the last one.
  EXPECT_EQ(probes, 3);
  EXPECT_TRUE(had_deadline);
  ASSERT_FALSE(r.headers.empty());
  // Unlike the other JSON answers, this one sets its length explicitly and has no newline at the
  // end of the body.
  EXPECT_EQ(r.headers[0].first, "Content-Length");
  EXPECT_NE(r.body.back(), '\n');
}

TEST_F(APITest, ExitAnswersBeforeTheCallbackRuns) {
  // Atomic because the callback can run on a different thread from the one reading the counter.
  std::atomic<int> exits{0};
  api.callbacks().onExit = [&] {
    exits++;
    return Error();
  };
  auto r = api.Handle(Req("POST", "/exit"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"shutdown initiated\"}\n");
  // The answer returns before the delayed exit has necessarily armed its timer. Advancing the fake
  // clock sooner would move time before the timer exists, and the 100ms would then be counted from
  // the later moment.
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(exits.load(), 0);
  clock.Advance(99ms);
  EXPECT_EQ(exits.load(), 0);
  // 99ms + 1ms reaches the 100ms delay exactly, which leaves time for the answer to be sent first.
  clock.Advance(1ms);
  // Advancing only makes the timer due; the callback still needs real time to run, so this polls
  // for about two seconds at least before giving up.
  for (int i = 0; i < 2000 && exits.load() == 0; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(exits.load(), 1);
}

TEST_F(APITest, LogsRoutes) {
  // The log buffer is shared by the whole process, so lines left by earlier tests would upset the
  // counts below.
  ClearRecentLogs();
  for (int i = 0; i < 250; i++) logger::Info("line %d token:abc%d", i, i);
  logger::Warn("a warning");
  for (const char* q : {"/logs", "/logs?limit=abc", "/logs?limit=-5"}) {
    auto r = api.Handle(Req("GET", q));
    ASSERT_EQ(r.status, 200);
    auto list = json::parse(r.body);
    EXPECT_EQ(list.size(), 200u) << q;
    EXPECT_EQ(list.back()["message"], "a warning");
    EXPECT_EQ(list.front()["message"], "line 51 token:[REDACTED]");
  }
  auto warn = json::parse(api.Handle(Req("GET", "/logs?level=warn&limit=10")).body);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "warn");
  auto e1 = api.Handle(Req("GET", "/logs/export"));
  auto e2 = api.Handle(Req("GET", "/logs?export=true"));
  EXPECT_EQ(e1.body, e2.body);
  EXPECT_EQ(e1.content_type, "text/plain; charset=utf-8");
  ASSERT_FALSE(e1.headers.empty());
  EXPECT_EQ(e1.headers[0].second, "attachment; filename=tavren-client.log");
  EXPECT_NE(e1.body.find("] [WARN] a warning\n"), std::string::npos);
  // Tokens abc7 and abc70 to abc79 were all logged, so finding none of them shows that the export
  // is redacted like the JSON list.
  EXPECT_EQ(e1.body.find("abc7"), std::string::npos);
  EXPECT_EQ(api.Handle(Req("DELETE", "/logs")).body, "{\"status\":\"logs cleared\"}\n");
  EXPECT_EQ(json::parse(api.Handle(Req("GET", "/logs")).body).size(), 0u);
}

TEST_F(APITest, OutsideTextWithInvalidUTF8IsEncodedNotFatal) {
  // A request path or a server's Latin-1 error body in a log line, and a client error message with
  // the same bytes: /logs and /status still answer documents, with the bad bytes replaced.
  ClearRecentLogs();
  // Neither byte is valid UTF-8 here, and each one is replaced separately by U+FFFD (EF BF BD),
  // which gives two replacements in a row.
  logger::Warn("Rejected request %s", std::string("/caf\xe9\xff"));
  auto logs = api.Handle(Req("GET", "/logs"));
  ASSERT_EQ(logs.status, 200);
  auto list = base::ParseJSON(logs.body);
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["message"], "Rejected request /caf\xEF\xBF\xBD\xEF\xBF\xBD");

  api.SetClientError("SERVER_ERROR", std::string("d\xe9j\xe0 vu"));
  auto status = api.Handle(Req("GET", "/status"));
  ASSERT_EQ(status.status, 200);
  auto doc = base::ParseJSON(status.body);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  // Only the bad bytes change. E9 and E0 would each open a multi-byte sequence, but the "j" and
  // the space after them must not be swallowed along with them.
  EXPECT_EQ((*doc)["error"]["message"], "d\xEF\xBF\xBDj\xEF\xBF\xBD vu");
}

// Parsing by recursion would use stack for each level, so depth is limited to 64 and the refusal
// has to come before a callback sees the value.
TEST_F(APITest, DeeplyNestedBodiesAreRefused) {
  int calls = 0;
  api.callbacks().onConnect = [&](const ConnectionRequest&) {
    calls++;
    return Error();
  };
  api.callbacks().onMetadataChange = [&](const MetadataChangeRequest&) {
    calls++;
    return Error();
  };
  const std::string deep = std::string(100000, '{') + std::string(100000, '}');
  // The outermost value is an object, which is the type both fields expect, so the refusal can
  // only come from the depth of the arrays inside it.
  const std::string deepMap = R"({"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto connect = api.Handle(
      Req("POST", "/connect", R"({"id":"a","secret":"s","endpoint":"https://c","fingerprint":)" + deepMap + "}"));
  EXPECT_EQ(connect.status, 400);
  EXPECT_NE(connect.body.find("nesting deeper than 64"), std::string::npos) << connect.body;
  auto metadata = api.Handle(Req("PUT", "/metadata", R"({"postures":)" + deepMap + "}"));
  EXPECT_EQ(metadata.status, 400);
  // This text has no keys and is not valid JSON either way, so only the status is checked and not
  // which error was found first.
  EXPECT_EQ(api.Handle(Req("PUT", "/metadata", deep)).status, 400);
  EXPECT_EQ(calls, 0);
}

TEST_F(APITest, ThrowingHandlerAnswers500AndTheServerGoesOn) {
  std::vector<std::string> reports;
  logger::Init();  // the process logger installs its own report hook when it starts
  base::SetGuardReport([&](std::string_view where, std::string_view what) {
    reports.push_back(std::string(where) + ": " + std::string(what));
  });
  api.callbacks().onConnect = [](const ConnectionRequest&) -> Error { throw std::runtime_error("callback threw"); };
  auto r = api.Handle(Req("POST", "/connect", R"({"id":"a","secret":"s","endpoint":"https://c"})"));
  // The hook captures the local list by reference, so it must be removed before the test returns.
  base::SetGuardReport(nullptr);
  EXPECT_EQ(r.status, 500);
  // The client gets a fixed text while the exception's message goes only to the report, which adds
  // the method and path as the place.
  EXPECT_EQ(r.body, "Internal Server Error\n");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "local API POST /connect: callback threw");
  EXPECT_EQ(api.Handle(Req("GET", "/health")).status, 200);
}

TEST(LoopbackHost, Table) {
  struct {
    const char* host;
    bool ok;
  } cases[] = {
      // clang-format off
      {"localhost:9452", true}, {"LOCALHOST", true}, {"127.0.0.2:80", true}, {"[::1]:9452", true},
      {"::1", true},            {"[::1]", true},     {" localhost ", true},  {"example.com", false},
      {"10.0.0.1", false},      {"", false},         {"   ", false},        {"localhost.evil.com:80", false},
      {"127.0.0.1.nip.io", false}, {"[::2]:80", false},
      {"[::ffff:10.0.0.1]:9452", false}, {"[::ffff:127.0.0.1]:9452", true}, {"::ffff:10.0.0.1", false},
      {"[::ffff:7f00:1]:9452", true}, {"localhost]:80", false},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(isAllowedLoopbackHost(c.host), c.ok) << c.host;
}

// A peer passes if it is root, has the daemon's own uid, or lies in 500 to 65533. The last two
// rows show that the own uid passes even outside that range: 499 is refused by daemon 1000 but
// accepted by daemon 499.
TEST(PeerUID, Table) {
  struct {
    uid_t uid, daemon;
    bool ok;
  } cases[] = {{0, 1000, true},  {1000, 1000, true}, {499, 1000, false}, {500, 1000, true},
               {65533, 0, true}, {65534, 0, false},  {499, 499, true},   {65534, 65534, true}};
  for (const auto& c : cases) EXPECT_EQ(peerUIDAllowed(c.uid, c.daemon), c.ok) << c.uid << " " << c.daemon;
}

// --- over real sockets ----------------------------------------------------------------------------

std::string Exchange(int fd, const std::string& request) {
  (void)!write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  // Reads until the server closes, so the last request sent must carry "Connection: close"; on a
  // connection kept alive this loop would go on waiting.
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  // Takes over the descriptor, so callers pass a dial result in directly. If the dial gave -1, the
  // write and read fail and the result is an empty string, which then fails the caller's search
  // for a status.
  close(fd);
  return out;
}

// Returns a connected descriptor that the caller must close, or -1 if nobody accepts on that path.
int DialUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::strcpy(sun.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int DialTCP(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  // The port is given in host byte order, as BoundPort returns it, and converted here.
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("tavren-api-" + std::to_string(getpid()));
    // Removes the directory without creating it again, so a test can check that the server makes
    // it. The name depends only on the process id, so tests run in one process share it and need
    // it cleared each time.
    std::filesystem::remove_all(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(SocketTest, UnixSocketServesFiltersBrowsersAndCleansUp) {
  // Neither directory level exists yet; Start must create both, with the parent open enough (0755)
  // for other users to reach the socket.
  std::string path = (dir / "sub" / "api.sock").string();
  API api("", path);
  ASSERT_TRUE(api.Start().ok());
  struct stat st {};
  ASSERT_EQ(stat((dir / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Which of the two modes applies depends on whether the host has a suitable group, so both are
  // accepted.
  EXPECT_TRUE((st.st_mode & 0777) == 0660 || (st.st_mode & 0777) == 0666);

  // Over the Unix socket the Host header is not checked, and a name that TCP mode would refuse
  // gets an answer.
  std::string ok = Exchange(DialUnix(path), "GET /health HTTP/1.1\r\nHost: anything\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ok.find("200 OK"), std::string::npos) << ok;
  EXPECT_NE(ok.find("{\"status\":\"ok\"}"), std::string::npos);
  std::string browser =
      Exchange(DialUnix(path), "GET /health HTTP/1.1\r\nHost: localhost\r\nOrigin: null\r\nConnection: close\r\n\r\n");
  // The mere presence of an Origin header marks a browser request, even with the value "null" and
  // a loopback Host.
  EXPECT_NE(browser.find("403"), std::string::npos);
  EXPECT_NE(browser.find("Forbidden: browser requests are not allowed\n"), std::string::npos);

  // Keep-alive: two requests on one connection.
  std::string two = Exchange(DialUnix(path),
                             "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"
                             "GET /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  // Only the status answer contains this key, so finding it proves the second request was served.
  // Both were sent in one write, so the server must keep the bytes that follow the first request.
  EXPECT_NE(two.find("\"networkSettings\""), std::string::npos) << two;

  // A second daemon on the same path is refused while the first answers.
  API second("", path);
  // A socket file that still answers belongs to a running daemon and must be left alone; compare
  // the stale file test, where the same path is taken over.
  Error e = second.Start();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(),
            "failed to create socket listener: active tavren-client daemon is already listening on " + path);
  ASSERT_TRUE(api.Stop().ok());
  // Stop has to remove the file too, or the next start would find a leftover.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SocketTest, StaleSocketFileIsReplaced) {
  // bind does not create directories, so the parent must exist before the leftover is made.
  std::filesystem::create_directories(dir);
  std::string path = (dir / "stale.sock").string();
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::strcpy(sun.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
    close(fd);  // the file stays, nobody listens: a crashed daemon's leftover
  }
  API api("", path);
  // The file exists but connections to it are refused, which is how Start can tell a leftover from
  // a live daemon. Binding over it without removing it first would fail with "address in use".
  ASSERT_TRUE(api.Start().ok());
  std::string ok = Exchange(DialUnix(path), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ok.find("200 OK"), std::string::npos);
}

TEST(TCPMode, HostHeaderMustBeLoopback) {
  // Port 0 lets the system choose a free port, so the test cannot clash with a running daemon;
  // BoundPort then tells which one it got.
  API api("127.0.0.1:0", "");
  ASSERT_TRUE(api.Start().ok());
  ASSERT_NE(api.BoundPort(), 0);
  std::string ok =
      Exchange(DialTCP(api.BoundPort()), "GET /health HTTP/1.1\r\nHost: localhost:9452\r\nConnection: close\r\n\r\n");
  // The header names port 9452, not the port really bound, so only the host part decides.
  EXPECT_NE(ok.find("200 OK"), std::string::npos);
  std::string bad =
      Exchange(DialTCP(api.BoundPort()), "GET /health HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n");
  EXPECT_NE(bad.find("403"), std::string::npos);
  EXPECT_NE(bad.find("Forbidden: invalid Host header\n"), std::string::npos);
}

// An empty string turns a listener off. With both off there is nothing to serve, and Start reports
// that as an error instead of succeeding idly.
TEST(Start, NeedsAnAddress) {
  API api("", "");
  EXPECT_EQ(api.Start().message(), "either socketPath or addr must be provided to start the API server");
}

}  // namespace
}  // namespace tavren::api
