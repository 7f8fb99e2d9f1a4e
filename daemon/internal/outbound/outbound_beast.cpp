/*
 * Carries `Send` over Beast; a link line takes this or the curl variant.
 */
#include "daemon/internal/outbound/outbound.h"

#include "platform/http/beast.h"

namespace tavren::outbound {

Result<http::Response> Send(const http::Request& req, std::stop_token cancel) {
  return http::BeastPerform(req, std::move(cancel));
}

}  // namespace tavren::outbound
