// For tests that mount (the Linux layer's DNS override bind-mounts a file over the resolver file):
// moves the calling thread, and the threads it starts later, into a mount namespace of its own whose
// mounts never propagate back, so nothing a test mounts reaches the machine and all of it goes with
// the process. Needs the right to mount (root); tests skip without it.
#pragma once

#include <sched.h>
#include <sys/mount.h>

namespace tavren::sys::testing {

inline bool EnterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace tavren::sys::testing
