/*
 * Looks up reply headers and supplies the sentinel errors, each a function-local static built on
 * first call, so repeated calls return the same object and other static initialisers may use it.
 */
#include "platform/http/request.h"

#include "platform/base/strings.h"

namespace tavren::http {

// The value is copied out, so it may outlive the Response.
std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFold(k, name)) return v;
  return std::nullopt;
}

const base::Error& ErrTLSVerify() {
  static const base::Error e = base::Error::New("tls: failed to verify certificate", base::ErrorKind::kIO);
  return e;
}

const base::Error& ErrBodyTooLarge() {
  static const base::Error e = base::Error::New("reply body too large", base::ErrorKind::kIO);
  return e;
}

const base::Error& ErrIncomplete() {
  static const base::Error e = base::Error::New("reply cut short", base::ErrorKind::kIO);
  return e;
}

}  // namespace tavren::http
