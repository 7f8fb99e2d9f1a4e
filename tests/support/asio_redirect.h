// The completion token the test servers' coroutines use: the error lands in `ec` instead of being thrown,
// so a peer that goes away mid-exchange ends that exchange, never the server's thread.
#pragma once

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tavren::testsupport {

inline auto Redirect(boost::system::error_code& ec) {
  return boost::asio::redirect_error(boost::asio::use_awaitable, ec);
}

}  // namespace tavren::testsupport
