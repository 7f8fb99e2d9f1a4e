// A request to the local API: the first line is "METHOD TARGET", the rest the body. The request goes
// through the whole filter and router (no callbacks installed), and the body through every decoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/api/api.h"
#include "daemon/internal/logger/logger.h"

namespace api = tavren::api;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string_view head = in.substr(0, nl), body = nl == std::string_view::npos ? "" : in.substr(nl + 1);
  auto sp = head.find(' ');
  api::API::Request req;
  req.method = std::string(head.substr(0, sp));
  req.target = sp == std::string_view::npos ? "/" : std::string(head.substr(sp + 1));
  req.headers["host"] = "localhost";
  req.body = std::string(body);
  static bool quiet = [] {
    // Request log lines would flood the fuzzer's output.
    tavren::logger::SetOutput(tavren::logger::FuncOutput([](std::string_view) { return tavren::Error(); }));
    return true;
  }();
  (void)quiet;
  static tavren::async::FakeClock clock;
  static api::API* server = new api::API("", "/nonexistent/fuzz.sock", clock);
  (void)server->Handle(req);
  if (auto r = api::DecodeConnectionRequest(body); r.ok()) (void)r->String();
  if (auto r = api::DecodeMetadataChangeRequest(body); r.ok()) (void)r->String();
  (void)api::DecodeJITConnectionRequest(body);
  (void)api::DecodePowerModeRequest(body);
  (void)api::DecodeUserTokenRequest(body);
  return 0;
}
