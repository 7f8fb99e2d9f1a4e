/*
 * Keeps a record of the wanted network settings and drives ifconfig and route through the injected
 * runner to put them on the system. Calls that touch the system check their text first, then
 * change the record, then run the command, so a failed command leaves the record changed. One
 * shared mutex guards the record, the switches and the table of installed routes, and it is
 * released before a command runs or a line is logged. That table maps a prefix to the interface
 * its route was added on, and route removal acts only on what it lists.
 */
#include "daemon/internal/network/manager.h"

#include <net/if.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "daemon/internal/logger/logger.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace tavren::network {

namespace {

constexpr const char* kIfconfig = "/sbin/ifconfig";
constexpr const char* kRoute = "route";

// ifconfig's way of saying the address is already on the interface.
bool AddressExists(const Error& err, const std::string& output) {
  // Both texts must appear, so "File exists" from some other operation is not taken for a
  // duplicate address. A run without an error never matches.
  return err && base::Contains(output, "File exists") && base::Contains(output, "SIOCAIFADDR");
}

// An empty name passes because callers use it to mean "no interface". Any other name must be valid
// before it becomes a command argument.
Error CheckInterfaceName(const std::string& name) {
  if (name.empty() || ValidInterfaceName(name)) return {};
  return KindErrorf(ErrorKind::kInvalid, "invalid interface name %q", name);
}

// Empty means the route gets no source. Anything else must parse as an address, which keeps
// option-like text out of the route arguments.
Error CheckSourceAddress(const std::string& source) {
  if (source.empty()) return {};
  auto ip = IPAddr::Parse(source);
  if (!ip.ok()) return KindErrorf(ErrorKind::kInvalid, "invalid source address %q: %v", source, ip.error());
  return {};
}

// Several failures in one batch come back as one error naming each.
Error JoinErrors(const std::vector<Error>& errs) {
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs.front();
  std::vector<std::string> texts;
  for (const auto& e : errs) texts.push_back(e.message());
  // Only the first failure stays attached as the wrapped cause; the others survive as text in the
  // joined message.
  return Error::Wrapped(base::Join(texts, "; "), errs.front());
}

}  // namespace

Result<std::string> NormalizeTunnelIP(const std::string& address) {
  std::string text = base::TrimSpace(address);
  if (text.empty()) return Errorf("tunnel IP is empty");
  if (text.find('/') == std::string::npos) {
    auto ip = IPAddr::Parse(text);
    if (!ip.ok()) {
      return Errorf("invalid tunnel IP %q: missing prefix length or malformed address: %w", text, ip.error());
    }
    return text + (ip->Is4() ? "/32" : "/128");
  }
  auto prefix = IPPrefix::Parse(text);
  if (!prefix.ok()) return Errorf("invalid tunnel CIDR %q: %w", text, prefix.error());
  return text;
}

// Returns the lowest free number: with utun0 and utun2 present the answer is utun1. Names that are
// not "utun" plus digits are ignored.
Result<std::string> FindUnusedUTUNAmong(const std::vector<std::string>& interfaceNames) {
  std::set<long long> taken;
  for (const auto& name : interfaceNames) {
    // The length test drops a bare "utun", whose empty digit part would otherwise pass the all_of
    // check below.
    if (name.size() <= 4 || name.compare(0, 4, "utun") != 0) continue;
    std::string digits = name.substr(4);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    long long n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A number too large for long long cannot collide with the range 0 to 255 searched below, so
    // skipping it is harmless.
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;  // out of range
    taken.insert(n);
  }
  for (int n = 0; n <= 255; n++) {
    if (!taken.count(n)) return Sprintf("utun%d", n);
  }
  return Errorf("no unused utun interface found");
}

// The answer is a snapshot. Nothing reserves the name, so it holds only until some device is
// created with it.
Result<std::string> FindUnusedUTUN() {
  struct if_nameindex* list = if_nameindex();
  if (list == nullptr) return Errorf("failed to list interfaces: %v", std::string(std::strerror(errno)));
  std::vector<std::string> names;
  // The list ends with an entry whose index is 0 and whose name is null, not at a known count.
  for (auto* p = list; p->if_index != 0 || p->if_name != nullptr; ++p) {
    if (p->if_name) names.emplace_back(p->if_name);
  }
  // The names were copied into strings above, so the system's list can be released before the
  // search.
  if_freenameindex(list);
  return FindUnusedUTUNAmong(names);
}

Manager::Manager(std::shared_ptr<sys::CommandRunner> runner) : runner_(std::move(runner)) {}

