// The SSH-2 client's connection layer (RFC 4254): the channel mux and the requests, over the
// handshake layer's packets; it knows nothing of keys. NewClientConn builds the layers: the
// packet transport, the handshake layer over it, authentication, then this connection.
//
//   auto conn = co_await ssh::NewClientConn(stream, "host", config);   // handshake + auth
//   auto ch = co_await (*conn)->OpenChannel("corvane-connect", {}, 2 << 20, 32768);
//   co_await (*ch)->Write(...); co_await (*ch)->ReadSome(...);            // base::Stream
//   base::Error why = co_await (*conn)->Wait();                          // the end and its reason
//   (*conn)->Close();                                                     // from any thread
//
// Everything except Close() runs on the stream's executor (the network thread).
//
// Ownership: the connection lives while its reader task runs, until it has ended; the handlers
// it calls often hold it in turn, and Fail() drops them, which breaks that cycle. Requests,
// channel opens and channels hold it weakly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/stream.h"
#include "ssh/event.h"
#include "ssh/handshake.h"
#include "ssh/keys.h"

namespace ssh {

class Conn;
class Channel;

// The reason Wait() gives once Close() has ended the connection: our own clean end, told apart
// from failures by kind (Is(ErrClosed)), not by its text.
inline constexpr base::ErrorKind ErrClosed{"closed by us"};

// RFC 4254 section 5.2: the window is a 32-bit count.
inline constexpr uint64_t kMaxWindow = 0xffffffffu;
// Server-opened channels waiting for the caller's decision; more are refused at once.
inline constexpr size_t kMaxPendingChannelOpens = 64;
// Open channels per connection; opens beyond are refused (resource shortage).
inline constexpr size_t kMaxChannels = 4096;
// Requests from the server waiting for an answer; more end the connection.
inline constexpr size_t kMaxPendingRequests = 256;
// Least room of a piece of received channel data waiting for its reader: small packets share
// pieces, so that the heap held follows the bytes, whatever the packet sizes.
inline constexpr size_t kHoldBlock = 4096;

// A global or channel request from the server. Answer with Reply(); one dropped without an
// answer is answered negatively when it wants a reply. Replies go out in request order
// (RFC 4254 sections 4 and 5.4). It holds its connection weakly: one kept past the end of the
// connection answers nothing.
class Request {
 public:
  // The reply owed moves with it: the moved-from request is inert, as if answered.
  Request(Request&& other) noexcept;
  // The request overwritten is answered first, as if dropped.
  Request& operator=(Request&& other) noexcept;
  ~Request();

  const std::string& Type() const { return type_; }
  bool WantReply() const { return wantReply_; }
  const Bytes& Payload() const { return payload_; }
  void Reply(bool ok, std::span<const uint8_t> payload = {});

 private:
  friend class Conn;
  Request() = default;

  std::weak_ptr<Conn> conn_;
  std::optional<uint32_t> channel_;  // local id, or none for a global request
  uint64_t slot_ = 0;
  std::string type_;
  bool wantReply_ = false;
  bool answered_ = false;
  Bytes payload_;
};

using RequestHandler = std::function<void(Request)>;

// A channel the server asks to open. Accept or Reject it; one dropped undecided is rejected.
// It holds its connection weakly, like Request.
class NewChannel {
 public:
  // The decision owed moves with it: the moved-from open is inert, as if decided.
  NewChannel(NewChannel&& other) noexcept;
  // The open overwritten is rejected first, as if dropped.
  NewChannel& operator=(NewChannel&& other) noexcept;
  ~NewChannel();

  const std::string& ChannelType() const { return type_; }
  const Bytes& ExtraData() const { return extra_; }
  base::Result<std::shared_ptr<Channel>> Accept(uint32_t window, uint32_t maxPacket, RequestHandler requests = {});
  void Reject(uint32_t reason, const std::string& message);

 private:
  friend class Conn;
  NewChannel() = default;

