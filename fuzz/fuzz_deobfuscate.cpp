// A datagram received on the shared socket: deobfuscated with the built-in key (in place, as the
// receive path does), and with a cipher-less obfuscator.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "daemon/internal/obfs/obfuscator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto obfs = tavren::obfs::Obfuscator::NewDefault();
  static tavren::obfs::Obfuscator plain{std::nullopt};
  std::vector<uint8_t> buf(data, data + size);
  if (auto n = obfs->TryDeobfuscate(buf); n && *n > buf.size()) __builtin_trap();
  std::vector<uint8_t> again(data, data + size);
  if (obfs->Deobfuscate(again) > again.size()) __builtin_trap();
  (void)obfs->IsObfuscated(again);
  (void)plain.TryDeobfuscate(buf);
  return 0;
}
