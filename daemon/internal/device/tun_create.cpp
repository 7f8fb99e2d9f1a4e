/*
 * Adopts an already opened TUN descriptor and checks whether the process may create a native
 * interface. The adoption works on a duplicate, switched to non-blocking mode before the device
 * object is built on it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/internal/device/wireguard_driver.h"
#include "daemon/internal/logger/logger.h"
#include "platform/base/format.h"
#include "platform/tun/tun_linux.h"

namespace tavren::device {

Result<std::shared_ptr<tun::Device>> CreateTUNFromFD(int fd, int mtu) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    Error err = base::KindErrorf(ErrorKind::kIO, "%s", std::strerror(errno));
    logger::Error("Unable to dup tun fd: %v", err);
    return err;
  }
  int flags = ::fcntl(dup, F_GETFL);
  // The flags are read first because F_SETFL replaces the whole set. They belong to the open file
  // that both descriptors share, so fd becomes non-blocking too.
  if (flags < 0 || ::fcntl(dup, F_SETFL, flags | O_NONBLOCK) != 0) {
    // The error text is taken before close, which may change errno.
    Error err = base::KindErrorf(ErrorKind::kIO, "%s", std::strerror(errno));
    ::close(dup);
    return err;
  }
  // The inherited device keeps the configuration its owner gave it, its MTU included.
  (void)mtu;
  return tun::CreateTUNFromFile(dup, "/dev/tun", 0);
}

Error CheckNativeInterfacePermissionsFor(unsigned euid) {
  logger::Debug("Checking native utun interface permissions on macOS");
  if (euid != 0)
    return Error::New("creating native utun interface on macOS requires root privileges (EUID != 0)",
                      ErrorKind::kPermission);
  logger::Debug("Running as root (UID 0), sufficient permissions for macOS utun interface");
  return Error();
}

Error CheckNativeInterfacePermissions() { return CheckNativeInterfacePermissionsFor(::geteuid()); }

}  // namespace tavren::device
