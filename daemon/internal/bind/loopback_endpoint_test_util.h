// The loopback endpoint the bind tests send to and listen on.
#pragma once

#include <cstdint>
#include <string>

#include "platform/wireguard/conn.h"

namespace tavren::bind {

inline wireguard::conn::Endpoint Loopback(uint16_t port) {
  return *wireguard::conn::Endpoint::Parse("127.0.0.1:" + std::to_string(port));
}

}  // namespace tavren::bind