// ---- switches ----

void Manager::SetPreferLocalRoutes(bool prefer) {
  std::unique_lock lk(mu_);
  preferLocalRoutes_ = prefer;
}

bool Manager::PreferLocalRoutes() {
  std::shared_lock lk(mu_);
  return preferLocalRoutes_;
}

// While this is on, the address and route steps return success without running a command, and the
// record is still updated. Switching it does not touch what is already on the system.
void Manager::SetNativeConfigDisabled(bool disabled) {
  std::unique_lock lk(mu_);
  nativeConfigDisabled_ = disabled;
}

bool Manager::NativeConfigDisabled() {
  std::shared_lock lk(mu_);
  return nativeConfigDisabled_;
}

// ---- record operations (the lock covers the change only; the log line follows it) ----

void Manager::SetMTU(int mtu) {
  {
    std::unique_lock lk(mu_);
    settings_.MTU = mtu;
  }
  logger::Info("Set MTU: %d", mtu);
}

void Manager::SetDNSServers(const std::vector<std::string>& servers) {
  {
    std::unique_lock lk(mu_);
    settings_.DNSServers = servers;
  }
  logger::Info("Set DNS servers: %v", servers);
}

void Manager::SetIPv4Settings(std::vector<std::string> addresses, std::vector<std::string> masks) {
  // The text is built before the vectors are moved from below; afterwards their contents could no
  // longer be logged.
  std::string line = Sprintf("Set IPv4 addresses: %v, subnet masks: %v", addresses, masks);
  {
    std::unique_lock lk(mu_);
    settings_.IPv4Addresses = std::move(addresses);
    settings_.IPv4SubnetMasks = std::move(masks);
  }
  logger::Info("%s", line);
}

// Addresses and masks are parallel lists matched by index, so both grow under the same lock. A
// duplicate address counts as success and keeps the mask recorded first, even if the new mask
// differs.
Error Manager::AddIPv4Address(const std::string& address, const std::string& mask) {
  bool exists = false;
  {
    std::unique_lock lk(mu_);
    auto& addrs = settings_.IPv4Addresses;
    // The first entry is the primary address, so a secondary one is refused until SetIPv4Settings
    // has supplied it.
    if (addrs.empty()) {
      return Errorf("cannot add secondary IPv4 address %s: no primary address configured yet", address);
    }
    exists = std::find(addrs.begin(), addrs.end(), address) != addrs.end();
    if (!exists) {
      addrs.push_back(address);
      settings_.IPv4SubnetMasks.push_back(mask);
    }
  }
  if (exists) {
    logger::Info("IPv4 address already exists: %s", address);
  } else {
    logger::Info("Added IPv4 address: %s/%s", address, mask);
  }
  return {};
}

void Manager::RemoveIPv4Address(const std::string& address) {
  bool found = false;
  {
    std::unique_lock lk(mu_);
    auto& addrs = settings_.IPv4Addresses;
    auto it = std::find(addrs.begin(), addrs.end(), address);
    if (it != addrs.end()) {
      found = true;
      // The index is taken before the erase invalidates the iterator, and it then finds the mask
      // that belongs to the address.
      auto i = it - addrs.begin();
      addrs.erase(it);
      auto& masks = settings_.IPv4SubnetMasks;
      // SetIPv4Settings does not require lists of equal length, so an address may have no mask at
      // its index.
      if (i < static_cast<std::ptrdiff_t>(masks.size())) masks.erase(masks.begin() + i);
    }
  }
  if (found) {
    logger::Info("Removed IPv4 address: %s", address);
  } else {
    logger::Info("IPv4 address not found for removal: %s", address);
  }
}

void Manager::AddIPv4IncludedRoute(const IPv4Route& route) {
  bool exists = false;
  {
    std::unique_lock lk(mu_);
    auto& routes = settings_.IPv4IncludedRoutes;
    exists = std::find(routes.begin(), routes.end(), route) != routes.end();
    if (!exists) routes.push_back(route);
  }
  if (exists) {
    logger::Info("IPv4 included route already exists: %+v", route);
  } else {
    logger::Info("Added IPv4 included route: %+v", route);
  }
}

// The route passed in must compare equal to the recorded one, so removal has to build it from the
// same values as the add. A missing route is only logged.
void Manager::RemoveIPv4IncludedRoute(const IPv4Route& route) {
  bool found = false;
  {
    std::unique_lock lk(mu_);
    auto& routes = settings_.IPv4IncludedRoutes;
    auto it = std::find(routes.begin(), routes.end(), route);
    if (it != routes.end()) {
      found = true;
      routes.erase(it);
    }
  }
  if (found) {
    logger::Info("Removed IPv4 included route: %+v", route);
  } else {
    logger::Info("IPv4 included route not found for removal: %+v", route);
  }
}

