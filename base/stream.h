// The one byte-stream interface of the data path: a TCP connection, an SSH channel and the
// WebSocket adapter all implement it, so the SSH client runs over any of them and Pipe joins
// any two. Every stream lives on the network thread's io_context; call it only from there.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace base {

using IoResult = std::pair<boost::system::error_code, size_t>;

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads what is there, at most buf's size. End of stream is boost::asio::error::eof.
  // A read of 0 bytes without error is not the end (an empty WebSocket message gives one):
  // callers read again.
  virtual boost::asio::awaitable<IoResult> ReadSome(boost::asio::mutable_buffer buf) = 0;

  // Writes all of buf unless an error stops it; the count is what was written. One write at
  // a time: callers that share a stream serialise their writes.
  virtual boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer buf) = 0;

  // Ends the write direction only (TCP shutdown, SSH EOF); reading goes on. A stream that
  // cannot half-close does nothing here.
  virtual void ShutdownWrite() = 0;

  // Ends both directions and wakes pending operations. A second call does nothing.
  virtual void Close() = 0;

  // The peer's address for messages, for example "127.0.0.1:9222".
  virtual std::string RemoteAddress() const = 0;

  // The text for an error this stream gave, where the code alone cannot say it (a WebSocket
  // peer's close message names a status and a reason); empty where the code's message is
  // the text.
  virtual std::string DescribeError(const boost::system::error_code&) const { return {}; }
};

}  // namespace base
