// One libcurl transfer that a cancellation ends at once: the transfer runs in a multi handle of its
// own whose wait a cancel of the context wakes, instead of at curl's next progress check.
//
// Threading: runs on the caller's thread and returns when the transfer ends; the context may be
// cancelled from any thread. The easy handle belongs to the caller and is left configured.
#pragma once

#include <curl/curl.h>

#include <string>

#include "platform/async/context.h"

namespace tavren::desktop {

// Runs the transfer of `curl` until it ends or ctx is done. Returns curl's result: CURLE_OK for a
// complete transfer, CURLE_ABORTED_BY_CALLBACK when ctx ended it (also when ctx was done before it
// began). errText (never null) is set for a cancellation ("context canceled") and for a failure of
// the multi handle; otherwise it is left alone and the caller reads curl's own error buffer.
CURLcode PerformTransfer(const async::Context& ctx, CURL* curl, std::string* errText);

}  // namespace tavren::desktop
