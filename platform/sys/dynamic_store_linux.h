// The file behind the Linux layer's dynamic store: a JSON object of key -> dictionary in the state
// folder (under /run, so that, like the macOS store kept in memory, it is gone after a restart), with a
// lock file beside it so that the daemon and its watchdog process edit it one at a time.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"

namespace tavren::sys {

class DynamicStoreFile {
 public:
  explicit DynamicStoreFile(std::string folder);
  ~DynamicStoreFile();
  DynamicStoreFile(const DynamicStoreFile&) = delete;
  DynamicStoreFile& operator=(const DynamicStoreFile&) = delete;

  // Takes the exclusive lock (blocking). With `create` the folder (0755) is made when missing;
  // without it a missing folder is kNotFound (a store nobody wrote yet is empty, and reading it must
  // leave nothing behind).
  Error Lock(bool create = true);
  // The stored keys; a missing or damaged file is an empty store (what it held cannot be read back,
  // and a reset must still be able to run); a link in place of the file is an error.
  Result<nlohmann::json> Load() const;
  Error Save(const nlohmann::json& keys) const;

  std::string path() const { return folder_ + "/dynamic-store.json"; }

 private:
  std::string folder_;
  int lockFd_ = -1;
};

}  // namespace tavren::sys
