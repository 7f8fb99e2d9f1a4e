// The names the daemon answers itself: site and relay aliases, each with its IPv4 and IPv6 addresses,
// the sites that claim each address, and the reverse (PTR) entries of exact names. Knows nothing about
// DNS messages. Names are kept lower-case and fully qualified; a name holding "*" or "?" is a wildcard
// pattern.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daemon/internal/dns/ip.h"
#include "platform/async/tasks.h"
#include "platform/base/error.h"

namespace tavren::dns {

// DNS query types the store and the proxy care about.
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeAAAA = 28;

// Lock ranks of this package (ranked mutexes abort on inversion in debug builds). Every lock here is
// a leaf: nothing is called out of the package while one is held, and no two are held together.
inline constexpr int kRankMatchMu = 940;
inline constexpr int kRankRecordStoreMu = 950;
inline constexpr int kRankTunnelPortsLock = 960;

// Lower-case, fully qualified: a "." is appended unless the name already ends in an unescaped dot.
std::string NormalizeName(std::string_view name);
bool IsFqdn(std::string_view name);

// Wildcard test on normalised text. "?" matches any one character (a dot included), "*" any run; a
// leading "*." needs at least one character before the dot, so "*.corp.example." does not match
// "corp.example." itself. Runs in O(|pattern| * |name|) at worst.
bool matchWildcard(std::string_view pattern, std::string_view name);

// The address named by a reverse-lookup name under in-addr.arpa (4 labels) or ip6.arpa (32 labels).
std::optional<IP> reverseDNSToIP(std::string_view name);

// The list without every entry equal to ip.
std::vector<IP> removeIP(const std::vector<IP>& list, const IP& ip);

class DNSRecordStore {
 public:
  DNSRecordStore();

  // Adds ip to name for siteId. Fails with "invalid IP address: ..." when ip is neither 4 nor 16 bytes.
  Error AddRecord(std::string_view name, const IP& ip, int64_t siteId);
  // Removes the address (or, without one, the whole name) whatever sites claim it.
  void RemoveRecord(std::string_view name, const std::optional<IP>& ip);
  // Withdraws siteId's claim on the address (or, without one, on every address of the name); an
  // address goes once no site claims it any more.
  void RemoveRecordForSite(std::string_view name, const std::optional<IP>& ip, int64_t siteId);

  // Type 1 (A) selects IPv4 addresses, every other type IPv6. found is true for a known exact name
  // even without addresses of that family; otherwise the addresses of all matching wildcard patterns.
  std::pair<std::vector<IP>, bool> GetRecords(std::string_view name, uint16_t qtype) const;
  std::pair<int64_t, bool> GetSiteIdForDomain(std::string_view name) const;
  // GetRecords for a name already normalised, without allocating: the addresses are copied into out
  // (up to its size) and their number returned, with found as above. A count above out.size() means
  // some were left out.
  std::pair<size_t, bool> CopyRecords(std::string_view normalizedName, uint16_t qtype, std::span<IP> out) const;
  // GetSiteIdForDomain for a name already normalised, without allocating.
  std::pair<int64_t, bool> SiteIdForNormalized(std::string_view normalizedName) const;
  std::pair<std::string, bool> GetPTRRecord(std::string_view reverseName) const;

 private:
  struct recordSet {
    std::vector<IP> A;
    std::vector<IP> AAAA;
    int64_t SiteId = 0;
    std::unordered_map<std::string, std::set<int64_t>> owners;  // address text -> claiming sites
  };
  void removeRecord(std::string_view name, const std::optional<IP>& ip, int64_t siteId, bool forSite);
  void removeOwnedIPs(recordSet& rs, std::vector<IP>& list, int64_t siteId, bool exact, const std::string& name);
  void deletePTRIfNames(const std::string& ipText, const std::string& name);

  // Looks names up by string_view (no temporary string on the query path).
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  mutable async::RankedSharedMutex mu_{kRankRecordStoreMu, "DNSRecordStore.mu"};
  std::unordered_map<std::string, recordSet, NameHash, std::equal_to<>> exact_;
  // Ordered so that lookups over several matching patterns give the same result every time.
  std::map<std::string, recordSet> wildcards_;
  std::unordered_map<std::string, std::string> ptrRecords_;  // address text -> normalised exact name
};

}  // namespace tavren::dns
