// The dial under the WebSocket client and the HTTP API requests, in steps: TCP to the first
// hop (net/tcp_dial.h), TLS to an https proxy, the proxy's CONNECT (net/http_connect.h) or
// SOCKS5 exchange (net/socks5.h), then TLS to the target (net/tls.h). One dial path serves
// both, so proxy and certificate rules cannot drift apart.
//
// Ownership across suspensions: the stream, and every argument taken by reference, must
// outlive the dial; a caller co_awaits it at once.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"
#include "net/coalescing_stream.h"
#include "net/deadline.h"
#include "net/route.h"
#include "net/tls.h"

namespace net {

// What the requests after a dial need to know of it.
struct Dialed {
  // The dial ended at an HTTP proxy that takes the target's requests in absolute form
  // ("GET http://host:port/path HTTP/1.1"), with proxyAuthorization as their
  // Proxy-Authorization header when that is not empty.
  bool absoluteForm = false;
  std::string proxyAuthorization;
};

// Connects stream to target, through proxyUrl when it is not empty, then starts TLS when the
// target asks for it. Unbounded: run it under a deadline (WithDeadline). Errors never show
// the proxy's password.
boost::asio::awaitable<base::Result<Dialed>> Dial(CoalescingStream& stream, const Target& target,
                                                  const std::string& proxyUrl, const TlsConfig& tls,
                                                  ProxyRules rules = ProxyRules::kWebSocket);

}  // namespace net
