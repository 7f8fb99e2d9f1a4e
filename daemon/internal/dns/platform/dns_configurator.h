// The system DNS as the override manager drives it: take it over with one server, say what was in
// effect before, give it back, and clean up what a crashed predecessor left.
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/netaddr/addr.h"

namespace tavren::dns::platform {

class DNSConfigurator {
 public:
  virtual ~DNSConfigurator() = default;
  virtual Error CleanupUncleanShutdown() = 0;
  virtual Result<std::vector<netaddr::Addr>> GetCurrentDNS() = 0;
  virtual std::string Name() const = 0;
  virtual Error RestoreDNS() = 0;
  // Returns the servers in effect before.
  virtual Result<std::vector<netaddr::Addr>> SetDNS(const std::vector<netaddr::Addr>& servers) = 0;
};

}  // namespace tavren::dns::platform
