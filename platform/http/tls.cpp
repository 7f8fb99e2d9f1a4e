/*
 * Sets up client TLS in two stages: a context with the trust settings, then per connection the SNI
 * and the identity the certificate must carry. VerifyFailure reads the outcome after a failed
 * handshake.
 */
#include "platform/http/tls.h"

#include <openssl/x509v3.h>

#include "platform/base/format.h"
#include "platform/netaddr/addr.h"

namespace tavren::http {

namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> NewClientTlsContext(bool skipVerify) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  if (!skipVerify) {
    boost::system::error_code ec;
    // Without readable default paths no certificate verifies, which the handshake then reports.
    ctx->set_default_verify_paths(ec);
    ctx->set_verify_mode(ssl::verify_peer, ec);
  } else {
    boost::system::error_code ec;
    ctx->set_verify_mode(ssl::verify_none, ec);
  }
  return ctx;
}

void PrepareClientTls(SSL* ssl, const std::string& host, bool skipVerify) {
  const bool literal = netaddr::Addr::Parse(host).ok();
  // SNI carries names only; an address there is against the protocol.
  if (!literal) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (skipVerify) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return;
  }
  // Chain verification alone would accept a valid certificate issued for another host, so the
  // expected address or name is set here.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    // A pattern such as f*.example.com no longer matches, while *.example.com still does.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Length 0 tells OpenSSL to measure the NUL-terminated name itself.
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
}

std::string VerifyFailure(SSL* ssl) {
  const long v = SSL_get_verify_result(ssl);
  if (v == X509_V_OK) return {};
  return base::Sprintf("certificate verify failed: %s", std::string(X509_verify_cert_error_string(v)));
}

}  // namespace tavren::http
