#include "platform/base/random.h"

#include <memory>

namespace tavren::base {

std::mt19937_64& ThreadRandom() {
  thread_local std::unique_ptr<std::mt19937_64> engine;  // a pointer: 8 bytes of every thread's TLS
  if (!engine) engine = std::make_unique<std::mt19937_64>(std::random_device{}());
  return *engine;
}

}  // namespace tavren::base
