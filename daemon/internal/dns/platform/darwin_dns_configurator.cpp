/*
 * Publishes one resolver entry in the macOS dynamic store and takes it out again, by sending short
 * command scripts to scutil. SetDNS first reads the primary service's own servers, then writes the
 * override, records its key in the state file, flushes the caches and hands back what it read.
 * RestoreDNS removes the keys held in createdKeys_ and deletes the file once none is left. A new
 * configurator starts by cleaning up from that file, so keys listed by a crashed run are dealt
 * with before the first SetDNS.
 */
#include "daemon/internal/dns/platform/darwin_dns_configurator.h"

#include <sstream>

#include "daemon/internal/logger/logger.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace tavren::dns::platform {

namespace {

constexpr const char* kGlobalIPv4Key = "State:/Network/Global/IPv4";
constexpr const char* kServiceDNSKeyFormat = "State:/Network/Service/%s/DNS";
// scutil reads two double-quote characters as one empty text: the entry applies to every domain.
constexpr const char* kAllDomains = "\"\"";
constexpr int kDNSPort = 53;

}  // namespace

Result<std::string> ParsePrimaryService(const std::string& output) {
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("PrimaryService") == std::string::npos) continue;
    // "  PrimaryService : 8A5D2F3C-1234" splits into two parts, and the second, trimmed, is the
    // service ID. The first line that names PrimaryService decides: if it has no colon, the search
    // ends as not found.
    auto parts = base::Split(line, ":");
    if (parts.size() >= 2) return base::TrimSpace(parts[1]);
    break;
  }
  return Error::New("primary service not found", ErrorKind::kNotFound);
}

std::vector<netaddr::Addr> ParseServerAddresses(const std::string& output) {
  std::vector<netaddr::Addr> out;
  std::istringstream in(output);
  std::string line;
  bool inBlock = false;
  while (std::getline(in, line)) {
    line = base::TrimSpace(line);
    // Entries count from this header to the closing "}", so "0 : lan" in a SearchDomains array is
    // never taken for a server.
    if (base::HasPrefix(line, "ServerAddresses : <array> {")) {
      inBlock = true;
      continue;
    }
    if (!inBlock) continue;
    if (line == "}") {
      inBlock = false;
      continue;
    }
    auto sep = line.find(" : ");
    if (sep == std::string::npos) continue;
    std::string value = line.substr(sep + 3);
    if (auto next = value.find(" : "); next != std::string::npos) value = value.substr(0, next);
    // Text that does not parse as an address is dropped without an error, so an empty result is a
    // normal outcome.
    if (auto ip = netaddr::Addr::Parse(value); ip.ok()) out.push_back(*ip);
  }
  return out;
}

DarwinDNSConfigurator::DarwinDNSConfigurator(Env env) : env_(Resolved(std::move(env))) {
  stateFilePath_ = env_.stateFilePath;
}

Result<std::shared_ptr<DarwinDNSConfigurator>> DarwinDNSConfigurator::NewDarwinDNSConfigurator(Env env) {
  // The constructor is private and out of reach of std::make_shared, hence the plain new.
  auto c = std::shared_ptr<DarwinDNSConfigurator>(new DarwinDNSConfigurator(std::move(env)));
  if (Error err = c->CleanupUncleanShutdown()) logger::Warn("Failed to cleanup previous DNS state: %v", err);
  return c;
}

Result<std::string> DarwinDNSConfigurator::getPrimaryService() {
  auto out = RunScutil(*env_.runner, Sprintf("show %s\n", kGlobalIPv4Key), true);
  if (!out.ok()) return Errorf("run scutil: %w", out.error());
  return ParsePrimaryService(*out);
}

// Asks for the primary service's key, not the override's, so it still reports the system's own
// servers while the override is in place.
Result<std::vector<netaddr::Addr>> DarwinDNSConfigurator::GetCurrentDNS() {
  auto service = getPrimaryService();
  if (!service.ok()) return Errorf("get primary service: %w", service.error());
  if (service->empty()) return Errorf("get primary service: %w", Error::New("primary service not found"));
  auto out = RunScutil(*env_.runner, Sprintf("show %s\n", Sprintf(kServiceDNSKeyFormat, *service)), true);
  if (!out.ok()) return Errorf("run scutil: %w", out.error());
  return ParseServerAddresses(*out);
}

