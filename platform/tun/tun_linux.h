// TUN devices on Linux through /dev/net/tun (IFF_TUN | IFF_NO_PI): raw IP packets, one per read.
#pragma once

#include <memory>
#include <string>

#include "platform/tun/device.h"

namespace tavren::tun {

// Creates (or attaches to) the TUN interface `name` ("utun3") and sets its MTU. The interface stays
// down until someone brings it up; the device reports kUp once, at creation.
Result<std::shared_ptr<Device>> CreateTUN(const std::string& name, int mtu);
// Wraps an open TUN descriptor (the device owns it from here on). `name` is reported when the
// descriptor cannot tell its own. A positive mtu is applied.
Result<std::shared_ptr<Device>> CreateTUNFromFile(int fd, const std::string& name, int mtu);

}  // namespace tavren::tun
