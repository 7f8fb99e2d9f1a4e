#include "platform/sys/dynamic_store_linux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/format.h"
#include "platform/base/json.h"
#include "platform/sys/safe_file.h"

namespace tavren::sys {

DynamicStoreFile::DynamicStoreFile(std::string folder) : folder_(std::move(folder)) {}

DynamicStoreFile::~DynamicStoreFile() {
  if (lockFd_ >= 0) ::close(lockFd_);  // closing drops the lock
}

Error DynamicStoreFile::Lock(bool create) {
  if (lockFd_ >= 0) return {};
  if (!create) {
    struct stat st {};
    if (::stat(folder_.c_str(), &st) != 0) return base::KindErrorf(ErrorKind::kNotFound, "no store in %s", folder_);
  }
  // Readable by everyone: the resolver file of an override lives here too (see ResolvConf); the store
  // and its lock are root's alone by their own modes.
  if (Error err = MakeFolders(folder_, 0755)) return err;
  const std::string lock = folder_ + "/dynamic-store.lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open %s: %s", lock, std::strerror(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return Errorf("lock %s: %s", lock, std::strerror(e));
  }
  lockFd_ = fd;
  return {};
}

Result<nlohmann::json> DynamicStoreFile::Load() const {
  auto text = ReadFileNoFollow(path());
  if (!text.ok()) {
    if (text.error().kind() == ErrorKind::kNotFound) return nlohmann::json::object();
    return text.error();
  }
  auto j = base::ParseJSON(*text);
  // Keys that cannot be read are lost either way; a damaged file must not block every later reset.
  if (!j.ok() || !j->is_object()) return nlohmann::json::object();
  return std::move(*j);
}

Error DynamicStoreFile::Save(const nlohmann::json& keys) const {
  return WriteFileAtomic(path(), base::EncodeJSON(keys, 2) + "\n");
}

}  // namespace tavren::sys
