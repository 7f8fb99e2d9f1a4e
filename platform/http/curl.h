// The one libcurl wrapper: every HTTP request the desktop makes, and the daemon's through
// daemon/internal/outbound, goes through `CurlPerform`.
//
// Threading: `CurlPerform` runs the exchange on the caller's thread and returns when it ends; any
// number of threads may run exchanges at once (each has handles of its own, created and freed here).
// A stop requested on `cancel` from any thread ends the exchange at once with "context canceled"
// (kCanceled), also when it was requested before the exchange began.
// Errors: see request.h; the message is libcurl's text of the failure.
#pragma once

#include <stop_token>

#include "platform/base/error.h"
#include "platform/http/request.h"

namespace tavren::http {

// libcurl's process-wide set-up; done once, by the first caller. `CurlPerform` calls it, and a
// program may call it early, before its threads start.
void InitCurl();

Result<Response> CurlPerform(const Request& req, std::stop_token cancel = {});

}  // namespace tavren::http
