// The system resolver file of Linux as the macOS DNS tools' layer sees it.
//
// An override of the system DNS lives as long as the machine's run, like an entry of the macOS dynamic
// store (which is kept in memory), and never touches the system's own file: the override's file is
// written into a folder under /run (a tmpfs that every restart empties) and bind-mounted over
// /etc/resolv.conf. Taking the override away unmounts it, which brings the system's file back as it
// was; so does a restart after a power loss, with no one left to undo anything. When the system had no
// resolver file, a symbolic link to the override's file stands in for it and is removed again; after a
// restart it points at nothing, which resolvers read as no file, and the next removal of an override
// key (the daemon's cleanup at start, "reset-dns") deletes it.
//
// While the override is in place the system's file cannot be deleted or replaced (it is a mount
// point); a program that rewrites it in place writes into the override's file, and that content is
// written into the system's file when the override goes (the last writer wins, as it would have
// without the override). What the system had is recorded in the run folder when the override begins
// (its bytes, its mode, a link's text, where the mount went), so the resolvers it configured stay
// readable (System()) and a file or link removed meanwhile anyway (a link can be; a file from a mount
// namespace the mount did not reach) comes back when the override goes: nothing the system had is
// lost, and nothing is left where it had no file.
//
// Not thread-safe on its own: callers serialise (the tool layer holds the dynamic store's lock).
// Mounting needs the right to do so (root); without it an override fails with the reason.
#pragma once

#include <sys/types.h>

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
  // path: the system's resolver file; run_folder: where the override's files live (under /run).
  ResolvConf(std::string path, std::string run_folder);

  // The resolvers the system itself configured: the copy taken when the override began while it is in
  // place, else the live file. An unreadable file gives an empty configuration.
  ResolverConfig System() const;

  // Points the resolver file at the servers (in order); an empty list takes the override away.
  Error Apply(const std::vector<std::string>& servers);

  // True while the override is in place (mounted, or linked in place of a missing file).
  bool Overridden() const;

  const std::string& path() const { return path_; }
  // The override's file (in the run folder).
  const std::string& live_path() const { return live_; }

 private:
  // What the system had when the override began.
  struct Original {
    std::string link;       // the text of the link at the path; empty for a plain file
    std::string mountedAt;  // the file the mount covers (the link's target, or the path itself)
    mode_t mode = 0644;
  };
  bool linkedToLive() const;
  bool mountedFromLive(const std::string& at) const;
  Result<Original> loadOriginal() const;
  Error begin(const std::string& content);
  Error end();
  Error unmountAt(const std::string& at);
  std::string render(const std::vector<std::string>& servers) const;

  std::string path_;
  std::string runFolder_;
  std::string live_;
  std::string systemCopy_;  // the system's bytes
  std::string origin_;      // Original, as JSON
};

}  // namespace tavren::sys
