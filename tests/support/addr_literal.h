// Address literals in tests: a literal the test knows to be valid, so a typo fails the test at once
// (value() on an error) instead of passing an empty address along.
#pragma once

#include "platform/netaddr/addr.h"

namespace tavren::testsupport {

inline netaddr::Addr A(const char* s) { return netaddr::Addr::Parse(s).value(); }

}  // namespace tavren::testsupport
