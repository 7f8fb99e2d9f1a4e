// Small text checks shared by the shell's rules (links, launch documents).
#pragma once

#include <string_view>

namespace tavren::desktop {

// True when the text holds a byte below 0x20 or 0x7f: such a value cannot pass safely into a link
// handed to the system opener, a property list or a desktop entry.
inline bool HasControlCharacter(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace tavren::desktop
