// The HTTP proxy step of a dial: a CONNECT request, after which the connection is the
// target's.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "net/coalescing_stream.h"
#include "net/route.h"

namespace net {

// Asks the proxy at the far end of hop to connect to target, with authorization as the
// Proxy-Authorization header when it is not empty. Anything but a 2xx answer fails, and so
// does an answer followed by data before the target has spoken. hop, target and
// authorization must outlive the exchange.
boost::asio::awaitable<base::Result<void>> HttpConnect(CoalescingStream::Hop& hop, const Target& target,
                                                       const std::string& authorization);

}  // namespace net
