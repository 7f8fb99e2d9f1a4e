/*
 * Carries `Send` over curl; it defines the same symbol, so link only one.
 */
#include "daemon/internal/outbound/outbound.h"

#include "platform/http/curl.h"

namespace tavren::outbound {

Result<http::Response> Send(const http::Request& req, std::stop_token cancel) {
  return http::CurlPerform(req, std::move(cancel));
}

}  // namespace tavren::outbound
