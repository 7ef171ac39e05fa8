// Socket calls that asio does not offer portably.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace base {

// Sends what the socket takes without waiting, and returns its count: 0 when it takes
// nothing, or on any error, which the asynchronous write that follows then reports. Only
// while no other write is in flight on the socket. (Windows: always 0, its sockets complete
// writes through the completion port.)
size_t TrySend(boost::asio::ip::tcp::socket& socket, boost::asio::const_buffer buf);

// Options for a listening socket, before its bind. POSIX: SO_REUSEADDR, so that a port whose
// old connections wait in TIME_WAIT can be listened on again. Windows: SO_EXCLUSIVEADDRUSE,
// as SO_REUSEADDR there would let the bind take a port another program listens on (and
// TIME_WAIT does not stand in a listener's way).
void SetListenerOptions(boost::asio::ip::tcp::acceptor& listener, boost::system::error_code& ec);

// TCP keep-alive probes after period of silence, and every period after that. Failures are
// ignored: the connection works without.
void SetKeepAlive(boost::asio::ip::tcp::socket& socket, std::chrono::seconds period);

}  // namespace base
