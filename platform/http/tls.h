// Client-side TLS as every connection of the daemon makes it: the platform's default trust store,
// the server's name (or IP address) checked against its certificate, SNI for names; or, when the
// operator turned verification off, no check at all.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "platform/base/error.h"

namespace tavren::http {

// A client context; with verification on it trusts the default paths (which OpenSSL lets
// SSL_CERT_FILE and SSL_CERT_DIR override).
std::shared_ptr<boost::asio::ssl::context> NewClientTlsContext(bool skipVerify);

// Sets SNI and the expected peer identity on one connection before its handshake.
void PrepareClientTls(SSL* ssl, const std::string& host, bool skipVerify);

// After a failed handshake: why the check refused the server's certificate ("certificate verify
// failed: <reason>"), or empty when the handshake failed for another reason.
std::string VerifyFailure(SSL* ssl);

}  // namespace tavren::http
