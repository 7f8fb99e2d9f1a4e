/*
 * Times HTTP requests to a list of relays and returns one result per measured relay, in the order
 * given. PingRelays works through the targets one after another: PingURL builds the address, Get
 * sends one request, and the times of the answered requests are averaged into an Outcome. The
 * outcomes become results, from which a previously connected relay may then be removed. Where
 * there is nothing to compare, a target is returned without a request. The JSON functions map the
 * message keys to the fields.
 */
#include "daemon/internal/relayping/relayping.h"

#include <memory>
#include <optional>

#include "daemon/internal/outbound/outbound.h"
#include "daemon/internal/logger/logger.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace tavren::relayping {

void to_json(nlohmann::json& j, const RelayTarget& t) {
  j = nlohmann::json{{"relayId", t.ID},
                     {"relayName", t.Name},
                     {"endpoint", t.Endpoint},
                     {"weight", t.Weight},
                     {"wasPreviouslyConnected", t.WasPreviouslyConnected}};
}

void DecodeFields(base::JSONFields& f, RelayTarget& t) {
  f.Read("relayId", t.ID)
      .Read("relayName", t.Name)
      .Read("endpoint", t.Endpoint)
      .Read("weight", t.Weight)
      .Read("wasPreviouslyConnected", t.WasPreviouslyConnected);
}

void to_json(nlohmann::json& j, const RelayPingData& d) {
  j = nlohmann::json{{"relays", d.Relays}, {"chainId", d.ChainID}};
}

void DecodeFields(base::JSONFields& f, RelayPingData& d) { f.Read("relays", d.Relays).Read("chainId", d.ChainID); }

void to_json(nlohmann::json& j, const RelayPingResult& r) {
  j = nlohmann::json{{"relayId", r.RelayID}, {"latencyMs", r.LatencyMs}, {"weight", r.Weight}};
  if (!r.Error.empty()) j["error"] = r.Error;
  j["relayName"] = r.Name;
  j["endpoint"] = r.Endpoint;
  j["wasPreviouslyConnected"] = r.WasPreviouslyConnected;
}

// Prints the same fields in the same order as PlusV, without their names. An empty Error still
// takes its place, which leaves two spaces in a row.
std::string RelayPingResult::String() const {
  return base::Sprintf("{%d %d %v %s %s %s %t}", RelayID, LatencyMs, Weight, Error, Name, Endpoint,
                       WasPreviouslyConnected);
}

std::string RelayPingResult::PlusV() const {
  return base::Sprintf("{RelayID:%d LatencyMs:%d Weight:%v Error:%s Name:%s Endpoint:%s WasPreviouslyConnected:%t}",
                       RelayID, LatencyMs, Weight, Error, Name, Endpoint, WasPreviouslyConnected);
}

std::string PingURL(const std::string& endpoint) {
  std::string url = endpoint;
  if (!base::HasPrefix(url, "http://") && !base::HasPrefix(url, "https://")) url = "http://" + url;
  if (!base::HasSuffix(url, "/ping")) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/ping";
  }
  return url;
}

namespace {

// One GET; nil when any HTTP answer arrived (whatever its status). The body is read and dropped; the
// environment's proxy variables apply, as they do to any HTTP client on the machine.
Error Get(const std::string& url, const Options& opts) {
  http::Request req;
  req.url = url;
  req.timeout = opts.timing.RequestTimeout;
  req.onBody = [](const http::Head&, std::string_view) { return true; };
  auto reply = outbound::Send(req, opts.stop);
  if (reply.ok()) return Error();
  const Error& err = reply.error();
  // The text gains the URL, but the kind is passed on, so a timeout can still be told from other
  // failures.
  return Error::New(base::Sprintf("Get %q: %s", url, err.message()), err.kind());
}

// Keeps the mean at full clock precision until the results are built. err is set only if no
// request succeeded.
struct Outcome {
  RelayTarget target;
  std::chrono::nanoseconds latency{0};
  Error err;
};

}  // namespace

std::vector<RelayPingResult> PingRelays(const std::vector<RelayTarget>& targets, const std::string& preferredEndpoint,
                                        bool excludePrevious, const Options& options) {
  std::vector<RelayPingResult> results;
  if (targets.empty()) return results;

  if (targets.size() == 1 || !preferredEndpoint.empty()) {
    // Starting from the first target makes it the answer when the preferred endpoint matches none.
    const RelayTarget* chosen = &targets.front();
    if (!preferredEndpoint.empty()) {
      for (const auto& t : targets) {
        if (t.Endpoint == preferredEndpoint) {
          chosen = &t;
          break;
        }
      }
    }
    logger::Debug("Only one relay node available, using it directly: %s", chosen->Endpoint);
    // Latency 0 with an empty error here means "not measured".
    results.push_back(RelayPingResult{chosen->ID, 0, chosen->Weight, "", chosen->Name, chosen->Endpoint,
                                      chosen->WasPreviouslyConnected});
    return results;
  }

  async::Clock& clock = options.clock ? *options.clock : async::RealClock();
  std::vector<Outcome> outcomes;
  outcomes.reserve(targets.size());
  for (const auto& target : targets) {
    const std::string url = PingURL(target.Endpoint);
    std::chrono::nanoseconds total{0};
    int successes = 0;
    Error last;
    for (int attempt = 1; attempt <= options.timing.Attempts; ++attempt) {
      // Checked before each attempt, so after a stop the remaining targets send nothing and get
      // this error. A target that already had a success keeps its mean, because last is then not
      // used.
      if (options.stop.stop_requested()) {
        last = Error::New(base::Sprintf("Get %q: context canceled", url), ErrorKind::kCanceled);
        break;
      }
      auto start = clock.Now();
      Error err = Get(url, options);
      auto took = clock.Now() - start;
      if (err) {
        logger::Warn("Failed to ping relay node %d (%s) attempt %d: %v", target.ID, url, attempt, err);
        last = err;
        continue;
      }
      ++successes;
      total += took;
    }
    Outcome o{target, {}, {}};
    if (successes > 0) {
      // Failed attempts count in neither number: 30 ms, 50 ms and a timeout give 80 / 2 = 40 ms.
      o.latency = total / successes;
    } else {
      o.err = last;
    }
    outcomes.push_back(std::move(o));
  }

  for (const auto& o : outcomes) {
    // The cast cuts off fractions: 5.5 ms becomes 5, and a mean below 1 ms becomes 0.
    results.push_back(RelayPingResult{
        o.target.ID, std::chrono::duration_cast<std::chrono::milliseconds>(o.latency).count(), o.target.Weight,
        o.err ? o.err.message() : std::string(), o.target.Name, o.target.Endpoint, o.target.WasPreviouslyConnected});
  }

  if (excludePrevious) {
    std::optional<size_t> flagged;
    // If several results carry the flag, the last one is the candidate for removal, and at most
    // that one is removed.
    for (size_t i = 0; i < results.size(); ++i)
      if (results[i].WasPreviouslyConnected) flagged = i;
    if (flagged) {
      int others = 0;
      // The flagged relay goes only if another has no error and at least 1 ms. A relay that
      // answered in under 1 ms shows 0 and does not count.
      for (size_t i = 0; i < results.size(); ++i)
        if (i != *flagged && results[i].Error.empty() && results[i].LatencyMs >= 1) ++others;
      if (others >= 1) {
        results.erase(results.begin() + static_cast<std::ptrdiff_t>(*flagged));
        logger::Info("Excluding previously connected relay node from ping results due to other available nodes");
      }
    }
  }
  return results;
}

}  // namespace tavren::relayping
