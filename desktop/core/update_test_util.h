// Small file helpers shared by the self-update's tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/encoding.h"
#include "platform/sys/command_runner.h"
#include "platform/sys/process.h"

namespace tavren::desktop::testutil {

inline std::string Sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return base::HexEncode(std::span<const uint8_t>(d, sizeof d));
}

// Writes the file (creating its folders) and sets its mode.
inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The line a started program writes to `path`, once it is whole (waits up to 15 s, returning what is
// there by then): the shell creates the file before echo writes to it, so the file's existence alone
// is too early to read it.
inline std::string ReadLineOnceWritten(const std::string& path) {
  std::string text;
  for (int i = 0; i < 1500; ++i) {
    text = ReadFile(path);
    if (!text.empty() && text.back() == '\n') break;
    ::usleep(10000);
  }
  return text;
}

// An image holding an entry named "../escaped", a name no packing tool writes: tests use it to pin
// that an unpacked or mounted update never reaches outside its folder. Lay out `src` with one entry
// named kEscapePlaceholder where the escaping name belongs; the image is packed uncompressed and
// that name is rewritten in place. Returns false (and the test fails) when the packer's layout no
// longer shows the name exactly once.
inline constexpr char kEscapePlaceholder[] = "zz-escaped";
inline constexpr char kEscapingName[] = "../escaped";
static_assert(sizeof kEscapePlaceholder == sizeof kEscapingName);

inline bool MakeEscapingImage(const std::string& src, const std::string& image) {
  auto made = sys::NewProcessRunner()->Run({"mksquashfs", src, image, "-quiet", "-no-progress", "-noappend",
                                            "-all-root", "-noI", "-noD", "-noF", "-noX", "-processors", "1"});
  if (made.exit_code != 0) return false;
  std::string bytes = ReadFile(image);
  const size_t at = bytes.find(kEscapePlaceholder);
  if (at == std::string::npos || bytes.find(kEscapePlaceholder, at + 1) != std::string::npos) return false;
  bytes.replace(at, sizeof kEscapingName - 1, kEscapingName);
  std::ofstream(image, std::ios::binary | std::ios::trunc) << bytes;
  return true;
}

}  // namespace tavren::desktop::testutil
