// The SOCKS5 proxy step of a dial (RFC 1928), with a user and password (RFC 1929) when the
// proxy URL has a user. The target's host goes to the proxy as written: socks5 and socks5h
// alike leave the name to the proxy.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "net/coalescing_stream.h"
#include "net/route.h"

namespace net {

// Asks the proxy at the far end of hop to connect to target, logging in as proxy's user.
// Errors read "socks5: ..." or name the field that does not fit. hop, target and proxy must
// outlive the exchange.
boost::asio::awaitable<base::Result<void>> Socks5Connect(CoalescingStream::Hop& hop, const Target& target,
                                                         const Proxy& proxy);

}  // namespace net
