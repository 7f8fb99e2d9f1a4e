// The macOS interface and route tools, carried out on Linux.
//
// The daemon composes macOS command lines ("/sbin/ifconfig utun5 inet A A netmask M up",
// "route -q -n add -inet P -interface utun5 -ifa S"). This runner carries out what they mean through
// rtnetlink, in the network namespace of the calling thread, and answers the way the macOS tools do:
// the same exit status and the same failure texts ("ifconfig: ioctl (SIOCAIFADDR): File exists",
// "route: writing to routing socket: not in table"). Every other command line goes to a fallback runner.
//
// The forms carried out:
//   ifconfig IF [inet ADDR[/LEN] [DEST] [netmask MASK] [alias | -alias]] [mtu N] [up | down]
//   route [-q] [-n] add    [-net | -host] -inet PREFIX -interface IF [-ifa SRC]
//   route [-q] [-n] delete [-net | -host] -inet PREFIX [-interface IF] [-ifa SRC]
// Addresses are put on the interface the way a point-to-point utun has them on macOS: no route to
// the address's subnet comes with them; routes are added explicitly. An address form without
// "alias" adds the address too, next to those already there (the daemon configures its relay
// address in that form after the primary one); an address already on the interface fails with
// "File exists", as SIOCAIFADDR does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/sys/command_runner.h"

namespace tavren::sys {

// `fallback` runs every line that is not an ifconfig or route line; null makes such lines fail as
// not started.
std::shared_ptr<CommandRunner> NewMacOSToolRunner(std::shared_ptr<CommandRunner> fallback);

// True for the lines this layer carries out itself (by program: ifconfig and route).
bool IsMacOSNetworkTool(const std::vector<std::string>& argv);

}  // namespace tavren::sys
