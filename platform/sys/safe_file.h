// Reading and writing small files that a root process keeps in folders other users may reach
// (a state file under a user's home, the system's resolver file). Nothing here follows a symbolic
// link in the last component, so a link planted in place of the file cannot make root read or
// overwrite another file; writes go to a fresh temporary file in the same folder that then replaces
// the target in one rename, so readers see the old or the new content, never a mix.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/base/error.h"

namespace tavren::sys {

struct SafeWriteOptions {
  mode_t mode = 0600;
  // Refuse folders that are not owned by the effective user (or root) or that others may write to:
  // whoever can write to the folder can swap the file between our checks and our use.
  bool check_folder_owner = true;
  // When the target is a mount point of its own (a bind-mounted file, as containers do with
  // /etc/resolv.conf) it cannot be replaced by rename; rewrite it in place instead.
  bool in_place_when_busy = false;
  // Replace a symbolic link at the target by the new file (the link itself goes; its target is
  // never written). Without it a link at the target is refused.
  bool replace_link = false;
};

// The whole content of a regular file, at most max_bytes. A missing file is kNotFound; a symbolic
// link or anything but a regular file is kPermission.
Result<std::string> ReadFileNoFollow(const std::string& path, size_t max_bytes = 1 << 20);

// Replaces the file's content as described above. kPermission when the folder fails its checks or
// the target is a symbolic link or not a regular file.
Error WriteFileAtomic(const std::string& path, const std::string& content, const SafeWriteOptions& opts = {});

// Rewrites an existing regular file's content in place (the same inode: what a bind mount of it shows
// changes too). Readers may see a partly written file meanwhile. kPermission for a link or anything
// but a regular file; a missing file is kNotFound.
Error RewriteFileInPlace(const std::string& path, const std::string& content);

// Removes the file (a link is removed itself, never its target). A missing file is kNotFound.
Error RemoveFile(const std::string& path);

// Creates the folder and its parents with the mode when missing (existing ones are left alone).
Error MakeFolders(const std::string& path, mode_t mode);

}  // namespace tavren::sys
