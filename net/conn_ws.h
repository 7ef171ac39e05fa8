// wsConn: a WebSocket connection seen as a byte stream, the transport of the SSH client.
// Each write is one binary message; reads hand out the payloads of incoming messages in
// order, never bytes of two messages in one read, so message boundaries carry no meaning.
//
// Ownership across suspensions: a read's buffer and a write's bytes are the caller's until
// the call completes, and the wsConn must outlive the call (the SSH connection holds it by
// shared_ptr); one read and one write at a time, as a write's frames are built in a buffer
// of the wsConn. Control frames sent without waiting own their bytes and share the
// WebSocket, so they may complete after the wsConn is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/container/vector.hpp>

#include "base/stream.h"
#include "net/websocket.h"
#include "net/ws_frame.h"

namespace net {

// Outgoing frames: grown without zero-filling, as the masked payload overwrites every byte.
using FrameBuffer = boost::container::vector<uint8_t>;

class wsConn final : public base::Stream {
 public:
  explicit wsConn(std::shared_ptr<WebSocket> ws) : ws_(std::move(ws)) {}

  // The rest of the current message first; then the next whole message, of which the part
  // that does not fit stays for later reads. An empty message reads as 0 bytes, no error.
  // A text message is delivered like a binary one and logged as a warning, at most once a
  // second, so that a flood of them cannot fill the disk. Pings are answered with pongs; a
  // close message is answered with one that repeats its code, and the read fails with
  // websocket::error::closed, which DescribeError names as the peer's close ("websocket:
  // close 1001 (going away): bye"). A close message whose code may not be sent, or whose
  // text is not UTF-8, breaks the protocol. After a failed read every read fails alike.
  boost::asio::awaitable<base::IoResult> ReadSome(boost::asio::mutable_buffer dst) override;
  // One binary message per call, in frames of at most the WebSocket's frame size, masked
  // with keys from the system's random source; on failure the count is 0.
  boost::asio::awaitable<base::IoResult> Write(boost::asio::const_buffer b) override;
  // A WebSocket message stream cannot end one direction only.
  void ShutdownWrite() override {}
  // Closes the network connection at once, without a close message.
  void Close() override { ws_->Close(); }
  std::string RemoteAddress() const override { return ws_->RemoteAddress(); }
  // For websocket::error::closed, the peer's close message as gorilla/websocket's
  // CloseError writes it, its text escaped for one log line.
  std::string DescribeError(const boost::system::error_code& ec) const override;
  std::string LocalAddress() const { return ws_->LocalAddress(); }

  // Absolute deadlines for later reads and writes; a default time point clears one. An
  // operation that outlives its deadline fails with asio::error::timed_out, and the
  // connection is unusable after it. Setting fails only on a closed connection.
  base::Result<void> SetReadDeadline(Clock::time_point t);
  base::Result<void> SetWriteDeadline(Clock::time_point t);
  base::Result<void> SetDeadline(Clock::time_point t);

 private:
  // Reads frames until a message is whole; its payload is then the pieces_, in order.
  boost::asio::awaitable<boost::system::error_code> NextMessage();
  struct Incoming;  // the message being read, and where its frames lie
  // What in_ holds past the at bytes already parsed (empty, and maybe null, before the first Fill).
  std::span<const uint8_t> Unread(size_t at) const { return {in_.get() + inStart_ + at, inEnd_ - inStart_ - at}; }
  // Checks a data frame against the message so far (continuation order, size cap), counts it in.
  boost::system::error_code StartDataFrame(Incoming& m, const WsFrameHeader& h);
  // Steps past a buffered control frame, dropping it from in_ when nothing before it is held;
  // its payload, returned, stays where it is until the next Fill.
  const uint8_t* PassControlFrame(Incoming& m, const WsFrameHeader& h);
  // Answers a ping; a close message ends the reads (readError_) after its answer, or breaks
  // the protocol.
  boost::asio::awaitable<boost::system::error_code> Control(uint8_t opcode, const uint8_t* payload, size_t n);
  // Whether the frame can be held where it lies in in_, with the frames before it.
  bool FitsInPlace(const Incoming& m, const WsFrameHeader& h) const;
  // The buffered frame joins the message in place.
  void HoldInPlace(Incoming& m, const WsFrameHeader& h);
  // The buffer cannot hold the message: what lies in place moves to assembled_, which takes the rest.
  void Gather(Incoming& m);
  // Moves up to n payload bytes from in_ to assembled_; returns how many it held.
  size_t AppendBuffered(size_t n);
  // Reads n payload bytes from the socket straight into assembled_ (in_ holds none).
  boost::asio::awaitable<boost::system::error_code> ReadIntoAssembled(size_t n);
  // The whole message becomes the pieces_ that ReadSome hands out.
  void HandOut(const Incoming& m);
  // Reads until the buffer holds n unread bytes (n at most the buffer's size).
  boost::asio::awaitable<boost::system::error_code> Fill(size_t n);
  // Whether it already does: most frames arrive whole, and a call of Fill costs a frame.
  bool Buffered(size_t n) const { return inEnd_ - inStart_ >= n; }
  // Frames, masks and writes one message.
  boost::asio::awaitable<base::IoResult> SendMessage(boost::asio::const_buffer b);
  // Sends a control frame without waiting for it; close ends the connection once it is sent.
  void SendControl(uint8_t opcode, const uint8_t* payload, size_t n);
  // Answers a ping; waits only when many control frames are still unwritten.
  boost::asio::awaitable<void> Pong(const uint8_t* payload, size_t n);
  // A peer that breaks the protocol: tell it why, end the connection, fail with ec.
  boost::system::error_code Fail(boost::system::error_code ec, uint16_t closeCode);

  std::shared_ptr<WebSocket> ws_;
  std::unique_ptr<uint8_t[]> in_;  // what was read from the socket; in_[inStart_, inEnd_) is unread
  size_t inStart_ = 0, inEnd_ = 0;
  // The current message: its frames' payloads where they lie in in_, or all of it in assembled_.
  std::vector<std::pair<const uint8_t*, size_t>> pieces_;
  size_t piece_ = 0, pieceAt_ = 0;       // where the next byte to hand out lies
  size_t messageSize_ = 0, offset_ = 0;  // bytes before offset_ have been handed out
  std::vector<uint8_t> assembled_;       // a message that in_ cannot hold whole
  boost::system::error_code readError_;
  std::string closeError_;                       // what DescribeError gives for the peer's close message
  std::optional<Clock::time_point> textWarned_;  // when a text message was last logged
  std::shared_ptr<size_t> controlInFlight_ = std::make_shared<size_t>(0);
  FrameBuffer frames_;  // the frames of one write, masked
  Clock::time_point readDeadline_{}, writeDeadline_{};
};

inline std::shared_ptr<wsConn> NewWebSocketConn(std::shared_ptr<WebSocket> ws) {
  return std::make_shared<wsConn>(std::move(ws));
}

}  // namespace net