void Manager::SetIPv4ExcludedRoutes(const std::vector<IPv4Route>& routes) {
  {
    std::unique_lock lk(mu_);
    settings_.IPv4ExcludedRoutes = routes;
  }
  logger::Info("Set IPv4 excluded routes: %d routes", routes.size());
}

// Clears the record only. Addresses and routes stay on the system, and installedRoutes_ is kept,
// so RemoveRoutes can still delete those routes afterwards.
void Manager::ClearNetworkSettings() {
  {
    std::unique_lock lk(mu_);
    settings_ = NetworkSettings{};
  }
  logger::Info("Cleared all network settings");
}

// Returns a copy made under the lock, so the caller holds a consistent state that later changes do
// not affect.
NetworkSettings Manager::GetSettings() {
  std::shared_lock lk(mu_);
  return settings_;
}

// ---- commands ----

Manager::CommandResult Manager::run(const std::vector<std::string>& argv, bool logIt) {
  if (logIt) logger::Info("Running command: %v", base::Join(argv, " "));
  sys::CommandOutput out = runner_->Run(argv);
  Error err = out.err;
  // An error from the runner itself takes precedence. Otherwise a non-zero exit becomes an error
  // such as "exit status 1", so callers test one value and still get the output.
  if (!err && out.exit_code != 0) err = Errorf("exit status %d", out.exit_code);
  return {err, out.combined};
}

Result<std::string> Manager::NormalizeTunnelIP(const std::string& address) {
  return network::NormalizeTunnelIP(address);
}

// Bad address text or a bad interface name returns before anything is recorded. The recorded
// address list is replaced, not extended, so secondary addresses have to be added after this call.
Error Manager::ConfigureInterface(const std::string& interfaceName, const std::string& tunnelIP, int mtu) {
  logger::Info("The tunnel IP is: %s", tunnelIP);
  auto normalized = network::NormalizeTunnelIP(tunnelIP);
  if (!normalized.ok()) return normalized.error();
  auto prefix = IPPrefix::Parse(*normalized);
  if (!prefix.ok()) return Errorf("invalid IP address: %v", prefix.error());
  if (Error err = CheckInterfaceName(interfaceName)) return err;
  std::string host = prefix->Address().String();
  logger::Debug("The destination address is: %s", host);

  // Recorded whatever the interface step makes of it: the record reports what was asked for.
  SetIPv4Settings({host}, {prefix->MaskText()});
  // The MTU is only recorded; configureAddress does not receive it and runs no command for it.
  SetMTU(mtu);

  if (interfaceName.empty()) return {};
  return configureAddress(interfaceName, *prefix);
}

// Tries the primary ifconfig form first, falls back to the alias form if that fails, and then
// brings the interface up. An address that is already present counts as success in either form.
Error Manager::configureAddress(const std::string& interfaceName, const IPPrefix& prefix) {
  // This comes before the IPv4 check, so an IPv6 address is accepted when commands are disabled.
  if (NativeConfigDisabled()) return {};
  std::string host = prefix.Address().String();
  if (!prefix.Address().Is4()) {
    return Errorf("darwin utun interface configuration currently only supports IPv4, got %s", host);
  }
  std::string mask = prefix.MaskText();
  logger::Info("Configuring darwin interface: %s", interfaceName);
  // The host appears twice because a utun is a point-to-point device: the first is the local
  // address, the second the destination.
  auto first = run({kIfconfig, interfaceName, "inet", host, host, "netmask", mask, "up"}, true);
  if (AddressExists(first.err, first.output)) {
    logger::Info("IPv4 address %s already exists on %s, proceeding", host, interfaceName);
  } else if (first.err) {
    int bits = IPv4MaskBits(mask);
    if (bits < 0) return Errorf("invalid IPv4 netmask size for %s", prefix.String());
    auto alias = run({kIfconfig, interfaceName, "inet", host + "/" + std::to_string(bits), host, "alias"}, false);
    if (AddressExists(alias.err, alias.output)) {
      logger::Info("IPv4 address already exists on %s via alias, proceeding", interfaceName);
    } else if (alias.err) {
      // Both attempts are reported, since the first output may hold the real cause and the second
      // only a follow-on failure.
      return Errorf("ifconfig command failed: %v, output: %s; alias failed: %v, output: %s", first.err, first.output,
                    alias.err, alias.output);
    }
  }
  // Run in every case that gets this far: the alias form carries no "up", and the first command
  // may have stopped at the existing address.
  auto up = run({kIfconfig, interfaceName, "up"}, false);
  if (up.err) {
    logger::Error("Failed to bring up interface %s: %v, output: %s", interfaceName, up.err, up.output);
    return Errorf("failed to bring up interface %s: %w, output: %s", interfaceName, up.err, up.output);
  }
  return {};
}

