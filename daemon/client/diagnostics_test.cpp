/*
 * Compares each check's status, latency and exact message with expected values, using scripted
 * fakes, and then runs the real network operations against local servers. In the fixture tests a
 * test fills the tables of FakeNet and the fields of FakeSource, builds a Diagnostics over them
 * and calls one check or the whole run. FakeNet and Diagnostics share one fake clock that moves
 * when a scripted operation advances it, which makes latencies exact numbers. Fixture state lasts
 * for the whole test, so later steps build on what earlier ones set. The loopback tests use real
 * sockets, threads and time-outs instead.
 */
#include "daemon/client/diagnostics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/raw_https_server.h"
#include "tests/support/raw_stream_server.h"

namespace tavren::client {
namespace {

using namespace std::chrono_literals;

// Network operations answered from tables; each call advances the fake clock by its latency.
class FakeNet : public DiagnosticsNet {
 public:
  explicit FakeNet(async::FakeClock& clock) : clock_(clock) {}

  // The outcome of one scripted operation. A default Error means success, and the latency is added
  // to the clock before the outcome is returned, so failures cost time too.
  struct Step {
    Error err;
    Duration latency{0};
  };
  std::map<std::string, Step> dial;
  // Kept apart by the verify flag, so one URL can fail with certificate checks on and answer with
  // them off.
  std::map<std::string, Step> headVerified, headInsecure;       // by URL
  std::map<std::string, std::pair<std::string, Duration>> udp;  // reply text ("" silent) and latency
  Result<InterfaceFacts> iface = Error::New("route ip+net: no such network interface");
  Error dns;
  std::map<std::string, int> headStatus;
  std::vector<std::string> calls;
  std::vector<uint8_t> lastPayload;

  Error DialUDP(const std::string& target, Duration) override {
    calls.push_back("dial " + target);
    auto it = dial.find(target);
    // A target missing from the table fails without moving the clock; a slow failure needs an
    // entry with its own latency.
    if (it == dial.end()) return Error::New("connect: network is unreachable");
    clock_.Advance(it->second.latency);
    return it->second.err;
  }
  Result<int> Head(const async::Context&, const std::string& url, bool verify, Duration, Duration) override {
    calls.push_back(std::string(verify ? "head " : "insecure ") + url);
    auto& table = verify ? headVerified : headInsecure;
    auto it = table.find(url);
    if (it == table.end()) return Error::New("dial tcp: connection refused");
    clock_.Advance(it->second.latency);
    if (it->second.err) return it->second.err;
    // The status table is consulted only after a scripted success, and a URL without an entry
    // answers 200.
    return headStatus.count(url) ? headStatus[url] : 200;
  }
  Result<InterfaceFacts> LookupInterface(const std::string& name) override {
    calls.push_back("iface " + name);
    return iface;
  }
  Result<std::vector<uint8_t>> ExchangeUDP(const async::Context&, const std::string& target,
                                           std::span<const uint8_t> payload, size_t, Duration) override {
    calls.push_back("udp " + target);
    // Copied because the span only borrows the caller's bytes; each exchange overwrites the
    // previous payload.
    lastPayload.assign(payload.begin(), payload.end());
    auto it = udp.find(target);
    if (it == udp.end()) {
      // An unknown relay costs as much as the default RelayExchange time-out, as a silent one
      // would.
      clock_.Advance(1200ms);
      return Error::New("i/o timeout", ErrorKind::kTimeout);
    }
    clock_.Advance(it->second.second);
    if (it->second.first.empty()) return Error::New("i/o timeout", ErrorKind::kTimeout);
    return std::vector<uint8_t>(it->second.first.begin(), it->second.first.end());
  }
  Error QueryDNS(const std::string& target, Duration timeout) override {
    // The time-out goes into the log text, so a test can pin the value that the check passed.
    calls.push_back("dns " + target + " " +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()) + "ms");
    return dns;
  }

 private:
  async::FakeClock& clock_;
};

// Hands out copies of its public fields, which a test changes between calls to move the tunnel
// from one state to another.
class FakeSource : public DiagnosticsSource {
 public:
  bool running = true;
  std::string endpoint = "ctl.test:8443";
  std::string ifname = "utun7";
  TunnelFacts tunnel;
  api::StatusResponse status;
  std::vector<RelayHost> relays;
  DNSFacts dns;
  int probes = 0;
  // Empty until a probe has run, so a test can tell "no probe" from "probe with a deadline".
  std::optional<async::TimePoint> probeDeadline;

