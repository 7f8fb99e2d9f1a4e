// The rule of `OpenExternal`: which links the page may hand to the system's browser or mail program.
//
// Only "http"/"https" links with a host and "mailto" links with a recipient pass; everything else
// (file:, javascript:, custom schemes) is refused with the message the page shows unchanged. Control
// characters anywhere in the link, and a host that is empty once percent-decoded, are refused too:
// the system opener would otherwise see a link that means something other than what was checked.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace tavren::desktop {

// The trimmed link to open, or the error to return to the page.
base::Result<std::string> ValidateExternalLink(std::string_view link);

}  // namespace tavren::desktop
