// The system DNS as the override manager drives it: take it over with one server, say what was in
// effect before, give it back, and clean up what a crashed predecessor left.
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/netstack/ip.h"

namespace tavren::dns::platform {

class DNSConfigurator {
 public:
  virtual ~DNSConfigurator() = default;
  virtual Error CleanupUncleanShutdown() = 0;
  virtual Result<std::vector<netstack::IPAddr>> GetCurrentDNS() = 0;
  virtual std::string Name() const = 0;
  virtual Error RestoreDNS() = 0;
  // Returns the servers in effect before.
  virtual Result<std::vector<netstack::IPAddr>> SetDNS(const std::vector<netstack::IPAddr>& servers) = 0;
};

}  // namespace tavren::dns::platform
