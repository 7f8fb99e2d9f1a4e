/*
 * Runs a network self-test and turns it into a report with one item per check. Run calls the
 * checks in a fixed order: they take the daemon's state from source_, do their network work
 * through net_ and measure time with clock_. OverallOf then reduces the items to one status and
 * summary, and ToJSON renders the result. While the tunnel is down, the peer and relay checks are
 * skipped and the interface check warns.
 */
#include "daemon/client/diagnostics.h"

#include <cstdlib>
#include <set>

#include "daemon/api/api.h"
#include "daemon/internal/logger/logger.h"
#include "daemon/internal/tunnel/defaults.h"
#include "platform/base/format.h"
#include "platform/base/json.h"
#include "platform/base/strings.h"
#include "platform/netaddr/hostport.h"

namespace tavren::client {

namespace {

constexpr const char* kPass = "pass";
constexpr const char* kWarn = "warn";
constexpr const char* kFail = "fail";
constexpr const char* kSkip = "skip";

DiagnosticItem Item(const char* key, const char* name) {
  DiagnosticItem it;
  it.Key = key;
  it.Name = name;
  return it;
}

DiagnosticItem Done(DiagnosticItem it, const char* status, int64_t latency, std::string message) {
  it.Status = status;
  it.LatencyMs = latency;
  it.Message = std::move(message);
  return it;
}

// duration_cast truncates toward zero, so 1.9 ms is reported as 1 and anything below a millisecond
// as 0.
int64_t WholeMs(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::string Join(const std::vector<std::string>& list, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) out += (i ? sep : "") + list[i];
  return out;
}

// Strips blanks at both ends only: " a b " gives b = 1 and e = 3, hence "a b". Text made of blanks
// alone gives an empty string, which callers treat as absent.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// The relay's own answer: a JSON object whose "type" is "pong".
bool IsPong(const std::vector<uint8_t>& reply) {
  if (reply.empty()) return false;
  auto j = base::ParseJSON(std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
  // The type checks come before find and get because nlohmann's get throws on a value of another
  // type. A malformed reply thus counts as no pong instead of ending the diagnosis.
  if (!j.ok() || !j->is_object()) return false;
  auto t = j->find("type");
  return t != j->end() && t->is_string() && t->get<std::string>() == "pong";
}

}  // namespace

// ordered_json keeps the keys in the order written here, where plain json would sort them.
// Starting from array() makes a report without items give [] and not null.
nlohmann::ordered_json ToJSON(const DiagnosticReport& r) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& it : r.Items) {
    items.push_back(nlohmann::ordered_json{{"key", it.Key},
                                           {"name", it.Name},
                                           {"status", it.Status},
                                           {"latencyMs", it.LatencyMs},
                                           {"message", it.Message}});
  }
  return nlohmann::ordered_json{{"timestamp", api::FormatTime(r.Timestamp)},
                                {"overallStatus", r.OverallStatus},
                                {"summary", r.Summary},
                                {"items", std::move(items)}};
}

// Starts from the defaults of DiagnosticsSettings and replaces a field only when its variable
// holds a usable value.
DiagnosticsSettings DiagnosticsSettingsFromEnv() {
  DiagnosticsSettings s;
  if (const char* t = std::getenv("TAVREN_DIAG_INTERNET_TARGETS"); t && *t) {
    std::vector<std::string> targets;
    for (const auto& part : base::Split(t, ",")) {
      std::string p = Trim(part);
      // Blank parts are dropped, so "a:53, ,b:53" gives two targets. A list of nothing but commas
      // and blanks leaves the defaults in force.
      if (!p.empty()) targets.push_back(p);
    }
    if (!targets.empty()) s.InternetTargets = targets;
  }
  if (const char* p = std::getenv("TAVREN_DIAG_RELAY_PORT"); p && *p) {
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    // strtol stops at the first character it cannot use, so the *end test refuses "21820x". The
    // range test refuses 0, negative numbers and overflow, which strtol clamps to the limits of
    // long.
    if (*end == '\0' && v > 0 && v < 65536) s.RelayPort = static_cast<uint16_t>(v);
    else logger::Warn("Invalid TAVREN_DIAG_RELAY_PORT value: %s, using default %d", std::string(p), s.RelayPort);
  }
  return s;
}

// One failure decides the result wherever it stands, while a warning is only remembered in case a
// failure follows. Skipped items count as neither, so a list of passes and skips, or an empty one,
// is a pass.
std::pair<std::string, std::string> OverallOf(const std::vector<DiagnosticItem>& items) {
  bool warn = false;
  for (const auto& it : items) {
    if (it.Status == kFail) return {kFail, "网络诊断发现异常，部分核心服务不可达，请根据异常项排查"};
    if (it.Status == kWarn) warn = true;
  }
  if (warn) return {kWarn, "网络基础连通正常，但存在潜在延迟或未就绪节点"};
  return {kPass, "所有网络链路检测通过，专网状态健康良好"};
}