Error Manager::AddSecondaryAddress(const std::string& interfaceName, const std::string& prefixText) {
  auto prefix = IPPrefix::Parse(prefixText);
  if (!prefix.ok()) return Errorf("invalid IP address: %v", prefix.error());
  if (Error err = CheckInterfaceName(interfaceName)) return err;
  // Without a primary address in the record this fails before any command runs. An address already
  // recorded still goes on to the ifconfig step.
  if (Error err = AddIPv4Address(prefix->Address().String(), prefix->MaskText())) return err;
  if (interfaceName.empty()) return {};
  return configureAddress(interfaceName, *prefix);
}

Error Manager::RemoveSecondaryAddress(const std::string& interfaceName, const std::string& prefixText) {
  auto prefix = IPPrefix::Parse(prefixText);
  if (!prefix.ok()) return Errorf("invalid IP address: %v", prefix.error());
  if (Error err = CheckInterfaceName(interfaceName)) return err;
  std::string host = prefix->Address().String();
  // The record entry goes first and is not restored if the ifconfig command below fails.
  RemoveIPv4Address(host);
  if (interfaceName.empty() || NativeConfigDisabled()) return {};
  auto res = run({kIfconfig, interfaceName, "inet", host + "/" + std::to_string(prefix->Bits()), "-alias"}, true);
  if (res.err) return Errorf("ifconfig command failed: %v, output: %s", res.err, res.output);
  return {};
}

Error Manager::addRouteRecord(const std::string& destination, const std::string& gateway) {
  auto prefix = IPPrefix::Parse(destination);
  if (!prefix.ok()) return Errorf("failed to parse subnet %s: %v", destination, prefix.error());
  AddIPv4IncludedRoute(IPv4Route{prefix->Masked().Address().String(), prefix->MaskText(), gateway, false});
  return {};
}

Error Manager::removeRouteRecord(const std::string& destination, const std::string& gateway) {
  auto prefix = IPPrefix::Parse(destination);
  if (!prefix.ok()) return Errorf("failed to parse subnet %s: %v", destination, prefix.error());
  // Built exactly as in addRouteRecord, so the entry is found only when the gateway matches the
  // one given at the add.
  RemoveIPv4IncludedRoute(IPv4Route{prefix->Masked().Address().String(), prefix->MaskText(), gateway, false});
  return {};
}

Error Manager::routeAdd(const std::string& destination, const std::string& interfaceName, const std::string& source) {
  // Nothing enters installedRoutes_ here, so a later routeDelete will not treat the prefix as
  // ours.
  if (NativeConfigDisabled()) return {};
  std::vector<std::string> argv = {kRoute, "-q", "-n", "add", "-inet", destination, "-interface", interfaceName};
  if (!source.empty()) {
    argv.push_back("-ifa");
    argv.push_back(source);
  }
  auto res = run(argv, true);
  std::string key = IPPrefix::Parse(destination)->String();  // parsed by the record step already
  {
    std::unique_lock lk(mu_);
    if (!res.err) {
      // Only a successful add makes the route ours. A failure on the same interface keeps the
      // entry, since a repeated add can fail precisely because our first route is still there.
      installedRoutes_[key] = interfaceName;
    } else if (auto it = installedRoutes_.find(key); it != installedRoutes_.end() && it->second != interfaceName) {
      // The prefix is routed elsewhere now; whatever we once put on the other interface is gone with it.
      installedRoutes_.erase(it);
    }
  }
  if (res.err) return Errorf("route command failed: %v, output: %s", res.err, res.output);
  return {};
}

