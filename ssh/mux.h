// The connection layer (RFC 4254): the channel mux and the requests, over the packet seam. It
// routes each channel message by number to its channel and knows nothing of keys or of how
// packets travel.
//
// Ownership: the mux lives while its reader task runs, until it has ended; the handlers it
// calls often hold it in turn, and Fail() drops them, which breaks that cycle. Requests,
// channel opens and channels hold it weakly. Everything but Close() runs on its executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "ssh/channel.h"
#include "ssh/event.h"
#include "ssh/packet_conn.h"
#include "ssh/request.h"

namespace ssh {

// The reason Wait() gives once Close() has ended the connection: our own clean end, told apart
// from failures by kind (Is(ErrClosed)), not by its text.
inline constexpr base::ErrorKind ErrClosed{"closed by us"};

// Server-opened channels waiting for the caller's decision; more are refused at once.
inline constexpr size_t kMaxPendingChannelOpens = 64;
// Open channels per connection; opens beyond are refused (resource shortage).
inline constexpr size_t kMaxChannels = 4096;
// Requests from the server waiting for an answer; more end the connection.
inline constexpr size_t kMaxPendingRequests = 256;

// A channel the server asks to open. Accept or Reject it; one dropped undecided is rejected.
// It holds its mux weakly, like Request.
class NewChannel {
 public:
  NewChannel(std::weak_ptr<Mux> mux, std::string type, Bytes extra, uint32_t peerId, uint32_t peerWindow,
             uint32_t peerMaxPacket);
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
  std::weak_ptr<Mux> mux_;
  std::string type_;
  Bytes extra_;
  uint32_t peerId_ = 0, peerWindow_ = 0, peerMaxPacket_ = 0;
  bool decided_ = false;
};

using ChannelHandler = std::function<void(NewChannel)>;

struct MuxConfig {
  // Bound on the wait for the answer to a channel open.
  std::chrono::steady_clock::duration channelOpenTimeout = std::chrono::seconds(45);
  // Channels the server opens, and its global requests; without a handler, opens are
  // refused and requests answered negatively.
  ChannelHandler channelHandler;
  RequestHandler globalRequestHandler;
};

class Mux : public std::enable_shared_from_this<Mux> {
 public:
  Mux(std::shared_ptr<PacketConn> packets, boost::asio::any_io_executor ex, MuxConfig config);
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Starts reading and routing packets.
  void Start();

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
  // Ends the connection with reason, and the packet seam under it; the first reason stays.
  void Fail(base::Error reason);
  bool Ended() const { return ended_; }
  // Channels open or opening, counted against kMaxChannels.
  size_t ChannelCount() const { return channels_.size(); }
  const base::Error& Reason() const { return reason_; }
  const boost::asio::any_io_executor& Executor() const { return ex_; }

  // For the mux's channels, requests and channel opens.
  PacketConn& Packets() { return *packets_; }
  void Send(Bytes payload) { packets_->WritePacket(std::move(payload)); }
  void Forget(uint32_t localId) { channels_.erase(localId); }
  // Counts a request that wants a reply against the bound; beyond it the connection ends.
  base::Result<void> AdmitRequest();
  void SendReply(std::optional<uint32_t> channel, uint64_t slot, bool ok, std::span<const uint8_t> payload);
  // A decision on a server's open (each ends its wait as pending).
  base::Result<std::shared_ptr<Channel>> AcceptChannel(std::string type, Bytes extra, uint32_t peerId,
                                                       uint32_t peerWindow, uint32_t peerMaxPacket, uint32_t window,
                                                       uint32_t maxPacket, RequestHandler requests);
  void RejectChannel(uint32_t peerId, uint32_t reason, const std::string& message);

 private:
  boost::asio::awaitable<void> ReadLoop();
  base::Result<void> Dispatch(std::span<const uint8_t> msg);
  base::Result<void> OnChannelOpen(std::span<const uint8_t> msg);
  base::Result<void> OnGlobalRequest(std::span<const uint8_t> msg);
  uint32_t AllocateChannelId();

  std::shared_ptr<PacketConn> packets_;
  boost::asio::any_io_executor ex_;
  std::chrono::steady_clock::duration channelOpenTimeout_;
  ChannelHandler channelHandler_;
  RequestHandler globalHandler_;
  std::unordered_map<uint32_t, std::shared_ptr<Channel>> channels_;
  uint32_t nextChannelId_ = 0;
  size_t pendingOpens_ = 0;
  ReplyOrder globalReplies_;
  size_t pendingRequests_ = 0;

  bool ended_ = false;
  base::Error reason_;
  Event endEvent_;
};

// The text for a channel open failure reason (RFC 4254 section 5.1).
std::string RejectionReasonText(uint32_t reason);

}  // namespace ssh
