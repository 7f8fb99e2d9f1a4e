// The real system-DNS components of the orchestrator (the DNS override manager and the system DNS
// monitor), which the daemon's entry adds to its dependencies. Tests leave them out, so that nothing
// touches the machine's resolver configuration or queries its resolvers.
#pragma once

#include "daemon/client/deps.h"

namespace tavren::client {

// Fills `dnsOverride` and `newSystemDNSMonitor`. The environment variable
// "TAVREN_TEST_DNS_MONITOR_INTERVAL" (a duration such as "2s") shortens the monitor's polling
// interval for the end-to-end tests.
void UseSystemDNS(Deps& deps);

}  // namespace tavren::client
