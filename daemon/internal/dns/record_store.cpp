/*
 * Keeps the daemon's own names in three maps behind one shared mutex: exact names, wildcard
 * patterns, and address text to name for reverse lookups. Writers normalise the name, take the
 * lock exclusively and change addresses, claims and the reverse entry together, so readers under a
 * shared lock never see them half updated. Forward lookups try the exact map first and walk the
 * patterns only when it misses. A name lives as long as it holds an address of either family;
 * removal erases it with the last one.
 */
#include "daemon/internal/dns/record_store.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace tavren::dns {

bool IsFqdn(std::string_view name) {
  if (name.empty() || name.back() != '.') return false;
  // The final dot counts only when an even number of backslashes precede it.
  size_t backslashes = 0;
  for (size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; --i) ++backslashes;
  return backslashes % 2 == 0;
}

std::string NormalizeName(std::string_view name) {
  std::string out = base::ToLower(name);
  // The empty name becomes ".", so a normalised name is never empty.
  if (!IsFqdn(out)) out.push_back('.');
  return out;
}

namespace {

bool IsWildcard(std::string_view name) { return name.find_first_of("*?") != std::string_view::npos; }

}  // namespace

bool matchWildcard(std::string_view p, std::string_view n) {
  size_t i = 0;
  size_t j = 0;
  // A leading "*." stands for "one character, then any run": the label in front of the dot is never
  // empty. The first character is taken here and the "*" then behaves like any other.
  if (p.size() >= 2 && p[0] == '*' && p[1] == '.') {
    if (n.empty()) return false;
    j = 1;
  }
  // Greedy match with a single backtrack point (the latest "*"): each "*" only ever moves forward, so
  // the work is bounded by |p| * |n| however many stars the pattern holds.
  size_t star = std::string_view::npos;
  size_t mark = 0;
  while (j < n.size()) {
    // The star test must come before the literal comparison: a name may itself hold "*", and
    // matching the two as plain characters would lose the star's meaning.
    if (i < p.size() && p[i] == '*') {
      star = i++;
      mark = j;
    } else if (i < p.size() && (p[i] == '?' || p[i] == n[j])) {
      ++i;
      ++j;
    } else if (star != std::string_view::npos) {
      // Mismatch after a star: let the star take one more character and retry what follows it.
      // "a*b." against "axxb." moves mark from 1 to 3 before "b" fits.
      i = star + 1;
      j = ++mark;
    } else {
      return false;
    }
  }
  while (i < p.size() && p[i] == '*') ++i;
  // Pattern left over means the name ended too early: "*.corp." against "corp." uses up the name
  // at the final dot with "corp." still unmatched.
  return i == p.size();
}

std::optional<IP> reverseDNSToIP(std::string_view rawName) {
  const std::string name = NormalizeName(rawName);
  auto labelsOf = [](std::string_view rest) { return base::Split(rest, "."); };
  constexpr std::string_view kV4Suffix = ".in-addr.arpa.";
  constexpr std::string_view kV6Suffix = ".ip6.arpa.";
  if (base::HasSuffix(name, kV4Suffix)) {
    auto labels = labelsOf(std::string_view(name).substr(0, name.size() - kV4Suffix.size()));
    if (labels.size() != 4) return std::nullopt;
    std::reverse(labels.begin(), labels.end());
    IP ip = IP::Parse(base::Join(labels, "."));
    if (!ip.valid()) return std::nullopt;
    return ip;
  }
  if (base::HasSuffix(name, kV6Suffix)) {
    auto labels = labelsOf(std::string_view(name).substr(0, name.size() - kV6Suffix.size()));
    if (labels.size() != 32) return std::nullopt;
    std::reverse(labels.begin(), labels.end());
    // Each label is one hex digit; four reversed labels make one group, so a name ending in
    // "1.2.3.4.ip6.arpa." starts the address with "4321".
    std::vector<std::string> groups;
    for (size_t g = 0; g < 8; ++g)
      groups.push_back(labels[g * 4] + labels[g * 4 + 1] + labels[g * 4 + 2] + labels[g * 4 + 3]);
    IP ip = IP::Parse(base::Join(groups, ":"));
    if (!ip.valid()) return std::nullopt;
    return ip;
  }
  return std::nullopt;
}

