// The instance lock: one daemon per socket path. The lock is an advisory exclusive flock on
// "<socket path>.lock", which holds the owner's process id while it is held.
#pragma once

#include <functional>
#include <string>

#include "platform/base/error.h"

namespace tavren::daemon {

// "<socket path>.lock", or "/var/run/tavren.sock.lock" for an empty socket path.
std::string instanceLockPath(const std::string& socket_path);

// Takes the lock without waiting. The returned operation releases it: it deletes the file while the
// lock is still held, then unlocks and closes (calling it again does nothing). An empty path gives an
// operation that does nothing.
//
// Deleting a lock file is only safe together with the check done here: after locking, the open file
// must still be the file at `path`. A process that opened the file before the owner deleted it gets
// the lock on a file no longer reachable by name; it sees the mismatch and starts over on the new
// file, so two daemons never both believe they hold the lock.
Result<std::function<void()>> acquireInstanceLock(const std::string& path);

}  // namespace tavren::daemon