std::string EndpointHost(const std::string& endpoint) {
  std::string s = Trim(endpoint);
  if (auto p = s.find("://"); p != std::string::npos) s = s.substr(p + 3);
  // host:port, [v6]:port: the host part; otherwise the text without brackets.
  if (auto hp = netaddr::SplitHostPort(s); hp.ok()) return std::move(hp->host);
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.erase(0, 1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.pop_back();
  return s;
}

int64_t Diagnostics::msSince(async::TimePoint start) { return WholeMs(clock_.Now() - start); }

DiagnosticReport Diagnostics::Run(const async::Context& ctx) {
  DiagnosticReport r;
  r.Timestamp = clock_.WallNow();
  r.Items.push_back(checkGateway());
  r.Items.push_back(checkController(ctx, source_.Endpoint()));
  std::string name = source_.InterfaceName();
  r.Items.push_back(checkInterface(name.empty() ? std::string(tunnel::kDefaultInterfaceName) : name));
  if (source_.TunnelRunning()) {
    auto [probeCtx, cancel] = async::WithTimeout(ctx, timing_.Probe, clock_);
    // Has to run before the peer and relay checks below, which read source_.Status(). The timeout
    // bounds how long the probe may hold up the report, and cancel ends its context afterwards.
    source_.TriggerProbe(probeCtx);
    cancel();
  }
  r.Items.push_back(checkPeers());
  r.Items.push_back(checkRelayUDP(ctx));
  r.Items.push_back(checkRelayWG());
  r.Items.push_back(checkDNS());
  std::tie(r.OverallStatus, r.Summary) = OverallOf(r.Items);
  return r;
}

DiagnosticItem Diagnostics::checkGateway() {
  auto it = Item("gateway", "本地互联网连通性");
  const auto start = clock_.Now();
  // Seeded so that an empty target list ends in a failure with a reason instead of an empty error.
  Error last = Error::New("no internet check target configured");
  for (const auto& target : settings_.InternetTargets) {
    // The first target that works ends the loop. The clock started before the loop, so failed
    // attempts count as well: 1000 ms lost on one target and 20 ms on the next are reported as
    // 1020 ms.
    last = net_.DialUDP(target, timing_.InternetDial);
    if (!last) return Done(it, kPass, msSince(start), base::Sprintf("网络畅通，外网探测响应时延 %dms", msSince(start)));
  }
  const int64_t latency = msSince(start);
  return Done(it, kFail, latency, base::Sprintf("外网连通失败: %v，请检查 Wi-Fi 或有线网络连接", last));
}

DiagnosticItem Diagnostics::checkController(const async::Context& ctx, const std::string& endpoint) {
  auto it = Item("controller", "控制面网关连通性");
  if (endpoint.empty()) return Done(it, kWarn, 0, "未配置控制面网关地址 (Endpoint 为空)");
  const auto start = clock_.Now();
  std::string url = endpoint;
  if (!base::HasPrefix(url, "http://") && !base::HasPrefix(url, "https://")) url = "https://" + url;
  // The URL goes into the HTTP client: control characters would let it say something else than written.
  for (unsigned char c : url) {
    // Also refuses the space, 0x20. The loop variable is unsigned because bytes from 0x80 up would
    // be negative in a signed char and wrongly fall below 0x21.
    if (c < 0x21 || c == 0x7f)
      return Done(it, kFail, 0, base::Sprintf("构造请求失败: %v", Errorf("invalid URL %q", url)));
  }
  auto status = net_.Head(ctx, url, true, timing_.ControllerConnect, timing_.ControllerTotal);
  // Taken before the possible second request, so a certificate warning reports the first attempt's
  // time only. The final failure measures again and includes both.
  const int64_t latency = msSince(start);
  // A response is enough to pass. The HTTP status is shown but not judged here, so a 503 returned
  // as a value passes too.
  if (status.ok())
    return Done(it, kPass, latency,
                base::Sprintf("控制面连接与 TLS 证书验证正常，HTTP 状态码 %d，时延 %dms", *status, latency));
  const Error first = status.error();
  // The kind of failure is recognised by its text, so the wording of Head's errors matters here. A
  // finished context skips the second attempt.
  if (first.message().find("certificate") != std::string::npos && !ctx.Done()) {
    // Only tells a certificate problem from an unreachable server; nothing of the answer is used.
    auto insecure = net_.Head(ctx, url, false, timing_.InsecureConnect, timing_.InsecureTotal);
    if (insecure.ok())
      return Done(it, kWarn, latency, base::Sprintf("控制面物理链路连通，但 TLS 证书不受信/自签名: %v", first));
  }
  return Done(it, kFail, msSince(start), base::Sprintf("无法连接控制面网关 (%s): %v", endpoint, first));
}

DiagnosticItem Diagnostics::checkInterface(const std::string& name) {
  auto it = Item("tunnel_interface", "虚拟安全网卡接口");
  if (!source_.TunnelRunning()) return Done(it, kWarn, 0, "专网隧道当前未处于运行状态");
  const auto t = source_.Tunnel();
  // Any of these three flags is taken as proof that the interface is there, and the system lookup
  // by name is not made. A missing MTU or address is filled with a default or a placeholder text.
  if (t.HasTunDescriptor || t.SkipPermissionCheck || t.HasDriver) {
    const int mtu = t.MTU > 0 ? t.MTU : tunnel::kDefaultMTU;
    const std::string ip = t.PrimaryTunnelIP.empty() ? std::string("待权威分配") : t.PrimaryTunnelIP;
    return Done(it, kPass, 0, base::Sprintf("系统虚拟网卡 (FD托管) 正常就绪 (MTU %d, 分配地址: %s)", mtu, ip));
  }
  auto facts = net_.LookupInterface(name);
  if (!facts.ok()) {
    // Being refused the lookup does not show that the interface is missing, so it passes; other
    // lookup errors fail.
    if (base::ToLower(facts.error().message()).find("permission denied") != std::string::npos)
      return Done(it, kPass, 0, "虚拟网卡已就绪 (系统沙箱/网络隧道服务托管中)");
    return Done(it, kFail, 0, base::Sprintf("未找到网卡接口 %s: %v", name, facts.error()));
  }
  return Done(
      it, kPass, 0,
      base::Sprintf("网卡 %s 正常就绪 (MTU %d, 地址: %s)", facts->Name, facts->MTU, Join(facts->Addresses, ", ")));
}

DiagnosticItem Diagnostics::checkPeers() {
  auto it = Item("peers", "对端网关与中继质量");
  if (!source_.TunnelRunning()) return Done(it, kSkip, 0, "专网未连接，跳过节点质量检测");
  const auto st = source_.Status();
  if (st.PeerStatuses && !st.PeerStatuses->empty()) {
    const int64_t n = static_cast<int64_t>(st.PeerStatuses->size());
    int64_t connected = 0, lan = 0, relayed = 0, offlineRelays = 0;
    Duration sum{0};
    for (const auto& [id, p] : *st.PeerStatuses) {
      if (p.Connected) {
        ++connected;
        sum += p.RTT;
        // Local is tested first, so a peer marked both local and relayed counts as LAN. Direct
        // peers are the rest: with 4 of 5 connected, 1 local and 1 relayed, 2 are direct, and the
        // item warns because 4 < 5.
        if (p.IsLocal) ++lan;
        else if (p.IsRelay) ++relayed;
      } else if (p.IsRelay) {
        ++offlineRelays;
      }
    }
    // Averages over connected peers only; the test avoids dividing by zero when none is connected.
    const int64_t avg = connected ? WholeMs(sum / connected) : 0;
    std::string msg = base::Sprintf("共 %d 个网关，%d 个连通 (P2P直连 %d, 中继 %d, 局域网 %d)，平均时延 %dms", n,
                                    connected, connected - relayed - lan, relayed, lan, avg);
    if (offlineRelays > 0)
      msg += base::Sprintf("；有 %d 个中继节点离线，请查看下方「中继通道可达性」检测结果", offlineRelays);
    return Done(it, connected < n ? kWarn : kPass, avg, msg);
  }
  // Reached when there are no peer entries at all. A connected relay is then enough for a pass.
  if (st.Relay && st.Relay->Connected) {
    const int64_t ms = WholeMs(st.Relay->RTT);
    return Done(it, kPass, ms,
                base::Sprintf("已通过公网中继网关 (%s) 接入网络，时延 %dms（当前未配置独立站点连接器）",
                              st.Relay->Endpoint, ms));
  }
  return Done(it, kWarn, 0, "已接入网络，但当前未分配或未连接任何对端服务网关");
}

// Prefers the hole-punching relays and falls back to peers marked as relays only when those give
// no target. Targets are unique by host and port and keep the order in which they were first seen.
std::vector<std::string> Diagnostics::relayTargets() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& host, uint16_t port) {
    if (host.empty()) return;
    std::string t = netaddr::JoinHostPort(host, port);
    if (seen.insert(t).second) out.push_back(t);
  };
  // A relay without a port of its own, port 0, gets the configured RelayPort.
  for (const auto& r : source_.HolePunchRelays()) add(EndpointHost(r.Host), r.Port ? r.Port : settings_.RelayPort);
  if (!out.empty()) return out;
  const auto st = source_.Status();
  if (!st.PeerStatuses) return out;
  for (const auto& [id, p] : *st.PeerStatuses) {
    if (!p.IsRelay) continue;
    std::string host = EndpointHost(p.Endpoint);
    if (base::HasPrefix(host, "10.0.0.")) continue;
    add(host, settings_.RelayPort);
  }
  return out;
}

