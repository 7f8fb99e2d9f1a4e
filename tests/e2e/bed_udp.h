// Small pieces shared by the bed's UDP programs (the obfuscation shim, the relay stand-in).
#pragma once

#include <netinet/in.h>
#include <signal.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/netaddr/addr.h"

namespace tavren::bed {

inline volatile sig_atomic_t stop = 0;
inline void OnSignal(int) { stop = 1; }
// SIGTERM and SIGINT end the program's loop.
inline void StopOnSignals() {
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
}

// "a.b.c.d:port"; false on anything else.
inline bool ParseAddr(const std::string& text, sockaddr_in* out) {
  auto ap = netaddr::AddrPort::Parse(text);
  if (!ap.ok() || !ap->addr.Is4()) return false;
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(ap->port);
  std::memcpy(&out->sin_addr, ap->addr.Bytes().data(), 4);
  return true;
}

}  // namespace tavren::bed
