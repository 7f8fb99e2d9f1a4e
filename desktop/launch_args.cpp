/*
 * Cleans raw launch arguments before judging them: switches are compared in lower case, while deep
 * links are matched in lower case but handed back with their case kept.
 */
#include "desktop/launch_args.h"

#include "platform/base/strings.h"

namespace tavren::desktop {
namespace {
constexpr std::string_view kScheme = "tavren://";

bool IsQuote(char c) { return c == '"' || c == '\''; }
}  // namespace

std::string TrimArg(std::string_view arg) {
  std::string s = base::TrimSpace(arg);
  // The two ends close in on each other, and b < e stops them on text made only of quotes: for ''
  // b reaches 2, equal to e, and the result is empty.
  size_t b = 0, e = s.size();
  while (b < e && IsQuote(s[b])) ++b;
  while (e > b && IsQuote(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string NormalizeArg(std::string_view arg) { return base::ToLower(TrimArg(arg)); }

bool IsStartHiddenArg(std::string_view arg) {
  const std::string a = NormalizeArg(arg);
  return a == "--minimized" || a == "-minimized" || a == "--silent" || a == "-silent";
}

bool ShouldStartHidden(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (IsStartHiddenArg(a)) return true;
  return false;
}

std::vector<std::string> DeepLinkArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args)
    if (base::HasPrefix(NormalizeArg(a), kScheme)) out.push_back(TrimArg(a));
  return out;
}

std::optional<std::string> AcceptDeepLink(std::string_view url) {
  std::string link = TrimArg(url);
  if (link.empty() || !base::HasPrefix(base::ToLower(link), kScheme)) return std::nullopt;
  return link;
}

}  // namespace tavren::desktop
