/*
 * Settles a page request by scheme first, then by kind, and refuses whatever no rule names.
 */
#include "desktop/request_policy.h"

#include "platform/base/strings.h"

namespace tavren::desktop {

bool AllowPageRequest(std::string_view raw_scheme, PageRequestKind kind) {
  const std::string scheme = base::ToLower(raw_scheme);
  if (scheme == "qrc") return true;
  const bool frame = kind == PageRequestKind::kMainFrame || kind == PageRequestKind::kSubFrame;
  // Inline content may feed the page but not become a document: data passes as kImage, not as
  // kMainFrame.
  if (scheme == "data" || scheme == "blob") return !frame;
  if (scheme == "http" || scheme == "https") return kind == PageRequestKind::kFetch || kind == PageRequestKind::kImage;
  return false;
}

}  // namespace tavren::desktop
