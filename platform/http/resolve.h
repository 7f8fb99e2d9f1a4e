// Name resolution for one request, bounded in time: the system resolver can hang for many seconds
// (timeouts and retries per server) and cannot be interrupted, so a lookup runs on a small shared
// pool of worker threads and the caller stops waiting at its deadline or stop request. A lookup it
// gave up on finishes on its worker and is then forgotten.
//
// Threading: callable from any thread; the pool is process-wide, its threads start on demand and
// leave when idle. Errors: kTimeout, kCanceled, kNotFound (no address), kUnavailable (pool full).
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "platform/base/error.h"

namespace tavren::http {

using SteadyTime = std::chrono::steady_clock::time_point;

// An IP literal is returned at once without a lookup.
Result<std::vector<boost::asio::ip::tcp::endpoint>> ResolveTCP(const std::string& host, uint16_t port,
                                                               SteadyTime deadline, std::stop_token stop);

}  // namespace tavren::http
