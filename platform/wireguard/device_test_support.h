// What the tests of two joined devices share: the in-memory doubles under their short names, and the
// tunnel addresses of device A and device B.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/wireguard/memnet_test_util.h"

namespace tavren::wireguard {

using namespace std::chrono_literals;
using testing::IPv4Packet;
using testing::MemBind;
using testing::MemNet;
using testing::MemTun;

inline constexpr uint8_t kAddrA[4] = {10, 9, 0, 1};
inline constexpr uint8_t kAddrB[4] = {10, 9, 0, 2};

}  // namespace tavren::wireguard
