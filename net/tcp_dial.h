// The first step of every dial towards the service or a proxy: resolve, connect, and set the
// socket up for a connection that leaves the machine. The one other TCP dial is the proxy
// tunnel's to Cypress's local proxy (DialLocal in shared/pipe.cpp): on the same machine, with
// no keep-alive, and with texts of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "base/tcp_stream.h"

namespace net {

// The keep-alive probes of every dialled socket: the first after this long without traffic,
// then one each period, as Go's dialer sends them, so that a path that dies silently ends
// its connection rather than leaving it open for ever.
inline constexpr std::chrono::seconds kKeepAlivePeriod{15};

// Resolves host and connects to the first of its addresses that answers; the socket sends
// small writes at once and keep-alive probes every kKeepAlivePeriod. Errors read
// "lookup <host>: <cause>" or "connect: <cause>". A cancellation ends the lookup as well as
// the connect (a lookup already under way still finishes first: the system's resolver
// cannot be interrupted).
boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> DialTcp(std::string host, std::string port);

// DialTcp as a base::Stream, its errors prefixed "dial tcp <host>:<port>: ".
boost::asio::awaitable<base::Result<std::shared_ptr<base::TcpStream>>> DialTcpStream(std::string host,
                                                                                     std::string port);

}  // namespace net