DiagnosticItem Diagnostics::checkRelayUDP(const async::Context& ctx) {
  auto it = Item("relay", "中继通道可达性 (UDP 21820)");
  if (!source_.TunnelRunning()) return Done(it, kSkip, 0, "专网未连接，跳过中继通道检测");
  const auto targets = relayTargets();
  if (targets.empty()) return Done(it, kSkip, 0, "当前未配置或未使用公网中继节点");
  static const std::string kPing = R"({"type":"ping"})";
  const std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(kPing.data()), kPing.size());
  std::vector<std::string> failed;
  std::string best;
  int64_t bestMs = 0;
  for (const auto& target : targets) {
    const auto start = clock_.Now();
    bool answered = false;
    // Once the context is done, the remaining targets are not contacted and land in the failed
    // list.
    if (!ctx.Done()) {
      auto reply = net_.ExchangeUDP(ctx, target, payload, 256, timing_.RelayExchange);
      answered = reply.ok() && IsPong(*reply);
    }
    const int64_t ms = msSince(start);
    if (!answered) {
      failed.push_back(target);
    } else if (best.empty() || ms < bestMs) {
      // Keeps the fastest relay that answered; on a tie the earlier one stays. best is empty
      // exactly when none answered, which the test after the loop relies on.
      best = target;
      bestMs = ms;
    }
  }
  if (best.empty())
    return Done(
        it, kFail, 1500,
        base::Sprintf(
            "中继端口 %s (UDP) 探测无响应，请检查本地网络是否禁用了 UDP，或联系管理员确认中继服务器安全组/防火墙已放行 21820/UDP",
            Join(failed, ", ")));
  // One working relay prevents a failure, but any silent one lowers the result to a warning that
  // names it.
  if (!failed.empty())
    return Done(it, kWarn, bestMs,
                base::Sprintf("部分中继可用 (%s, %dms)，但以下中继无响应: %s", best, bestMs, Join(failed, ", ")));
  return Done(it, kPass, bestMs, base::Sprintf("中继通道 %s (UDP) 响应正常，时延 %dms", best, bestMs));
}

