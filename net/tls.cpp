/*
 * Supplies the certificate rules of a TLS client in three parts, used in order: a context with the
 * trusted roots, the expected peer set on a connection before its handshake, and the error text
 * after a failed one.
 */
#include "net/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>

#include "base/format.h"
#include "base/trust.h"

namespace net {

namespace asio = boost::asio;

base::Result<std::shared_ptr<asio::ssl::context>> NewTlsContext(const TlsConfig& tls) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  if (tls.caFile.empty()) {
    ctx->set_default_verify_paths(ec);
    // Windows keeps its roots in the system store; OpenSSL's default paths hold none there.
    if (!ec) base::AddPlatformRoots(SSL_CTX_get_cert_store(ctx->native_handle()));
  } else {
    ctx->load_verify_file(tls.caFile, ec);
  }
  // Covers both branches above: a caFile that cannot be loaded fails here rather than falling back
  // to the system's roots.
  if (ec) return base::Fail(base::Errorf("tls: trusted roots: %s", base::ErrorCodeText(ec)));
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

void ExpectPeerName(SSL* ssl, const std::string& host) {
  boost::system::error_code aec;
  // Parsing decides which check applies: "::1" is matched against the certificate's addresses, a
  // name against its names and also sent as SNI, which carries no addresses.
  asio::ip::make_address(host, aec);
  if (!aec) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
}

base::Error TlsHandshakeError(SSL* ssl, const std::string& host, const boost::system::error_code& ec) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return base::Errorf("tls: certificate of %s not accepted: %s", host, X509_verify_cert_error_string(verify));
  }
  return base::Errorf("tls handshake with %s: %s", host, base::ErrorCodeText(ec));
}

}  // namespace net
