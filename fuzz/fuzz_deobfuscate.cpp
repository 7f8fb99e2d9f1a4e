// A datagram received on the shared socket: deobfuscated with the built-in key (in place, as the
// receive path does), and with a cipher-less obfuscator. The input cut into several datagrams goes
// through the batch form, which must agree with one datagram at a time.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <optional>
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

  // Cut points from the first bytes: up to 40 datagrams, more than one pass of the batch kernel.
  std::vector<std::vector<uint8_t>> parts;
  size_t at = 0;
  for (size_t i = 0; at < size && parts.size() < 40; i++) {
    size_t len = std::min(size - at, size_t(data[i % size]) + 1);
    parts.emplace_back(data + at, data + at + len);
    at += len;
  }
  auto single = parts;
  std::vector<std::span<uint8_t>> spans(parts.begin(), parts.end());
  std::vector<std::optional<size_t>> lens(parts.size());
  obfs->TryDeobfuscateBatch(spans, lens);
  for (size_t i = 0; i < parts.size(); i++) {
    if (obfs->TryDeobfuscate(single[i]) != lens[i] || single[i] != parts[i]) __builtin_trap();
  }
  return 0;
}
