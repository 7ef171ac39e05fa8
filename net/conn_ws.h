// wsConn: a WebSocket connection seen as a byte stream, the transport of the SSH client.
// Each write is one binary message; reads hand out the payloads of incoming messages in
// order, never bytes of two messages in one read, so message boundaries carry no meaning.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>

#include "base/stream.h"
#include "net/websocket.h"

namespace net {

class wsConn final : public base::Stream {
 public:
  explicit wsConn(std::shared_ptr<WebSocket> ws) : ws_(std::move(ws)) {}

  // The rest of the current message first; then the next whole message, of which the part
  // that does not fit stays for later reads. An empty message reads as 0 bytes, no error.
  // A text message is logged as a warning and delivered like a binary one.
  boost::asio::awaitable<base::IoResult> ReadSome(boost::asio::mutable_buffer dst) override;
  // One binary message per call, in frames of at most the WebSocket's frame size, masked
  // with keys from the system's random source; on failure the count is 0.
  boost::asio::awaitable<base::IoResult> Write(boost::asio::const_buffer b) override;
  // A WebSocket message stream cannot end one direction only.
  void ShutdownWrite() override {}
  // Closes the network connection at once, without a close message.
  void Close() override { ws_->Close(); }
  std::string RemoteAddress() const override { return ws_->RemoteAddress(); }
  std::string LocalAddress() const { return ws_->LocalAddress(); }

  // Absolute deadlines for later reads and writes; a default time point clears one. An
  // operation that outlives its deadline fails with asio::error::timed_out, and the
  // connection is unusable after it. Setting fails only on a closed connection.
  base::Result<void> SetReadDeadline(Clock::time_point t);
  base::Result<void> SetWriteDeadline(Clock::time_point t);
  base::Result<void> SetDeadline(Clock::time_point t);

 private:
  std::shared_ptr<WebSocket> ws_;
  boost::beast::flat_buffer message_;
  std::vector<uint8_t> frames_;  // the frames of one write, masked
  size_t offset_ = 0;  // message_ bytes before this have been handed out
  Clock::time_point readDeadline_{}, writeDeadline_{};
};

inline std::shared_ptr<wsConn> NewWebSocketConn(std::shared_ptr<WebSocket> ws) {
  return std::make_shared<wsConn>(std::move(ws));
}

}  // namespace net
