// A small HTTP proxy on loopback for tests: CONNECT tunnels and absolute-form requests
// ("POST http://host:port/path"), each piped to its target. Records what it was asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavren::testsupport {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  uint16_t Port() const;
  std::string URL() const;  // "http://127.0.0.1:<port>"
  // The request lines received, e.g. "CONNECT 127.0.0.1:4443 HTTP/1.1".
  std::vector<std::string> RequestLines();
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavren::testsupport