std::vector<IP> removeIP(const std::vector<IP>& list, const IP& ip) {
  std::vector<IP> out;
  out.reserve(list.size());
  for (const auto& x : list)
    if (!(x == ip)) out.push_back(x);
  return out;
}

DNSRecordStore::DNSRecordStore() = default;

Error DNSRecordStore::AddRecord(std::string_view rawName, const IP& ip, int64_t siteId) {
  const std::string name = NormalizeName(rawName);
  const bool wildcard = IsWildcard(name);
  // Checked before the maps are touched, so a refused address leaves no empty name behind.
  if (!ip.valid()) return Errorf("invalid IP address: %s", ip.String());
  const bool v4 = ip.Is4();
  const std::string ipText = ip.String();

  std::unique_lock lock(mu_);
  recordSet* rs = nullptr;
  if (wildcard) {
    auto [it, inserted] = wildcards_.try_emplace(name);
    // Only the add that creates the name sets SiteId; later sites are recorded as owners alone.
    if (inserted) it->second.SiteId = siteId;
    rs = &it->second;
  } else {
    auto [it, inserted] = exact_.try_emplace(name);
    if (inserted) it->second.SiteId = siteId;
    rs = &it->second;
  }
  // The claim is recorded before the duplicate check, because a second site adding a known address
  // must still count as an owner.
  rs->owners[ipText].insert(siteId);
  auto& list = v4 ? rs->A : rs->AAAA;
  if (std::find(list.begin(), list.end(), ip) != list.end()) return Error();
  list.push_back(ip);
  // The latest exact name to gain the address takes the reverse entry. Repeated adds return above
  // and so do not move it.
  if (!wildcard) ptrRecords_[ipText] = name;
  return Error();
}

void DNSRecordStore::RemoveRecord(std::string_view name, const std::optional<IP>& ip) {
  removeRecord(name, ip, 0, false);
}

void DNSRecordStore::RemoveRecordForSite(std::string_view name, const std::optional<IP>& ip, int64_t siteId) {
  removeRecord(name, ip, siteId, true);
}

// Call with mu_ held exclusively. The entry is erased only if it still points at name, since
// another exact name may have taken the address over in the meantime.
void DNSRecordStore::deletePTRIfNames(const std::string& ipText, const std::string& name) {
  auto it = ptrRecords_.find(ipText);
  if (it != ptrRecords_.end() && it->second == name) ptrRecords_.erase(it);
}

// Withdraws siteId from one address family by rebuilding the list in its old order. The caller
// holds mu_ exclusively and erases the name itself if both families end up empty.
void DNSRecordStore::removeOwnedIPs(recordSet& rs, std::vector<IP>& list, int64_t siteId, bool exact,
                                    const std::string& name) {
  std::vector<IP> kept;
  kept.reserve(list.size());
  for (const auto& ip : list) {
    const std::string ipText = ip.String();
    auto own = rs.owners.find(ipText);
    if (own == rs.owners.end()) {
      kept.push_back(ip);  // never claimed by anyone: not this site's to withdraw
      continue;
    }
    // Does nothing for a site without a claim; the other owners then keep the address.
    own->second.erase(siteId);
    if (!own->second.empty()) {
      kept.push_back(ip);
      continue;
    }
    rs.owners.erase(own);
    if (exact) deletePTRIfNames(ipText, name);
  }
  list = std::move(kept);
}

