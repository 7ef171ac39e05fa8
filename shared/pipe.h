// Joins two byte streams until both directions are done; joins a stream from the service to
// a local TCP address.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/stream.h"
#include "shared/connstats.h"
#include "shared/logger.h"

namespace shared {

struct PipeCounts {
  int64_t sent = 0;      // copied from src to dst
  int64_t received = 0;  // copied from dst to src
};

// Copies both ways. The end of one direction is passed on as a half-close and the other
// direction goes on; both streams are closed once both directions have ended, or at once
// when a read or write fails. Writes "In pipe" and then the line "in close" to the console.
// Never fails. Runs on the streams' executor; both must outlive the call.
boost::asio::awaitable<PipeCounts> Pipe(base::Stream& src, base::Stream& dst);

// Connects src (a channel the service opened) to remoteHost:remotePort and pipes them,
// logging at debug level through l. An empty host is this machine: 127.0.0.1, then ::1,
// without a name lookup. A failed dial closes src and leaves connStats alone.
boost::asio::awaitable<void> HandleTCPStream(Logger l, ConnStats& connStats, std::shared_ptr<base::Stream> src,
                                             std::string remoteHost, std::string remotePort);

}  // namespace shared
