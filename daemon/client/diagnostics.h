// The diagnostics report: seven checks run one after the other (internet, control server, tunnel
// interface, sites, relays over UDP, the relay gateway's tunnel, DNS proxy), each turned into one item
// with a status and a Simplified Chinese message, then an overall status and summary.
//
// The checks read the orchestrator's state through DiagnosticsSource and touch the network only through
// DiagnosticsNet, so tests run every outcome with fakes and a fake clock. Nothing here fails as a whole:
// every problem becomes an item. Two diagnoses may run at once; they share only what they read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/api/api.h"
#include "daemon/client/tunnel_config.h"
#include "platform/async/clock.h"
#include "platform/async/context.h"
#include "platform/base/error.h"

namespace tavren::client {

struct DiagnosticItem {
  std::string Key;
  std::string Name;
  std::string Status;  // "pass", "warn", "fail" or "skip"
  int64_t LatencyMs = 0;
  std::string Message;
};

struct DiagnosticReport {
  std::chrono::system_clock::time_point Timestamp;
  std::string OverallStatus;
  std::string Summary;
  std::vector<DiagnosticItem> Items;
};

nlohmann::ordered_json ToJSON(const DiagnosticReport& r);

// Where the checks look. The public targets are settings so that a test bed points them at its own
// hosts; the defaults are the deployment's.
struct DiagnosticsSettings {
  // Tried in order; a UDP socket is only connected to them, nothing is sent.
  std::vector<std::string> InternetTargets = {"223.5.5.5:53", "1.1.1.1:53"};
  // The relays' hole-punch port when the server names none, and the port of site-derived targets.
  uint16_t RelayPort = 21820;
};

// The settings with "TAVREN_DIAG_INTERNET_TARGETS" (comma-separated host:port list) and
// "TAVREN_DIAG_RELAY_PORT" applied over the defaults; invalid values are ignored with a warning.
DiagnosticsSettings DiagnosticsSettingsFromEnv();

struct InterfaceFacts {
  std::string Name;
  int MTU = 0;
  std::vector<std::string> Addresses;
};

// The network operations of the checks. Implementations honour the time-outs and the context.
class DiagnosticsNet {
 public:
  virtual ~DiagnosticsNet() = default;
  // Connects a UDP socket to host:port and closes it; nothing is sent.
  virtual Error DialUDP(const std::string& target, Duration timeout) = 0;
  // A HEAD request without credentials; the HTTP status of any answer. `verify` false turns
  // certificate checks off. Certificate failures carry "certificate" in their text.
  virtual Result<int> Head(const async::Context& ctx, const std::string& url, bool verify, Duration connectTimeout,
                           Duration totalTimeout) = 0;
  virtual Result<InterfaceFacts> LookupInterface(const std::string& name) = 0;
  // Sends one datagram to host:port and returns the first datagram back (at most maxReply bytes).
  virtual Result<std::vector<uint8_t>> ExchangeUDP(const async::Context& ctx, const std::string& target,
                                                   std::span<const uint8_t> payload, size_t maxReply,
                                                   Duration timeout) = 0;
  // Sends one DNS query to host:port for the reverse name of the target's own address (PTR; the root
  // when the host is no IPv4 address) and succeeds only on a DNS answer to it (any response code).
  virtual Error QueryDNS(const std::string& target, Duration timeout) = 0;
};

// The sockets, the HTTP client and getifaddrs.
std::shared_ptr<DiagnosticsNet> NewRealDiagnosticsNet();

// What the checks read of the orchestrator; each call takes its own consistent copy.
class DiagnosticsSource {
 public:
  struct TunnelFacts {
    int MTU = 0;
    bool HasTunDescriptor = false;
    bool SkipPermissionCheck = false;
    bool HasDriver = false;
    std::string PrimaryTunnelIP;  // empty while none is recorded
  };
  struct DNSFacts {
    std::string Address;  // the proxy's address, else the configured DNS
    std::vector<std::string> MatchDomains;
  };
  struct RelayHost {
    std::string Host;
    uint16_t Port = 0;  // 0: the settings' relay port
  };

  virtual ~DiagnosticsSource() = default;
  virtual bool TunnelRunning() = 0;
  virtual std::string Endpoint() = 0;
  virtual std::string InterfaceName() = 0;
  virtual TunnelFacts Tunnel() = 0;
  // Refreshes site and relay states; returns when done or when ctx ends. No-op without a monitor.
  virtual void TriggerProbe(const async::Context& ctx) = 0;
  virtual api::StatusResponse Status() = 0;
  virtual std::vector<RelayHost> HolePunchRelays() = 0;
  virtual DNSFacts DNS() = 0;
};

// Time-outs of the checks.
struct DiagnosticsTiming {
  Duration InternetDial = std::chrono::milliseconds(1500);
  Duration ControllerConnect = std::chrono::milliseconds(2500);
  Duration ControllerTotal = std::chrono::seconds(3);
  Duration InsecureConnect = std::chrono::seconds(2);
  Duration InsecureTotal = std::chrono::milliseconds(2500);
  Duration Probe = std::chrono::milliseconds(2500);
  Duration RelayExchange = std::chrono::milliseconds(1200);
  // The query asks for the proxy's own reverse name, which the proxy answers itself: no upstream
  // server is waited for.
  Duration DNSQuery = std::chrono::milliseconds(500);
};

class Diagnostics {
 public:
  Diagnostics(DiagnosticsSource& source, DiagnosticsNet& net, async::Clock& clock, DiagnosticsSettings settings = {},
              DiagnosticsTiming timing = {})
      : source_(source), net_(net), clock_(clock), settings_(std::move(settings)), timing_(timing) {}

  DiagnosticReport Run(const async::Context& ctx);

  DiagnosticItem checkGateway();
  DiagnosticItem checkController(const async::Context& ctx, const std::string& endpoint);
  DiagnosticItem checkInterface(const std::string& name);
  DiagnosticItem checkPeers();
  DiagnosticItem checkRelayUDP(const async::Context& ctx);
  DiagnosticItem checkRelayWG();
  DiagnosticItem checkDNS();

 private:
  int64_t msSince(async::TimePoint start);
  std::vector<std::string> relayTargets();

  DiagnosticsSource& source_;
  DiagnosticsNet& net_;
  async::Clock& clock_;
  DiagnosticsSettings settings_;
  DiagnosticsTiming timing_;
};

// Overall status and summary of a list of items ("skip" counts like "pass").
std::pair<std::string, std::string> OverallOf(const std::vector<DiagnosticItem>& items);

// The host of an endpoint text ("wss://h:1/x" style or bare "h:1", "[v6]", "h"); empty when none.
std::string EndpointHost(const std::string& endpoint);

}  // namespace tavren::client