// Yields true when the route was deleted or commands are disabled, false when the table does not
// list the prefix, and an error when the command failed. The destination must already have been
// parsed successfully, as the record step does.
Result<bool> Manager::routeDelete(const std::string& destination) {
  if (NativeConfigDisabled()) return true;
  std::string key = IPPrefix::Parse(destination)->String();
  // Empty can stand for "not found" because callers never pass an empty interface name to
  // routeAdd.
  std::string interfaceName;
  {
    std::shared_lock lk(mu_);
    auto it = installedRoutes_.find(key);
    if (it != installedRoutes_.end()) interfaceName = it->second;
  }
  if (interfaceName.empty()) {
    // Not ours: the add failed (the system already routed the prefix) or never ran. Deleting by
    // destination alone would take away someone else's route, the LAN's own for instance.
    logger::Info("Route for %s was not added by this client, leaving it in place", destination);
    return false;
  }
  auto res = run({kRoute, "-q", "-n", "delete", "-inet", destination, "-interface", interfaceName}, true);
  // "not in table" means the route is already gone, so the entry is dropped even though the error
  // is still returned. After any other failure the entry stays and a later call can try again.
  if (!res.err || base::Contains(res.output, "not in table")) {
    std::unique_lock lk(mu_);
    auto it = installedRoutes_.find(key);
    // Looked up afresh because the lock was free while the command ran; another thread may have
    // put the prefix on a different interface meanwhile.
    if (it != installedRoutes_.end() && it->second == interfaceName) installedRoutes_.erase(it);
  }
  if (res.err) return Errorf("route delete command failed: %v, output: %s", res.err, res.output);
  return true;
}

Error Manager::AddRouteForServerIPWithSource(const std::string& destination, const std::string& interfaceName,
                                             const std::string& source) {
  if (interfaceName.empty()) return {};
  if (Error err = CheckInterfaceName(interfaceName)) return err;
  if (Error err = CheckSourceAddress(source)) return err;
  // The source doubles as the record's gateway, so the matching removal must pass the same source.
  // The entry stays if routeAdd then fails.
  if (Error err = addRouteRecord(destination, source)) return err;
  return routeAdd(destination, interfaceName, source);
}

Error Manager::RemoveRouteForServerIPWithSource(const std::string& destination, const std::string& interfaceName,
                                                const std::string& source) {
  if (interfaceName.empty()) return {};
  if (Error err = CheckInterfaceName(interfaceName)) return err;
  if (Error err = removeRouteRecord(destination, source)) return err;
  auto deleted = routeDelete(destination);
  // A route that was not ours gives false without an error, so leaving it in place counts as
  // success.
  return deleted.error();
}

Error Manager::AddRoutesWithSource(const std::vector<std::string>& prefixes, const std::string& interfaceName,
                                   const std::string& source) {
  if (Error err = CheckInterfaceName(interfaceName)) return err;
  if (Error err = CheckSourceAddress(source)) return err;
  std::vector<Error> failures;
  for (const auto& raw : prefixes) {
    std::string subnet = base::TrimSpace(raw);
    if (subnet.empty()) continue;
    // The gateway stays empty even when a source is given, because RemoveRoutes has no source to
    // match the entry with.
    if (Error err = addRouteRecord(subnet, "")) {
      logger::Error("Failed to add network config for subnet %s: %v", subnet, err);
      failures.push_back(err);
      continue;
    }
    if (interfaceName.empty()) continue;
    if (Error err = routeAdd(subnet, interfaceName, source)) {
      logger::Error("Failed to add Darwin route for subnet %s: %v", subnet, err);
      failures.push_back(Errorf("failed to add route for subnet %s: %w", subnet, err));
      continue;
    }
    logger::Info("Added route for remote subnet: %s", subnet);
  }
  return JoinErrors(failures);
}

Error Manager::RemoveRoutes(const std::vector<std::string>& prefixes, const std::string& interfaceName) {
  // The interface argument does not pick the route: each is deleted on the interface it was added to.
  if (Error err = CheckInterfaceName(interfaceName)) return err;
  // Removal is best effort: failures are logged and the loop goes on, so past the name check the
  // caller sees success.
  for (const auto& raw : prefixes) {
    std::string subnet = base::TrimSpace(raw);
    if (subnet.empty()) continue;
    if (Error err = removeRouteRecord(subnet, "")) {
      logger::Error("Failed to remove network config for subnet %s: %v", subnet, err);
      continue;
    }
    // Reached even when the record had no such route, so after ClearNetworkSettings the system
    // route is still deleted.
    auto deleted = routeDelete(subnet);
    if (!deleted.ok()) {
      logger::Error("Failed to remove Darwin route for subnet %s: %v", subnet, deleted.error());
    } else if (*deleted) {
      logger::Info("Removed route for remote subnet: %s", subnet);
    }
  }
  return {};
}

}  // namespace tavren::network
