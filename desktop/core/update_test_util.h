// Small file helpers shared by the self-update's tests.
#pragma once

#include <sys/stat.h>

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/encoding.h"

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

}  // namespace tavren::desktop::testutil