void DNSRecordStore::removeRecord(std::string_view rawName, const std::optional<IP>& ip, int64_t siteId, bool forSite) {
  const std::string name = NormalizeName(rawName);
  const bool wildcard = IsWildcard(name);

  std::unique_lock lock(mu_);
  recordSet* rs = nullptr;
  if (wildcard) {
    auto it = wildcards_.find(name);
    if (it != wildcards_.end()) rs = &it->second;
  } else {
    auto it = exact_.find(name);
    if (it != exact_.end()) rs = &it->second;
  }
  if (rs == nullptr) return;
  // Erasing the name leaves rs dangling, so each path returns right after calling this.
  auto eraseName = [&] {
    if (wildcard) wildcards_.erase(name);
    else exact_.erase(name);
  };

  if (ip) {
    const std::string ipText = ip->String();
    if (forSite) {
      auto own = rs->owners.find(ipText);
      if (own == rs->owners.end()) return;
      own->second.erase(siteId);
      // Other sites still claim the address, or siteId never did: address and reverse entry stay.
      if (!own->second.empty()) return;
      rs->owners.erase(own);
    }
    if (ip->Is4()) rs->A = removeIP(rs->A, *ip);
    else rs->AAAA = removeIP(rs->AAAA, *ip);
    if (!wildcard) deletePTRIfNames(ipText, name);
    // Drops the claims of all sites at once. Left behind, an old claim would keep the address
    // alive after another site adds and withdraws it again.
    rs->owners.erase(ipText);
    if (rs->A.empty() && rs->AAAA.empty()) eraseName();
    return;
  }

  if (forSite) {
    removeOwnedIPs(*rs, rs->A, siteId, !wildcard, name);
    removeOwnedIPs(*rs, rs->AAAA, siteId, !wildcard, name);
    if (rs->A.empty() && rs->AAAA.empty()) eraseName();
    return;
  }

  // Reverse entries live outside the record set, so they are cleared while its lists can still be
  // read.
  if (!wildcard) {
    for (const auto& a : rs->A) deletePTRIfNames(a.String(), name);
    for (const auto& a : rs->AAAA) deletePTRIfNames(a.String(), name);
  }
  eraseName();
}

std::pair<std::vector<IP>, bool> DNSRecordStore::GetRecords(std::string_view rawName, uint16_t qtype) const {
  const std::string name = NormalizeName(rawName);
  std::shared_lock lock(mu_);
  // An exact name hides the wildcards even when it has no address of the requested family; the
  // answer is then found with an empty list.
  if (auto it = exact_.find(name); it != exact_.end()) return {qtype == kTypeA ? it->second.A : it->second.AAAA, true};
  std::vector<IP> out;
  bool found = false;
  for (const auto& [pattern, rs] : wildcards_) {
    if (!matchWildcard(pattern, name)) continue;
    found = true;
    const auto& list = qtype == kTypeA ? rs.A : rs.AAAA;
    // Matching patterns add up in map order; an address held by two of them appears twice.
    out.insert(out.end(), list.begin(), list.end());
  }
  return {std::move(out), found};
}

std::pair<size_t, bool> DNSRecordStore::CopyRecords(std::string_view name, uint16_t qtype, std::span<IP> out) const {
  std::shared_lock lock(mu_);
  size_t n = 0;
  auto copy = [&](const std::vector<IP>& list) {
    for (const IP& ip : list) {
      // Counting goes on past the end of out: three addresses with room for two write two and
      // return 3.
      if (n < out.size()) out[n] = ip;
      n++;
    }
  };
  if (auto it = exact_.find(name); it != exact_.end()) {
    copy(qtype == kTypeA ? it->second.A : it->second.AAAA);
    return {n, true};
  }
  bool found = false;
  for (const auto& [pattern, rs] : wildcards_) {
    if (!matchWildcard(pattern, name)) continue;
    found = true;
    copy(qtype == kTypeA ? rs.A : rs.AAAA);
  }
  return {n, found};
}

std::pair<int64_t, bool> DNSRecordStore::GetSiteIdForDomain(std::string_view rawName) const {
  // Takes no lock here, as the callee locks mu_ itself.
  return SiteIdForNormalized(NormalizeName(rawName));
}

std::pair<int64_t, bool> DNSRecordStore::SiteIdForNormalized(std::string_view name) const {
  std::shared_lock lock(mu_);
  if (auto it = exact_.find(name); it != exact_.end()) return {it->second.SiteId, true};
  // The first matching pattern in sorted order decides: for "other.corp.", "*.c?rp." comes before
  // "*.corp." because "?" sorts before "o".
  for (const auto& [pattern, rs] : wildcards_)
    if (matchWildcard(pattern, name)) return {rs.SiteId, true};
  return {0, false};
}

std::pair<std::string, bool> DNSRecordStore::GetPTRRecord(std::string_view reverseName) const {
  auto ip = reverseDNSToIP(reverseName);
  if (!ip) return {"", false};
  // The same text form AddRecord uses as key, so differently written reverse names reach one
  // entry.
  const std::string ipText = ip->String();
  std::shared_lock lock(mu_);
  auto it = ptrRecords_.find(ipText);
  if (it == ptrRecords_.end()) return {"", false};
  return {it->second, true};
}

}  // namespace tavren::dns
