// Relay latency probe: how fast each relay that the server offers answers an HTTP "/ping", so that
// the server can pick a relay for this device.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/async/clock.h"
#include "platform/base/json_fields.h"

namespace tavren::relayping {

// One relay to measure (an item of "relays" in "client/ping/relays").
struct RelayTarget {
  int64_t ID = 0;
  std::string Name;
  std::string Endpoint;  // host with optional port, with or without scheme and path
  double Weight = 0;
  bool WasPreviouslyConnected = false;
};

// The data of "client/ping/relays". An empty ChainID means the message carried none.
struct RelayPingData {
  std::vector<RelayTarget> Relays;
  std::string ChainID;
};

// One measured relay (an item of "pingResults").
struct RelayPingResult {
  int64_t RelayID = 0;
  int64_t LatencyMs = 0;  // mean of the successful requests, whole milliseconds; 0 when none succeeded
  double Weight = 0;
  std::string Error;  // last request error when no request succeeded; omitted from JSON when empty
  std::string Name;
  std::string Endpoint;
  bool WasPreviouslyConnected = false;

  std::string String() const;
  std::string PlusV() const;
  friend bool operator==(const RelayPingResult&, const RelayPingResult&) = default;
};

// Decoded by the field reader's rules (platform/base/json_fields.h).
void to_json(nlohmann::json& j, const RelayTarget& t);
void DecodeFields(base::JSONFields& f, RelayTarget& t);
void to_json(nlohmann::json& j, const RelayPingData& d);
void DecodeFields(base::JSONFields& f, RelayPingData& d);
void to_json(nlohmann::json& j, const RelayPingResult& r);

struct Timing {
  std::chrono::milliseconds RequestTimeout{5000};  // overall, name resolution included
  int Attempts = 3;
};

struct Options {
  Timing timing;
  // Ends the measurement early (the request in flight is aborted and counts as failed).
  std::stop_token stop;
  async::Clock* clock = nullptr;  // times each request; null: the real clock
};

// Never fails; problems end up in the results' Error.
std::vector<RelayPingResult> PingRelays(const std::vector<RelayTarget>& targets, const std::string& preferredEndpoint,
                                        bool excludePrevious, const Options& options = {});

// The URL requested for an endpoint ("http://" added when no scheme is given, "/ping" appended).
std::string PingURL(const std::string& endpoint);

}  // namespace tavren::relayping
