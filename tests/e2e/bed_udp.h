// Small pieces shared by the bed's UDP programs (the obfuscation shim, the relay stand-in).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>

#include <cstdint>
#include <cstring>
#include <string>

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
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  try {
    int port = std::stoi(text.substr(colon + 1));
    if (port < 0 || port > 65535) return false;
    out->sin_port = htons(uint16_t(port));
  } catch (...) {
    return false;
  }
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

}  // namespace tavren::bed