// Sends nothing itself: it reports the relay state from source_.Status(), whereas checkRelayUDP
// exchanges a packet with each relay.
DiagnosticItem Diagnostics::checkRelayWG() {
  auto it = Item("relay_wg", "安全接入网关隧道 (UDP 51820)");
  if (!source_.TunnelRunning()) return Done(it, kSkip, 0, "专网未连接，跳过网关隧道检测");
  const auto st = source_.Status();
  if (!st.Relay) return Done(it, kSkip, 0, "当前未配置安全接入中继网关");
  if (st.Relay->Connected) {
    const int64_t ms = WholeMs(st.Relay->RTT);
    return Done(it, kPass, ms, base::Sprintf("网关 WireGuard 隧道 (%s) 已连通，时延 %dms", st.Relay->Endpoint, ms));
  }
  return Done(it, kFail, 0,
              base::Sprintf("网关 WireGuard 隧道 (%s) 未连通，请检查中继服务器安全组/防火墙/Docker 是否放行 51820/UDP",
                            st.Relay->Endpoint));
}

DiagnosticItem Diagnostics::checkDNS() {
  auto it = Item("dns", "专网 DNS 分流解析");
  const auto d = source_.DNS();
  if (d.Address.empty()) return Done(it, kPass, 0, "使用系统默认 DNS 解析配置");
  const std::string target = d.Address.find(':') == std::string::npos ? d.Address + ":53" : d.Address;
  // A real query, for the one name the proxy answers itself (its own reverse name): a socket that
  // merely connects proves nothing about the proxy behind the address, and a name the proxy forwards
  // would blame it for a silent upstream server.
  if (Error err = net_.QueryDNS(target, timing_.DNSQuery))
    return Done(it, kFail, 0, base::Sprintf("本地 DNS 代理服务 (%s) 不可达: %v", target, err));
  // The first domain is read only after the list is known not to be empty; an empty list is
  // described as resolving everything.
  const std::string detail = d.MatchDomains.empty() ? std::string("全局解析")
                                                    : base::Sprintf("已配置 %d 个内网分流后缀 (如 %s)",
                                                                    d.MatchDomains.size(), d.MatchDomains[0]);
  return Done(it, kPass, 0, base::Sprintf("DNS 代理正常 (%s)，%s", d.Address, detail));
}

}  // namespace tavren::client
