// The TLS step of a dial: to an https proxy, to the target, or both, the second inside the
// first. Chain and name are both checked.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"

namespace net {

// Certificate checks. Default: the system's trusted roots, which OpenSSL lets a test or an
// operator replace with the SSL_CERT_FILE and SSL_CERT_DIR environment variables.
struct TlsConfig {
  std::string caFile;  // when set, the only trusted roots
};

// The certificate checks of one dial, for the proxy and the target alike.
base::Result<std::shared_ptr<boost::asio::ssl::context>> NewTlsContext(const TlsConfig& tls);

// Has ssl accept only a certificate for host, a name or an address.
void ExpectPeerName(SSL* ssl, const std::string& host);
// The error of a failed handshake with host: the certificate's fault when it was refused.
base::Error TlsHandshakeError(SSL* ssl, const std::string& host, const boost::system::error_code& ec);

// Starts TLS on s as a client of host, whose certificate must carry that name or address.
// s and host must outlive the handshake.
template <class Next>
boost::asio::awaitable<base::Result<void>> TlsHandshake(boost::asio::ssl::stream<Next>& s, const std::string& host) {
  // The chain alone would accept any valid certificate: the name must match too.
  ExpectPeerName(s.native_handle(), host);
  auto [ec] = co_await s.async_handshake(boost::asio::ssl::stream_base::client,
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return base::Fail(TlsHandshakeError(s.native_handle(), host, ec));
  co_return base::Result<void>();
}

}  // namespace net