  std::weak_ptr<Conn> conn_;
  std::string type_;
  Bytes extra_;
  uint32_t peerId_ = 0, peerWindow_ = 0, peerMaxPacket_ = 0;
  bool decided_ = false;
};

using ChannelHandler = std::function<void(NewChannel)>;

struct ClientConfig {
  std::string user;
  std::string password;
  // Sent as it stands (without CR LF); the bridge sends "SSH-corvane-v0.1-client".
  std::string clientVersion = "SSH-2.0-corvane";
  // Decides about the server's key, after its signature over the exchange hash verified.
  HostKeyCallback hostKeyCallback;
  // Bound on identification, key exchange and authentication together.
  std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(45);
  // Bound on the wait for the answer to a channel open.
  std::chrono::steady_clock::duration channelOpenTimeout = std::chrono::seconds(45);
  // Bytes in either direction after which the client starts a new key exchange.
  uint64_t rekeyThreshold = uint64_t(1) << 30;
  // Channels the server opens, and its global requests; without a handler, opens are
  // refused and requests answered negatively.
  ChannelHandler channelHandler;
  RequestHandler globalRequestHandler;
  // Empty lists mean our defaults, in our order of preference.
  std::vector<std::string> kexAlgorithms, hostKeyAlgorithms, ciphers, macs;
};

// Runs the handshake and authentication over stream; the connection then runs by itself.
boost::asio::awaitable<base::Result<std::shared_ptr<Conn>>> NewClientConn(std::shared_ptr<base::Stream> stream,
                                                                          std::string hostname, ClientConfig config);

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<base::Stream> stream, std::string hostname, ClientConfig config,
       boost::asio::any_io_executor ex);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens a channel; a refusal is an error naming the server's reason and description, and so
  // is no answer within the configured bound. A late confirmation is answered with a close.
  boost::asio::awaitable<base::Result<std::shared_ptr<Channel>>> OpenChannel(std::string type, Bytes extra,
                                                                             uint32_t window, uint32_t maxPacket,
                                                                             RequestHandler requests = {});

  void HandleChannelOpen(ChannelHandler handler) { channelHandler_ = std::move(handler); }
  void HandleGlobalRequests(RequestHandler handler) { globalHandler_ = std::move(handler); }

  // Completes when the connection has ended, with the reason.
  boost::asio::awaitable<base::Error> Wait();
  // Ends the connection; safe from any thread, a second call does nothing.
  void Close();
  // Starts a new key exchange unless one is running.
  void RequestKeyChange();

  bool Ended() const { return ended_; }
  const std::string& ServerVersion() const { return handshake_.ServerVersion(); }
  const Bytes& SessionId() const { return handshake_.SessionId(); }
  const Algorithms& Negotiated() const { return handshake_.Negotiated(); }
  bool StrictKex() const { return handshake_.StrictKex(); }
  // Key exchanges completed, the first included.
  int KeyExchanges() const { return handshake_.KeyExchanges(); }
  KexGuess FirstKexGuess() const { return handshake_.FirstKexGuess(); }
  const boost::asio::any_io_executor& Executor() const { return ex_; }

 private:
  friend class Channel;
  friend class Request;
  friend class NewChannel;
  friend boost::asio::awaitable<base::Result<std::shared_ptr<Conn>>> NewClientConn(std::shared_ptr<base::Stream>,
                                                                                   std::string, ClientConfig);

  // Sets the connection up: the handshake layer's start and first key exchange, then
  // authentication.
  boost::asio::awaitable<base::Result<void>> Handshake();
  boost::asio::awaitable<void> ReadLoop();
  base::Result<void> Dispatch(std::span<const uint8_t> msg);
  base::Result<void> OnChannelOpen(std::span<const uint8_t> msg);
  base::Result<void> OnGlobalRequest(std::span<const uint8_t> msg);
  base::Result<void> OnChannelMessage(std::span<const uint8_t> msg);

  void Send(Bytes payload) { handshake_.WritePacket(std::move(payload)); }
  void SendReply(std::optional<uint32_t> channel, uint64_t slot, bool ok, std::span<const uint8_t> payload);
  // Ends the connection with reason; the first reason stays.
  void Fail(base::Error reason);
  void ForgetChannel(uint32_t localId);
  uint32_t AllocateChannelId();

  ClientConfig config_;
  boost::asio::any_io_executor ex_;
  HandshakeTransport handshake_;
  bool handshakeDone_ = false;
  bool handshakeTimedOut_ = false;

  ChannelHandler channelHandler_;
  RequestHandler globalHandler_;
  std::unordered_map<uint32_t, std::shared_ptr<Channel>> channels_;
  uint32_t nextChannelId_ = 0;
  size_t pendingOpens_ = 0;

  // Replies held back until the earlier requests are answered.
  struct ReplyOrder {
    uint64_t next = 0;      // slot of the next reply to send
    uint64_t assigned = 0;  // slots handed out
    std::unordered_map<uint64_t, Bytes> ready;
  };
  ReplyOrder globalReplies_;
  size_t pendingRequests_ = 0;

  bool ended_ = false;
  base::Error reason_;
  Event endEvent_;
};

// One channel (RFC 4254 section 5) as a byte stream: ShutdownWrite sends EOF, Close sends
// CLOSE. Extended data (stderr) is counted against the window and dropped.
class Channel final : public base::Stream, public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::shared_ptr<Conn> conn, uint32_t localId, uint32_t window, uint32_t maxPacket, RequestHandler requests);
  ~Channel() override;

  boost::asio::awaitable<base::IoResult> ReadSome(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<base::IoResult> Write(boost::asio::const_buffer buf) override;
  void ShutdownWrite() override;
  void Close() override;
  std::string RemoteAddress() const override { return remoteAddress_; }

  uint32_t LocalId() const { return localId_; }
  const std::string& ChannelType() const { return type_; }
  const Bytes& ExtraData() const { return extra_; }

 private:
  friend class Conn;
  friend class NewChannel;
  friend class Request;

  enum class State { kOpening, kOpen, kRefused, kGone };

  base::Result<void> OnData(std::span<const uint8_t> data, bool extended);
  // Keeps data for the reader, after what waits already.
  void Hold(std::span<const uint8_t> data);
  base::Result<void> OnWindowAdjust(uint32_t n);
  void OnEof();
  void OnClose();
  void OnConnEnded();
  void MaybeForget();
  void GrantWindow();

  std::weak_ptr<Conn> conn_;  // reset when the channel is gone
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
  Conn::ReplyOrder replies_;
  Event event_;
};

// The text for a channel open failure reason (RFC 4254 section 5.1).
std::string RejectionReasonText(uint32_t reason);

}  // namespace ssh
