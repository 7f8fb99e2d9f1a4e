/*
 * Tests each character against ASCII ranges, so the answer does not depend on the locale and no
 * shell punctuation gets through.
 */
#include "daemon/internal/network/ip.h"

namespace tavren::network {

bool ValidInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(name[0])) return false;
  for (char c : name) {
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace tavren::network