  bool TunnelRunning() override { return running; }
  std::string Endpoint() override { return endpoint; }
  std::string InterfaceName() override { return ifname; }
  TunnelFacts Tunnel() override { return tunnel; }
  void TriggerProbe(const async::Context& ctx) override {
    // The probe returns at once and leaves the clock alone; only the count and the deadline it was
    // given are kept.
    ++probes;
    probeDeadline = ctx.Deadline();
  }
  api::StatusResponse Status() override { return status; }
  std::vector<RelayHost> HolePunchRelays() override { return relays; }
  DNSFacts DNS() override { return dns; }
};

// With the defaults this is a direct peer: neither relayed nor local, and without an endpoint.
api::PeerStatus Peer(bool connected, Duration rtt, bool relay = false, bool local = false, std::string ep = "") {
  api::PeerStatus p;
  p.Connected = connected;
  p.RTT = rtt;
  p.IsRelay = relay;
  p.IsLocal = local;
  p.Endpoint = std::move(ep);
  return p;
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  // Declared before the fake network, which keeps a reference to it and so must be built after it
  // and destroyed before it.
  async::FakeClock clock;
  FakeNet net{clock};
  FakeSource src;
  DiagnosticsSettings settings{{"10.9.0.1:53", "10.9.0.2:53"}, 21820};
  // Builds a new object on each call with a copy of the settings, so a test may change settings
  // first and see the effect. The time-outs are the defaults.
  Diagnostics diag() { return Diagnostics(src, net, clock, settings); }
  const async::Context ctx = async::Context::Background();
};

// The latency covers all attempts, not just the one that answered: 1500 ms for the failed first
// target plus 3 ms for the second gives 1503. When both fail it is 10 + 20 = 30, and the message
// carries the last error, "no route", not "first".
TEST_F(DiagnosticsTest, GatewayTriesTargetsInOrderAndTimesBoth) {
  struct Case {
    const char* name;
    std::map<std::string, FakeNet::Step> dial;
    const char* status;
    int64_t latency;
    const char* message;
  };
  const Case cases[] = {
      // clang-format off
      {"first answers", {{"10.9.0.1:53", {Error(), 7ms}}}, "pass", 7, "网络畅通，外网探测响应时延 7ms"},
      {"second answers",
       {{"10.9.0.1:53", {Error::New("x"), 1500ms}}, {"10.9.0.2:53", {Error(), 3ms}}},
       "pass", 1503, "网络畅通，外网探测响应时延 1503ms"},
      {"both fail",
       {{"10.9.0.1:53", {Error::New("first"), 10ms}}, {"10.9.0.2:53", {Error::New("no route"), 20ms}}},
       "fail", 30, "外网连通失败: no route，请检查 Wi-Fi 或有线网络连接"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net.dial = c.dial;
    // The clock is not reset between cases; the expected values hold because a latency is a
    // difference between two readings.
    auto it = diag().checkGateway();
    EXPECT_EQ(it.Key, "gateway");
    EXPECT_EQ(it.Name, "本地互联网连通性");
    EXPECT_EQ(it.Status, c.status);
    EXPECT_EQ(it.LatencyMs, c.latency);
    EXPECT_EQ(it.Message, c.message);
  }
}

// An answer with status 500 still passes, since only the connection and the certificate are
// judged. After a certificate error the check tries again without verification. If that works, the
// item keeps the first attempt's 9 ms and leaves out the retry's 100; if it fails, both count, 9 +
// 2500 = 2509, and the message still names the certificate error.
TEST_F(DiagnosticsTest, ControllerJudgesReachabilityAndCertificateOnly) {
  const std::string url = "https://ctl.test:8443";
  struct Case {
    const char* name;
    std::string endpoint;
    // An empty optional leaves the table without an entry, so a request to that URL would be
    // refused.
    std::optional<FakeNet::Step> verified, insecure;
    int httpStatus;
    const char* status;
    int64_t latency;
    std::string message;
  };
  const Case cases[] = {
      // clang-format off
      {"empty endpoint", "", {}, {}, 200, "warn", 0, "未配置控制面网关地址 (Endpoint 为空)"},
      {"answer 200", "ctl.test:8443", FakeNet::Step{Error(), 42ms}, {}, 200, "pass", 42,
       "控制面连接与 TLS 证书验证正常，HTTP 状态码 200，时延 42ms"},
      {"answer 500 still passes", "ctl.test:8443", FakeNet::Step{Error(), 5ms}, {}, 500, "pass", 5,
       "控制面连接与 TLS 证书验证正常，HTTP 状态码 500，时延 5ms"},
      {"self-signed", "ctl.test:8443", FakeNet::Step{Error::New("tls: failed to verify certificate: self-signed"), 9ms},
       FakeNet::Step{Error(), 100ms}, 200, "warn", 9,
       "控制面物理链路连通，但 TLS 证书不受信/自签名: tls: failed to verify certificate: self-signed"},
      {"bad certificate and unreachable", "ctl.test:8443",
       FakeNet::Step{Error::New("certificate expired"), 9ms}, FakeNet::Step{Error::New("timeout"), 2500ms}, 200,
       "fail", 2509, "无法连接控制面网关 (ctl.test:8443): certificate expired"},
      {"unreachable", "ctl.test:8443", FakeNet::Step{Error::New("connection refused"), 3ms}, {}, 200, "fail", 3,
       "无法连接控制面网关 (ctl.test:8443): connection refused"},
      {"control character", "ctl.test:8443\r\nX: y", {}, {}, 200, "fail", 0,
       "构造请求失败: invalid URL \"https://ctl.test:8443\\r\\nX: y\""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net.headVerified.clear();
    net.headInsecure.clear();
    net.calls.clear();
    if (c.verified) net.headVerified[url] = *c.verified;
    if (c.insecure) net.headInsecure[url] = *c.insecure;
    net.headStatus[url] = c.httpStatus;
    auto it = diag().checkController(ctx, c.endpoint);
    EXPECT_EQ(it.Key, "controller");
    EXPECT_EQ(it.Status, c.status);
    EXPECT_EQ(it.LatencyMs, c.latency);
    EXPECT_EQ(it.Message, c.message);
    // The unverified retry belongs to certificate errors alone. Cases that script no such retry
    // must not have logged one; rfind with position 0 is a "starts with" test here.
    if (!c.insecure) {
      for (const auto& call : net.calls) EXPECT_NE(call.rfind("insecure", 0), 0u) << call;
    }
  }
}

TEST_F(DiagnosticsTest, ControllerKeepsAnExplicitScheme) {
  net.headVerified["http://ctl.test"] = {Error(), 1ms};
  EXPECT_EQ(diag().checkController(ctx, "http://ctl.test").Status, "pass");
  EXPECT_EQ(net.calls, std::vector<std::string>{"head http://ctl.test"});
}

// Walks through the sources of an answer: a tunnel managed by descriptor or driver is reported
// without asking the system, otherwise the interface is looked up, and a stopped tunnel is
// reported as such.
TEST_F(DiagnosticsTest, InterfaceOutcomes) {
  src.tunnel.SkipPermissionCheck = true;
  // The facts hold MTU 0 and no address here, so the message shows 1420 and a placeholder instead.
  // The empty call log then proves that no lookup took place.
  EXPECT_EQ(diag().checkInterface("utun7").Message, "系统虚拟网卡 (FD托管) 正常就绪 (MTU 1420, 分配地址: 待权威分配)");
  EXPECT_TRUE(net.calls.empty());
  src.tunnel = {};
  src.tunnel.HasDriver = true;
  src.tunnel.MTU = 1380;
  src.tunnel.PrimaryTunnelIP = "100.64.0.5";
  auto it = diag().checkInterface("utun7");
  EXPECT_EQ(it.Status, "pass");
  EXPECT_EQ(it.Message, "系统虚拟网卡 (FD托管) 正常就绪 (MTU 1380, 分配地址: 100.64.0.5)");

  // With every flag cleared, the check has to rely on the interface lookup.
  src.tunnel = {};
  net.iface = InterfaceFacts{"utun7", 1420, {"100.64.0.5/32", "fd00::5/128"}};
  it = diag().checkInterface("utun7");
  EXPECT_EQ(it.Status, "pass");
  EXPECT_EQ(it.Message, "网卡 utun7 正常就绪 (MTU 1420, 地址: 100.64.0.5/32, fd00::5/128)");

  // A permission error is not taken as a missing interface: the message says the interface is
  // ready but managed by the system. The capitals show that the text is recognised in mixed case.
  net.iface = Error::New("open: Permission Denied");
  EXPECT_EQ(diag().checkInterface("utun7").Message, "虚拟网卡已就绪 (系统沙箱/网络隧道服务托管中)");
  net.iface = Error::New("no such network interface");
  it = diag().checkInterface("utun7");
  EXPECT_EQ(it.Status, "fail");
  EXPECT_EQ(it.Message, "未找到网卡接口 utun7: no such network interface");

  // The lookup error from the previous step is still set, so the warning shows that a stopped
  // tunnel takes precedence over it.
  src.running = false;
  it = diag().checkInterface("utun7");
  EXPECT_EQ(it.Status, "warn");
  EXPECT_EQ(it.Message, "专网隧道当前未处于运行状态");
}

// Only connected sites enter the average, in whole milliseconds: (10 + 21) / 2 gives 15, and (30 +
// 10 + 20) / 3 gives 20 with the fourth site down. A site that is both relayed and local counts as
// local, so each connected site falls into one group and the groups add up to the number
// connected.
TEST_F(DiagnosticsTest, PeersCountsPathsAndAverages) {
  struct Case {
    const char* name;
    // No map and an empty map are different inputs, but both mean there are no sites, and the
    // relay gateway's state then decides the result.
    std::optional<std::map<int64_t, api::PeerStatus>> peers;
    std::optional<api::RelayStatus> relay;
    const char* status;
    int64_t latency;
    std::string message;
  };
  const Case cases[] = {
      // clang-format off
      {"all direct", std::map<int64_t, api::PeerStatus>{{1, Peer(true, 10ms)}, {2, Peer(true, 21ms)}}, {}, "pass", 15,
       "共 2 个网关，2 个连通 (P2P直连 2, 中继 0, 局域网 0)，平均时延 15ms"},
      {"mixed, one relayed site down",
       std::map<int64_t, api::PeerStatus>{{1, Peer(true, 30ms, true)},
                                      {2, Peer(true, 10ms, true, true)},
                                      {3, Peer(false, 0ms, true)},
                                      {4, Peer(true, 20ms)}},
       {}, "warn", 20,
       "共 4 个网关，3 个连通 (P2P直连 1, 中继 1, 局域网 1)，平均时延 20ms；有 1 个中继节点离线，请查看下方「中继通道可达性」检测结果"},
      {"none connected", std::map<int64_t, api::PeerStatus>{{1, Peer(false, 0ms)}}, {}, "warn", 0,
       "共 1 个网关，0 个连通 (P2P直连 0, 中继 0, 局域网 0)，平均时延 0ms"},
      {"relay gateway only", std::nullopt, api::RelayStatus{true, 33ms, std::nullopt, "relay.test:51820"}, "pass", 33,
       "已通过公网中继网关 (relay.test:51820) 接入网络，时延 33ms（当前未配置独立站点连接器）"},
      {"nothing", std::map<int64_t, api::PeerStatus>{}, api::RelayStatus{false, 0ms, std::nullopt, "r"}, "warn", 0,
       "已接入网络，但当前未分配或未连接任何对端服务网关"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    src.status.PeerStatuses = c.peers;
    src.status.Relay = c.relay;
    auto it = diag().checkPeers();
    EXPECT_EQ(it.Status, c.status);
    EXPECT_EQ(it.LatencyMs, c.latency);
    EXPECT_EQ(it.Message, c.message);
  }
  // The last case's data is still in place, so the skip comes from the stopped tunnel alone.
  src.running = false;
  EXPECT_EQ(diag().checkPeers().Status, "skip");
}

TEST_F(DiagnosticsTest, RelayUDPSendsPingAndJudgesPong) {
  const std::string pong = R"({"type":"pong"})";
  struct Case {
    const char* name;
    std::vector<DiagnosticsSource::RelayHost> relays;
    // Used when no hole-punch relay is given. In the last case site 1 is probed on port 21820
    // instead of its own 51820. The private address and the site that is not relayed are left out:
    // had either been probed, its silence would have turned the pass into a warning.
    std::map<int64_t, api::PeerStatus> sites;
    std::map<std::string, std::pair<std::string, Duration>> udp;
    const char* status;
    int64_t latency;
    std::string message;
  };
  const Case cases[] = {
      // clang-format off
      {"no target", {}, {}, {}, "skip", 0, "当前未配置或未使用公网中继节点"},
      {"one of two answers",
       {{"198.18.0.1", 0}, {"wss://relay2.test:443/x", 4000}},
       {},
       {{"198.18.0.1:21820", {pong, 12ms}}},
       "warn", 12, "部分中继可用 (198.18.0.1:21820, 12ms)，但以下中继无响应: relay2.test:4000"},
      {"best of two, duplicates once",
       {{"198.18.0.1", 21820}, {"198.18.0.1", 0}, {"[fd00::1]", 0}},
       {},
       {{"198.18.0.1:21820", {pong, 12ms}}, {"[fd00::1]:21820", {pong, 4ms}}},
       "pass", 4, "中继通道 [fd00::1]:21820 (UDP) 响应正常，时延 4ms"},
      {"not a pong counts as silent",
       {{"198.18.0.1", 0}},
       {},
       {{"198.18.0.1:21820", {R"({"type":"ping"})", 3ms}}},
       "fail", 1500,
       "中继端口 198.18.0.1:21820 (UDP) 探测无响应，请检查本地网络是否禁用了 UDP，或联系管理员确认中继服务器安全组/防火墙已放行 21820/UDP"},
      {"garbage counts as silent", {{"198.18.0.1", 0}}, {}, {{"198.18.0.1:21820", {"[1,2]", 3ms}}}, "fail", 1500,
       "中继端口 198.18.0.1:21820 (UDP) 探测无响应，请检查本地网络是否禁用了 UDP，或联系管理员确认中继服务器安全组/防火墙已放行 21820/UDP"},
      {"from relayed sites without hole-punch relays",
       {},
       {{1, Peer(true, 1ms, true, false, "198.18.0.9:51820")},
        {2, Peer(true, 1ms, true, false, "10.0.0.7:51820")},
        {3, Peer(true, 1ms, false, false, "198.18.0.10:51820")}},
       {{"198.18.0.9:21820", {pong, 8ms}}},
       "pass", 8, "中继通道 198.18.0.9:21820 (UDP) 响应正常，时延 8ms"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    src.relays = c.relays;
    src.status.PeerStatuses = c.sites;
    net.udp = c.udp;
    auto it = diag().checkRelayUDP(ctx);
    EXPECT_EQ(it.Key, "relay");
    EXPECT_EQ(it.Name, "中继通道可达性 (UDP 21820)");
    EXPECT_EQ(it.Status, c.status);
    EXPECT_EQ(it.LatencyMs, c.latency);
    EXPECT_EQ(it.Message, c.message);
  }
  // This is the payload of the last case's exchange. The size check pins 15 bytes, without a
  // terminator or a line break.
  EXPECT_EQ(std::string(net.lastPayload.begin(), net.lastPayload.end()), R"({"type":"ping"})");
  EXPECT_EQ(net.lastPayload.size(), 15u);
  src.running = false;
  EXPECT_EQ(diag().checkRelayUDP(ctx).Message, "专网未连接，跳过中继通道检测");
}

TEST_F(DiagnosticsTest, RelayUDPTargetPortIsASetting) {
  settings.RelayPort = 40001;
  src.relays = {{"127.0.0.1", 0}};
  // The fake knows this relay on port 40001 only, so a pass proves that the setting reached the
  // target.
  net.udp["127.0.0.1:40001"] = {R"({"type":"pong"})", 1ms};
  EXPECT_EQ(diag().checkRelayUDP(ctx).Status, "pass");
}

TEST_F(DiagnosticsTest, RelayWireGuardFromRelayStatus) {
  // A fresh source has no relay status at all, which is not the same as a relay that is down.
  EXPECT_EQ(diag().checkRelayWG().Message, "当前未配置安全接入中继网关");
  src.status.Relay = api::RelayStatus{true, 17ms, std::nullopt, "gw.test:51820"};
  auto it = diag().checkRelayWG();
  EXPECT_EQ(it.Status, "pass");
  EXPECT_EQ(it.LatencyMs, 17);
  EXPECT_EQ(it.Message, "网关 WireGuard 隧道 (gw.test:51820) 已连通，时延 17ms");
  // The round-trip time stays at 17 ms in the status, yet the failed item must report 0: a stale
  // latency is not shown for a broken tunnel.
  src.status.Relay->Connected = false;
  it = diag().checkRelayWG();
  EXPECT_EQ(it.Status, "fail");
  EXPECT_EQ(it.LatencyMs, 0);
  EXPECT_EQ(it.Message,
            "网关 WireGuard 隧道 (gw.test:51820) 未连通，请检查中继服务器安全组/防火墙/Docker 是否放行 51820/UDP");
  src.running = false;
  EXPECT_EQ(diag().checkRelayWG().Message, "专网未连接，跳过网关隧道检测");
}

// Without a DNS address there is nothing to query, and the check passes on the system's
// configuration. With one, the outcome depends on the answer to the query.
TEST_F(DiagnosticsTest, DNSNeedsARealAnswer) {
  EXPECT_EQ(diag().checkDNS().Message, "使用系统默认 DNS 解析配置");
  EXPECT_TRUE(net.calls.empty());

  src.dns = {"100.90.128.1", {}};
  auto it = diag().checkDNS();
  EXPECT_EQ(it.Status, "pass");
  EXPECT_EQ(it.Message, "DNS 代理正常 (100.90.128.1)，全局解析");
  // The address had no port, so 53 was added; 500 ms is the default DNSQuery time-out.
  EXPECT_EQ(net.calls.back(), "dns 100.90.128.1:53 500ms") << "the proxy answers this query itself";

  // An explicit port is kept. The message gives the number of match domains and the first one as
  // an example.
  src.dns = {"100.90.128.1:5353", {"*.corp.test", "lab.test"}};
  EXPECT_EQ(diag().checkDNS().Message, "DNS 代理正常 (100.90.128.1:5353)，已配置 2 个内网分流后缀 (如 *.corp.test)");
  EXPECT_EQ(net.calls.back(), "dns 100.90.128.1:5353 500ms");

  net.dns = Error::New("i/o timeout");
  it = diag().checkDNS();
  EXPECT_EQ(it.Status, "fail");
  EXPECT_EQ(it.Message, "本地 DNS 代理服务 (100.90.128.1:5353) 不可达: i/o timeout");
}

// The worst status wins wherever it stands in the list: one "fail" outweighs a "warn", and one
// "warn" outweighs any number of passes.
TEST_F(DiagnosticsTest, OverallStatusRules) {
  // Only the status matters to the rules, so the other fields get fillers.
  auto items = [](std::vector<const char*> st) {
    std::vector<DiagnosticItem> out;
    for (auto s : st) out.push_back({"k", "n", s, 0, ""});
    return out;
  };
  EXPECT_EQ(OverallOf(items({"pass", "skip", "skip"})),
            std::make_pair(std::string("pass"), std::string("所有网络链路检测通过，专网状态健康良好")));
  EXPECT_EQ(OverallOf(items({"skip", "warn", "pass"})),
            std::make_pair(std::string("warn"), std::string("网络基础连通正常，但存在潜在延迟或未就绪节点")));
  EXPECT_EQ(OverallOf(items({"warn", "fail", "skip"})),
            std::make_pair(std::string("fail"), std::string("网络诊断发现异常，部分核心服务不可达，请根据异常项排查")));
}

// A stopped tunnel does not shorten the report: all seven items appear in a fixed order, with the
// site and relay checks skipped. DNS passes because the fake source has no address to query. The
// interface's single "warn" sets the overall status.
TEST_F(DiagnosticsTest, RunWithoutTunnelKeepsOrderAndSkipsTheMesh) {
  src.running = false;
  net.dial["10.9.0.1:53"] = {Error(), 1ms};
  net.headVerified["https://ctl.test:8443"] = {Error(), 1ms};
  auto r = diag().Run(ctx);
  std::vector<std::string> keys, statuses;
  for (const auto& it : r.Items) {
    keys.push_back(it.Key);
    statuses.push_back(it.Status);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"gateway", "controller", "tunnel_interface", "peers", "relay", "relay_wg",
                                            "dns"}));
  EXPECT_EQ(statuses, (std::vector<std::string>{"pass", "pass", "warn", "skip", "skip", "skip", "pass"}));
  EXPECT_EQ(r.OverallStatus, "warn");
  // Refreshing site and relay states makes no sense while the tunnel is down, so no probe may be
  // started.
  EXPECT_EQ(src.probes, 0);

  auto j = ToJSON(r);
  EXPECT_EQ(j["items"].size(), 7u);
  EXPECT_EQ(j["items"][0]["latencyMs"], 1);
  EXPECT_TRUE(j["timestamp"].is_string());
  // Iterating an ordered_json gives the keys in insertion order, so this pins the order in the
  // output; a plain json object would sort them by name.
  std::vector<std::string> topKeys;
  for (auto it = j.begin(); it != j.end(); ++it) topKeys.push_back(it.key());
  EXPECT_EQ(topKeys, (std::vector<std::string>{"timestamp", "overallStatus", "summary", "items"}));
}

TEST_F(DiagnosticsTest, RunProbesBeforeReadingTheMesh) {
  // Lets the interface check pass without a scripted lookup.
  src.tunnel.HasDriver = true;
  // Taken before the run, so time spent ahead of the probe can only enlarge the difference
  // measured below; that is why the comparison is "at least".
  auto start = clock.Now();
  auto r = diag().Run(ctx);
  EXPECT_EQ(src.probes, 1);
  // Has to stop the test on failure, because the next check dereferences the optional.
  ASSERT_TRUE(src.probeDeadline.has_value());
  // The probe's deadline is 2.5 s after it began (the checks before it advanced the clock).
  EXPECT_GE(*src.probeDeadline - start, 2500ms);
  EXPECT_EQ(r.Items[2].Key, "tunnel_interface");
  EXPECT_EQ(r.Items[2].Status, "pass");
}

// Surrounding spaces, the scheme, the port and the brackets are removed. "fd00::1" must come back
// whole: its last group is not a port. A scheme with nothing behind it gives an empty host.
TEST(EndpointHostTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      // clang-format off
      {" 198.18.0.1 ", "198.18.0.1"},         {"198.18.0.1:51820", "198.18.0.1"},
      {"wss://relay.test:443", "relay.test"}, {"[fd00::1]:51820", "fd00::1"},
      {"[fd00::1]", "fd00::1"},               {"fd00::1", "fd00::1"},
      {"", ""},                               {"udp://", ""},
  };
  // clang-format on
  for (const auto& [in, want] : cases) EXPECT_EQ(EndpointHost(in), want) << in;
}

// The real operations against loopback sockets.
class LoopbackServer {
 public:
  // reply(query) gives the datagram to send back; empty: stay silent.
  explicit LoopbackServer(std::function<std::string(const std::string&)> reply) : reply_(std::move(reply)) {
    // The port is left at 0 so that the system picks a free one, which getsockname then reads
    // back. Tests therefore do not collide over a fixed port.
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // A receive gives up after 100 ms, so the thread gets to look at its stop request even when no
    // datagram arrives.
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::jthread([this](std::stop_token st) {
      char buf[1500];
      while (!st.stop_requested()) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        // Runs on the server's thread, so whatever the callback captures is shared with the test's
        // thread.
        std::string out = reply_(std::string(buf, static_cast<size_t>(n)));
        if (!out.empty()) ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~LoopbackServer() {
    // The thread must have ended before the socket is closed; otherwise it could go on receiving
    // on a descriptor number that has been given to something else.
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::function<std::string(const std::string&)> reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::jthread thread_;
};

// QueryDNS returns an Error, so false means success. One server answers properly, one stays silent
// and one answers under the wrong id; only the first may pass.
TEST(RealDiagnosticsNetTest, DNSPassesOnlyOnAnAnswerToItsQuery) {
  auto net = NewRealDiagnosticsNet();
  std::mutex mu;
  std::string asked;
  LoopbackServer answering([&](const std::string& q) {
    {
      std::lock_guard g(mu);
      asked = q;
    }
    // Echoing the query keeps its id and question; setting the response flag is enough to turn it
    // into an acceptable answer.
    std::string r = q;
    r[2] = static_cast<char>(r[2] | 0x80);        // the response flag
    r[3] = static_cast<char>((r[3] & 0xf0) | 3);  // no such name: any answer counts
    return r;
  });
  EXPECT_FALSE(net->QueryDNS(answering.target(), 2s));
  {
    // The question: the server's own reverse name, type PTR, class IN (what the proxy answers itself).
    std::lock_guard g(mu);
    // The label lengths are separate literals because a hex escape would swallow a following
    // digit. The explicit 28 is needed because the text contains zero bytes: 6 for three one-digit
    // labels, 4 for "127", 8 for "in-addr", 5 for "arpa", 1 for the root and 4 for type and class.
    const std::string question(
        "\x01"
        "1"
        "\x01"
        "0"
        "\x01"
        "0"
        "\x03"
        "127"
        "\x07"
        "in-addr"
        "\x04"
        "arpa"
        "\x00"
        "\x00\x0c\x00\x01",
        28);
    // Guards the substr below, which throws when the start lies beyond the end; the first 12 bytes
    // are the DNS header.
    ASSERT_GE(asked.size(), 12u);
    EXPECT_EQ(asked.substr(12), question);
  }

  LoopbackServer silent([](const std::string&) { return std::string(); });
  EXPECT_TRUE(net->QueryDNS(silent.target(), 200ms)) << "a live socket without a DNS server must not pass";

  LoopbackServer wrongId([](const std::string& q) {
    std::string r = q;
    // Flipping bits in the id's high byte guarantees a different id for every query. The response
    // flag is set as well, so the id alone makes the datagram unacceptable; it is skipped, and the
    // query runs into its time-out.
    r[0] = static_cast<char>(r[0] ^ 0x5a);
    r[2] = static_cast<char>(r[2] | 0x80);
    return r;
  });
  EXPECT_TRUE(net->QueryDNS(wrongId.target(), 200ms));
}

TEST(RealDiagnosticsNetTest, ExchangeUDPReturnsTheReply) {
  auto net = NewRealDiagnosticsNet();
  std::string seen;
  LoopbackServer relay([&](const std::string& q) {
    seen = q;
    return std::string(R"({"type":"pong"})");
  });
  const std::string ping = R"({"type":"ping"})";
  auto r = net->ExchangeUDP(async::Context::Background(), relay.target(),
                            std::span(reinterpret_cast<const uint8_t*>(ping.data()), ping.size()), 256, 2s);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(std::string(r->begin(), r->end()), R"({"type":"pong"})");
  EXPECT_EQ(seen, ping);

  // The context is cancelled before the call. The datagram is still sent, but the wait for a reply
  // ends at its first look at the context, not after the 5 s time-out.
  auto [cctx, cancel] = async::WithCancel(async::Context::Background());
  cancel();
  LoopbackServer silent([](const std::string&) { return std::string(); });
  EXPECT_FALSE(
      net->ExchangeUDP(cctx, silent.target(), std::span(reinterpret_cast<const uint8_t*>(ping.data()), 1), 256, 5s)
          .ok());
}

// The HTTP check: the status of a whole reply; a certificate that does not verify, a reply cut short
// and a cancelled run are errors in the check's words.
TEST(RealDiagnosticsNetTest, HeadReturnsTheStatusOfAWholeReply) {
  using testsupport::RawStreamServer;
  auto net = NewRealDiagnosticsNet();
  const auto bg = async::Context::Background();
  auto [cancelled, cancel] = async::WithCancel(bg);
  cancel();
  // Serves both TLS cases: the same certificate is refused with verification on and ignored with
  // it off.
  testsupport::RawHttpsServer tls(
      [](const std::string&, const testsupport::RawHttpsServer::Write& w) { w(testsupport::RawHead(204, 0)); });
  auto plain = RawStreamServer::Tcp([](RawStreamServer::Conn& c) { c.Write(testsupport::RawReply(301, "")); });
  // The status line arrives complete but the headers break off, so taking the status too early
  // would wrongly report 200.
  auto cut = RawStreamServer::Tcp([](RawStreamServer::Conn& c) { c.Write("HTTP/1.1 200 OK\r\nContent-Len"); });
  const std::string plainURL = "http://127.0.0.1:" + std::to_string(plain->Port()) + "/";
  const std::string cutURL = "http://127.0.0.1:" + std::to_string(cut->Port()) + "/";
  struct Case {
    const char* name;
    async::Context ctx;
    std::string url;
    bool verify;
    int status;         // when it passes
    std::string error;  // its start, when it fails
  } cases[] = {
      // clang-format off
      {"plain", bg, plainURL, true, 301, ""},
      {"TLS not verified", bg, tls.Url("/"), false, 204, ""},
      {"TLS unknown issuer", bg, tls.Url("/"), true, 0,
       "Head \"" + tls.Url("/") + "\": tls: failed to verify certificate: "},
      {"cut short", bg, cutURL, true, 0, "Head \"" + cutURL + "\": "},
      {"cancelled", cancelled, plainURL, true, 0, "Head \"" + plainURL + "\": context canceled"},
  };
  // clang-format on
  for (const auto& k : cases) {
    auto r = net->Head(k.ctx, k.url, k.verify, 5s, 10s);
    // An empty error text marks the cases that must succeed. For the others only the start is
    // compared, since the rest is the underlying error's own wording.
    if (k.error.empty()) {
      ASSERT_TRUE(r.ok()) << k.name << ": " << r.error().message();
      EXPECT_EQ(*r, k.status) << k.name;
    } else {
      ASSERT_FALSE(r.ok()) << k.name;
      EXPECT_EQ(r.error().message().substr(0, k.error.size()), k.error) << k.name << ": " << r.error().message();
    }
  }
  // The count also shows that the redirect was not followed: the 301 is returned as the result
  // after one request.
  EXPECT_EQ(plain->Requests().size(), 1u);  // the cancelled check sent nothing
  EXPECT_EQ(plain->Requests().front().substr(0, 15), "HEAD / HTTP/1.1");
}

TEST(RealDiagnosticsNetTest, LookupInterfaceReadsLoopback) {
  auto net = NewRealDiagnosticsNet();
  auto lo = net->LookupInterface("lo");
  ASSERT_TRUE(lo.ok()) << lo.error().message();
  EXPECT_GT(lo->MTU, 0);
  EXPECT_NE(std::find(lo->Addresses.begin(), lo->Addresses.end(), "127.0.0.1/8"), lo->Addresses.end());
  // The name is short enough to be valid, so the failure comes from the system not knowing it and
  // not from the length limit.
  EXPECT_FALSE(net->LookupInterface("tvr-none-0").ok());
}

}  // namespace
}  // namespace tavren::client
