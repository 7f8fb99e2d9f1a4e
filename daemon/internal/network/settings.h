// The tunnel's network configuration records, under this package's names. They are defined with the
// contracts (daemon/internal/tunnel/network_settings.h) so that the contracts depend on no package.
#pragma once

#include "daemon/internal/tunnel/network_settings.h"

namespace tavren::network {

using tunnel::IPv4Route;
using tunnel::NetworkSettings;
using tunnel::RouteToJSON;
using tunnel::SettingsToJSON;
using tunnel::ToJSON;

}  // namespace tavren::network
