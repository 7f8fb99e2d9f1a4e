// The defaults of a tunnel run, in one place: what a run takes when neither the command line, the
// settings file nor the local API's connect request gives a value. The command line and the settings
// file start from a smaller MTU than a connect request does; every other default is shared.
// Header-only constants.
#pragma once

#include <string_view>

namespace tavren::tunnel {

// The tunnel MTU of a connect request that gives none, and the one a report assumes for a run
// whose MTU is unset.
inline constexpr int kDefaultMTU = 1420;
// The MTU the command line and the settings file start from.
inline constexpr int kCommandLineMTU = 1280;
// The MTUs a connect request may ask for.
inline constexpr int kMinMTU = 576;
inline constexpr int kMaxMTU = 9000;

// The tunnel's DNS server.
inline constexpr std::string_view kDefaultDNS = "8.8.8.8";
// The proxy's upstream server list of one: the DNS server at port 53. A list holding just this
// entry counts as "not configured" (the system's servers are then watched and followed).
inline constexpr std::string_view kDefaultUpstreamDNS = "8.8.8.8:53";

inline constexpr std::string_view kDefaultInterfaceName = "tavren0";

}  // namespace tavren::tunnel
