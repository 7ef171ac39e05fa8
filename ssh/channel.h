// One channel (RFC 4254 section 5) as a byte stream. It handles its own messages, which the mux
// routes to it by channel number, and sends through the mux's packet seam; the mux keeps the
// table of channels and nothing of their state.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/stream.h"
#include "ssh/event.h"
#include "ssh/request.h"
#include "ssh/wire.h"

namespace ssh {

class Mux;

// RFC 4254 section 5.2: the window is a 32-bit count.
inline constexpr uint64_t kMaxWindow = 0xffffffffu;
// Least room of a piece of received channel data waiting for its reader: small packets share
// pieces, so that the heap held follows the bytes, whatever the packet sizes.
inline constexpr size_t kHoldBlock = 4096;

// ShutdownWrite sends EOF, Close sends CLOSE. Extended data (stderr) is counted against the
// window and dropped. Runs on the mux's executor.
class Channel final : public base::Stream, public std::enable_shared_from_this<Channel> {
 public:
  Channel(const std::shared_ptr<Mux>& mux, uint32_t localId, uint32_t window, uint32_t maxPacket,
          RequestHandler requests, std::string type, Bytes extra);
  ~Channel() override;

  boost::asio::awaitable<base::IoResult> ReadSome(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<base::IoResult> Write(boost::asio::const_buffer buf) override;
  void ShutdownWrite() override;
  void Close() override;
  std::string RemoteAddress() const override { return remoteAddress_; }

  uint32_t LocalId() const { return localId_; }
  const std::string& ChannelType() const { return type_; }
  const Bytes& ExtraData() const { return extra_; }

  // The mux's side.
  enum class OpenAnswer { kConfirmed, kRefused, kNone };
  // Waits for the answer to our open, at most bound. kNone: no answer in time, or the
  // connection ended; a confirmation after the bound is answered with a close.
  boost::asio::awaitable<OpenAnswer> AwaitOpen(std::chrono::steady_clock::duration bound);
  // The server's refusal, after kRefused.
  const base::Error& OpenError() const { return openError_; }
  // Open from the start: a channel the server asked for and we accepted.
  void Opened(uint32_t remoteId, uint32_t remoteWindow, uint32_t remoteMaxPacket);
  // A message for this channel (confirmation, failure, data, EOF, close, request, window); an
  // error breaks the connection.
  base::Result<void> HandlePacket(std::span<const uint8_t> msg);
  // The reply of a request of this channel, in its turn.
  void SendReply(uint64_t slot, bool ok);
  // The connection ended under the channel.
  void OnConnEnded();

 private:
  enum class State { kOpening, kOpen, kRefused, kGone };

  base::Result<void> OnOpenAnswer(std::span<const uint8_t> msg);
  base::Result<void> OnRequest(std::span<const uint8_t> msg);
  base::Result<void> OnData(std::span<const uint8_t> data, bool extended);
  // Keeps data for the reader, after what waits already.
  void Hold(std::span<const uint8_t> data);
  base::Result<void> OnWindowAdjust(uint32_t n);
  void OnEof();
  void OnClose();
  void MaybeForget();
  void GrantWindow();

  std::weak_ptr<Mux> mux_;  // reset when the channel is gone
  uint32_t localId_;
  uint32_t remoteId_ = 0;
  std::string type_;
  Bytes extra_;
  std::string remoteAddress_;
  State state_ = State::kOpening;
  base::Error openError_;
  bool confirmed_ = false;    // the server took the channel, whatever became of it since
  bool openGivenUp_ = false;  // nobody waits for the open's answer any more

  uint32_t windowSize_;                              // what we grant
  uint64_t localWindow_;                             // what the peer may still send
  uint64_t consumed_ = 0;                            // read by the caller, not yet granted again
  std::chrono::steady_clock::time_point lastGrant_;  // of the last window adjust
  static constexpr auto kGrantPause = std::chrono::milliseconds(1);
  uint32_t maxPacketIn_;
  uint64_t remoteWindow_ = 0;
  uint32_t remoteMaxPacket_ = 0;

  // Received, not read yet, in pieces freed once read, so unread bytes never move and a
  // drained channel holds nothing. Reading goes on at in_[inHead_], byte inAt_.
  std::vector<Bytes> in_;
  size_t inHead_ = 0, inAt_ = 0;
  size_t inBytes_ = 0;
  // The buffer of a reader waiting in ReadSome, and what OnData put there. Borrowed: it is the
  // reader's, valid only while that reader is suspended, and cleared before it resumes.
  boost::asio::mutable_buffer reader_;
  size_t handed_ = 0;
  bool eofReceived_ = false, closeReceived_ = false;
  bool eofSent_ = false, closeSent_ = false;
  bool closedLocally_ = false;          // Close() called: reads end with operation_aborted
  boost::system::error_code endError_;  // set when the connection ended under us

  RequestHandler requestHandler_;
  ReplyOrder replies_;
  Event event_;
};

}  // namespace ssh
