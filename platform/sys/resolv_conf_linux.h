// The system resolver file of Linux as the macOS DNS tools' layer sees it. While a DNS override is
// published, /etc/resolv.conf names the override's servers and the file the system had is kept
// beside it (".tavren-saved"), byte for byte (a symbolic link stays a link); when the override goes,
// that file is put back. When something else rewrote /etc/resolv.conf in the meantime (a DHCP client,
// the administrator), its file wins: the saved copy is dropped and nothing is overwritten.
//
// Not thread-safe on its own: callers serialise (the tool layer holds the dynamic store's lock).
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"

namespace tavren::sys {

struct ResolverConfig {
  std::vector<std::string> nameservers;  // as written, in order
  std::vector<std::string> search;       // search domains, in order
};

// Reads "nameserver", "search" and "domain" lines; other lines are ignored.
ResolverConfig ParseResolvConf(const std::string& text);

class ResolvConf {
 public:
  explicit ResolvConf(std::string path, std::string saved_path = {});

  // The resolvers the system itself configured: the saved file while our override is in place,
  // else the live file. An unreadable file gives an empty configuration.
  ResolverConfig System() const;

  // Points the file at the servers (in order); an empty list gives the system's file back.
  Error Apply(const std::vector<std::string>& servers);

  // True when the live file is the one this layer wrote.
  bool Overridden() const;

  const std::string& path() const { return path_; }
  const std::string& saved_path() const { return saved_; }

 private:
  Error save();
  Error restore();
  std::string render(const std::vector<std::string>& servers) const;

  std::string path_;
  std::string saved_;
};

}  // namespace tavren::sys
