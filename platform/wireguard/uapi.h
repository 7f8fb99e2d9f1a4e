// The configuration socket: a unix stream socket at <dir>/<interface>.sock (by default
// /var/run/wireguard, where wg(8) looks for userspace interfaces), mode 0600 in a 0700 directory.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/error.h"

namespace tavren::wireguard {

constexpr const char* kDefaultSocketDirectory = "/var/run/wireguard";

class UAPIListener {
 public:
  // Creates the directory when missing, removes a stale socket (one nobody answers on) and listens.
  static Result<std::unique_ptr<UAPIListener>> Listen(const std::string& interface_name,
                                                      const std::string& directory = kDefaultSocketDirectory);
  ~UAPIListener();
  // Blocks until a connection arrives; after Close an error of kind kClosed.
  Result<int> Accept();
  // Wakes Accept, closes the socket and removes its file. Harmless twice.
  void Close();
  const std::string& Path() const { return path_; }

 private:
  UAPIListener(int fd, int wake, std::string path) : fd_(fd), wake_(wake), path_(std::move(path)) {}
  std::mutex mu_;
  int fd_;
  int wake_;
  std::string path_;
  std::atomic<bool> closed_{false};
  std::atomic<int> accepting_{0};
};

}  // namespace tavren::wireguard
