// Addresses and prefixes as the route manager reads them: the program's one address/prefix type
// (platform/netaddr: strict text, no blanks, no zones, no leading zeros), plus the interface-name
// rule of the command lines this package composes.
#pragma once

#include <string_view>

#include "platform/netaddr/addr.h"
#include "platform/netaddr/prefix.h"

namespace tavren::network {

using IPAddr = netaddr::Addr;
using IPPrefix = netaddr::Prefix;
using netaddr::IPv4MaskBits;

// Interface names that may reach a command line: a letter, then letters and digits, at most 15
// characters (utun5, en0, bridge100).
bool ValidInterfaceName(std::string_view name);

}  // namespace tavren::network
