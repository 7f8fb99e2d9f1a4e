// UDPConn's send-queue level, kept apart from the socket's read and write paths.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "daemon/internal/bind/udp_conn.h"

namespace tavren::bind {

std::optional<SendQueueLevel> UDPConn::SendQueue() {
  if (!Enter()) return std::nullopt;
  int queued = 0;
  int capacity = 0;
  socklen_t len = sizeof capacity;
  bool ok = ::ioctl(fd_, SIOCOUTQ, &queued) == 0 && ::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &capacity, &len) == 0;
  Leave();
  if (!ok || queued < 0 || capacity <= 0) return std::nullopt;
  return SendQueueLevel{size_t(queued), size_t(capacity)};
}

}  // namespace tavren::bind
