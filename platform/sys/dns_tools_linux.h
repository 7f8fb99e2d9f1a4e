// The macOS DNS tools, carried out on Linux.
//
// The daemon drives the system DNS of macOS through "/usr/sbin/scutil" (a script on its standard
// input that edits the system configuration dynamic store, and "scutil --dns"), and flushes the
// resolver caches with "/usr/bin/dscacheutil -flushcache" and "killall -HUP mDNSResponder". This
// runner carries out what those lines mean here:
//
// - The dynamic store is a JSON file in the daemon's run folder (/var/run/tavren-client, emptied by
//   every restart as the macOS store kept in memory is), locked across processes (the daemon and its
//   watchdog both edit it), holding the keys written with "set" as dictionaries of texts, numbers and
//   arrays, as scutil keeps them. Two keys are answered
//   from the system instead: "State:/Network/Global/IPv4" (its PrimaryService is the resolver file)
//   and that service's DNS key (the system's name servers and search domains).
// - A stored resolver key of a service whose SupplementalMatchDomains holds the empty text (it
//   applies to every name) is an override of the system DNS: /etc/resolv.conf then names its
//   ServerAddresses (a file of the run folder mounted over it, see ResolvConf); when no such key is
//   left, the system's file comes back.
// - "scutil --dns" prints the system's resolvers and the stored ones in scutil's format.
// - The two cache-flush lines succeed without doing anything: glibc keeps no cache to flush.
//
// Script commands understood: open, close, quit, d.init, d.add KEY [* | # | ?] VALUE..., d.remove KEY,
// d.show, get KEY, set KEY, show KEY, remove KEY, list [PATTERN]. Answers follow scutil's texts
// ("  No such key"); a failure to keep the store or the resolver file ends the script with exit
// status 1 and the reason on standard error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/sys/command_runner.h"

namespace tavren::sys {

struct DNSToolPaths {
  std::string resolv_conf = "/etc/resolv.conf";
  std::string state_folder = "/var/run/tavren-client";  // the store and the override's resolver file
};

// `fallback` runs every line that is not one of these tools (null: such lines fail as not started).
std::shared_ptr<CommandRunner> NewMacOSDNSToolRunner(std::shared_ptr<CommandRunner> fallback, DNSToolPaths paths = {});

// True for the lines this layer carries out itself.
bool IsMacOSDNSTool(const std::vector<std::string>& argv);

}  // namespace tavren::sys