Error DarwinDNSConfigurator::applyDNSServers(const std::vector<netaddr::Addr>& servers) {
  if (servers.empty()) return Error::New("no DNS servers provided", ErrorKind::kInvalid);
  const std::string key = Sprintf(kTavrenKeyFormat, "Override");
  const std::string server = servers.front().String();
  std::string commands = "d.init\n";
  // scutil's d.add reads "*" as the mark of an array and "#" as that of a number, so the server
  // goes in as a one-element array and the port as a number.
  commands += Sprintf("d.add %s %s%s\n", "SupplementalMatchDomains", "* ", kAllDomains);
  commands += Sprintf("d.add %s %s%s\n", "SupplementalMatchDomainsNoSearch", "# ", "0");
  commands += Sprintf("d.add %s %s%s\n", "ServerAddresses", "* ", server);
  commands += Sprintf("d.add %s %s%d\n", "ServerPort", "# ", kDNSPort);
  commands += Sprintf("set %s\n", key);
  if (auto out = RunScutil(*env_.runner, commands, true); !out.ok()) {
    return Errorf("set DNS servers: %w", Errorf("applying state for domains %s, error: %w", kAllDomains, out.error()));
  }
  logger::Info("Added DNS override with server %s:%d for domains: %s", server, kDNSPort, kAllDomains);
  // Reached after scutil has succeeded, so a failed set leaves no key to restore. The key is the
  // same each time, and the set holds it once however often SetDNS runs.
  createdKeys_.insert(key);
  return {};
}

void DarwinDNSConfigurator::saveState() {
  if (Error err = SaveState(stateFilePath_, createdKeys_)) {
    logger::Warn("Failed to save DNS state for crash recovery: %v", err);
    return;
  }
  logger::Debug("Saved DNS state to %s", stateFilePath_);
}

void DarwinDNSConfigurator::clearState() {
  if (Error err = ClearState(stateFilePath_)) {
    logger::Warn("Failed to clear DNS state file: %v", err);
    return;
  }
  logger::Debug("Cleared DNS state file");
}

void DarwinDNSConfigurator::flushOrWarn() {
  if (Error err = FlushDNSCache(*env_.runner)) env_.print(Sprintf("warning: failed to flush DNS cache: %v\n", err));
}

Result<std::vector<netaddr::Addr>> DarwinDNSConfigurator::SetDNS(const std::vector<netaddr::Addr>& servers) {
  auto before = GetCurrentDNS();
  if (!before.ok()) return Errorf("get current DNS: %w", before.error());
  if (Error err = applyDNSServers(servers)) return Errorf("apply DNS servers: %w", err);
  // A failed save is logged and the override stays in force; what is lost is the record for crash
  // recovery.
  saveState();
  flushOrWarn();
  return *before;
}

Error DarwinDNSConfigurator::RestoreDNS() {
  // A key leaves the set after its removal has worked. With an empty set the loop does nothing,
  // yet the state file is still cleared and the caches flushed.
  for (auto it = createdKeys_.begin(); it != createdKeys_.end();) {
    const std::string key = *it;
    if (auto out = RunScutil(*env_.runner, Sprintf("remove %s\n", key), true); !out.ok()) {
      // The keys left stay in the set and in the state file for a later clean-up.
      return Errorf("remove key %s: %w", key, Errorf("remove key: %w", out.error()));
    }
    it = createdKeys_.erase(it);
  }
  clearState();
  flushOrWarn();
  return {};
}

Error DarwinDNSConfigurator::CleanupUncleanShutdown() {
  auto state = LoadState(stateFilePath_);
  if (!state.ok()) {
    if (state.error().kind() == ErrorKind::kNotFound) return {};
    return Errorf("load state: %w", state.error());
  }
  // listed also counts entries that LoadState dropped, so a file holding nothing but foreign keys
  // goes on and is cleared below, while an empty list returns here and keeps its file.
  if (state->listed == 0) return {};
  logger::Info("Found DNS state from previous session, cleaning up %d keys", state->keys.size());
  // One failed removal does not stop the others; the caller gets the last error.
  Error last;
  for (const auto& key : state->keys) {
    logger::Debug("Removing leftover DNS key: %s", key);
    if (auto out = RunScutil(*env_.runner, Sprintf("remove %s\n", key), true); !out.ok()) {
      logger::Warn("Failed to remove DNS key %s: %v", key, out.error());
      last = Errorf("remove key: %w", out.error());
    }
  }
  clearState();
  if (Error err = FlushDNSCache(*env_.runner)) logger::Warn("Failed to flush DNS cache after cleanup: %v", err);
  return last;
}

}  // namespace tavren::dns::platform
