// Launch arguments of Tavren: the start-hidden switches and "tavren://" deep links, as they arrive
// from the command line, from a second launch and from the system's URL opener.
//
// Pure functions on UTF-8 text; no Qt, no state. Every argument is compared after `NormalizeArg`
// (blanks trimmed, quote characters stripped from both ends, ASCII lower-cased) because launchers and
// shells hand arguments over with stray quotes ("'--minimized'").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavren::desktop {

// Blanks trimmed, then every double and single quote character stripped from both ends; case kept.
std::string TrimArg(std::string_view arg);
// TrimArg, lower-cased.
std::string NormalizeArg(std::string_view arg);

// True for exactly "--minimized", "-minimized", "--silent" and "-silent" after normalisation.
bool IsStartHiddenArg(std::string_view arg);
// True when any argument (the program name excluded by the caller) asks to start hidden.
bool ShouldStartHidden(const std::vector<std::string>& args);

// The arguments that, normalised, begin with "tavren://", each in its trimmed form (case kept), in
// their order. The caller hands each to `HandleAuthDeepLink`, which checks it again.
std::vector<std::string> DeepLinkArgs(const std::vector<std::string>& args);

// The deep-link rule of `HandleAuthDeepLink`: the trimmed link when, lower-cased, it begins with
// "tavren://"; nothing for an empty text or another scheme (dropped without a message).
std::optional<std::string> AcceptDeepLink(std::string_view url);

}  // namespace tavren::desktop
