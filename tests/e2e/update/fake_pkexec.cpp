// Stands in for pkexec in the self-update's end-to-end test, where nobody can answer a prompt: the
// test installs it set-user-ID root, visible only inside a mount namespace of its own, and it runs its
// arguments as root as pkexec does once the administrator said yes. It keeps the environment (the
// test's stand-in for the build's release key travels in it) and sets PKEXEC_UID to the caller.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pkexec PROGRAM [ARGUMENT...]\n");
    return 127;
  }
  const uid_t caller = ::getuid();
  if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) {
    std::perror("pkexec");
    return 127;
  }
  ::setenv("PKEXEC_UID", std::to_string(caller).c_str(), 1);
  ::execv(argv[1], argv + 1);
  std::perror("pkexec");
  return 127;
}
