// Helpers shared by the orchestrator's tests.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "platform/base/format.h"

namespace tavren::client::testutil {

// Opens a UDP socket on 0.0.0.0 at the port as the real engine factory does; the fake engine holds it.
inline Result<int> BindUDP(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return base::Errorf("failed to create UDP socket: %w", Error::New("bind: address already in use"));
  }
  return fd;
}

}  // namespace tavren::client::testutil
