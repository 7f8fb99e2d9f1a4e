// What the embedded page may load by itself. The page is served from Qt resources; it reaches the
// control server only through the native restricted proxy. Directly it may only fetch (the update
// document) and show images (a branding logo) over http(s); scripts, styles, frames, sockets and
// navigations never come from the network, and no other scheme (file:, ftp:, ws:, custom) loads.
#pragma once

#include <string_view>

namespace tavren::desktop {

enum class PageRequestKind { kMainFrame, kSubFrame, kFetch, kImage, kOther };

bool AllowPageRequest(std::string_view scheme, PageRequestKind kind);

}  // namespace tavren::desktop
