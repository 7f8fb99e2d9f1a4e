/*
 * Runs the relay ping schedule on the calling task. RunRelayLoop keeps the tick grid, sleeps on
 * the injected clock and hands each due tick to RelayCheck, which retries the ping and sends at
 * most one status to the reporter. The two share no state but the context, whose end stops the
 * retries as well as the loop.
 */
#include "daemon/internal/peers/monitor/relay_watch.h"

#include "daemon/internal/logger/logger.h"

namespace tavren::peers::monitor {

void RelayCheck(const async::Context& ctx, const RelayPinger& ping, tunnel::PeerStatusReporter* reporter,
                const std::string& server, const std::string& tunnelIP, const RelayWatchTiming& timing) {
  for (int attempt = 1; attempt <= timing.attempts; ++attempt) {
    auto rtt = ping(ctx, server, tunnelIP, timing.pingTimeout);
    if (rtt.ok()) {
      // A watch that ended meanwhile (another gateway, none) must not report over its successor.
      if (reporter && !ctx.Done()) reporter->SetRelayStatus(true, *rtt, server);
      return;
    }
    logger::Debug("Relay ping attempt %d/%d to %s failed: %v", attempt, timing.attempts, server, rtt.error());
    if (ctx.Done()) return;
  }
  if (reporter && !ctx.Done()) reporter->SetRelayStatus(false, tunnel::Duration(0), server);
}

void RunRelayLoop(const async::Context& ctx, async::Clock& clock, const RelayPinger& ping,
                  tunnel::PeerStatusReporter* reporter, const std::string& server, const std::string& tunnelIP,
                  const RelayWatchTiming& timing) {
  // Anchored before the first check, so check time does not shift the grid. With a 3 s interval, a
  // first check ending at 3.5 s skips the sleep, next moves to 6 s and the second check starts at
  // once.
  async::TimePoint next = clock.Now() + timing.interval;
  RelayCheck(ctx, ping, reporter, server, tunnelIP, timing);
  while (!ctx.Done()) {
    const async::TimePoint now = clock.Now();
    if (now < next && !clock.Sleep(ctx, next - now)) break;
    if (ctx.Done()) break;
    // Ticks missed during a long check collapse into this one.
    const async::TimePoint tick = clock.Now();
    while (next <= tick) next += timing.interval;
    RelayCheck(ctx, ping, reporter, server, tunnelIP, timing);
  }
}

}  // namespace tavren::peers::monitor
