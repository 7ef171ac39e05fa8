/*
 * Reads packets in one coroutine and routes each to the global-request handler, the channel-open
 * handler or the channel it names; a failed read or a routing error ends the connection through
 * Fail(). Request and NewChannel are obligations that move but do not copy: the flag answered_ or
 * decided_ lets one answer through, and the destructor gives a negative one if none was given.
 * Their answers come back through SendReply(), AcceptChannel() and RejectChannel(), which also
 * release the pending counts taken on arrival. All of this state is touched without locks, so it
 * must stay on ex_.
 */
#include "ssh/mux.h"

#include <boost/asio/post.hpp>

#include <utility>

#include "base/format.h"
#include "base/gotext.h"
#include "base/spawn.h"
#include "ssh/messages.h"

namespace ssh {

namespace asio = boost::asio;

std::string RejectionReasonText(uint32_t reason) {
  switch (reason) {
    case kProhibited: return "administratively prohibited";
    case kConnectionFailed: return "connect failed";
    case kUnknownChannelType: return "unknown channel type";
    case kResourceShortage: return "resource shortage";
    // Widened to 64 bits so that a large reason prints unsigned: 4294967295 stays itself instead
    // of becoming -1.
    default: return base::Sprintf("unknown reason %d", int64_t(reason));
  }
}

Mux::Mux(std::shared_ptr<PacketConn> packets, asio::any_io_executor ex, MuxConfig config)
    : packets_(std::move(packets)),
      ex_(std::move(ex)),
      channelOpenTimeout_(config.channelOpenTimeout),
      channelHandler_(std::move(config.channelHandler)),
      globalHandler_(std::move(config.globalRequestHandler)),
      endEvent_(ex_) {}

Mux::~Mux() = default;

// The mux must already be owned by a shared_ptr, because ReadLoop() calls shared_from_this().
void Mux::Start() { base::Spawn(ex_, ReadLoop()); }

asio::awaitable<void> Mux::ReadLoop() {
  auto self = shared_from_this();
  while (!ended_) {
    auto msg = co_await packets_->ReadPacket();
    // The connection may have ended while the read was suspended; a packet that still arrived is
    // dropped.
    if (ended_) break;
    if (!msg) {
      Fail(msg.error());
      break;
    }
    // Dispatch() finishes before the next read, which invalidates msg; whatever outlives this call
    // must be copied out of it. After an error, Fail() sets ended_ and the loop condition stops
    // the loop.
    auto r = Dispatch(*msg);
    if (!r) Fail(r.error());
  }
}

void Mux::Fail(base::Error reason) {
  if (ended_) return;
  // Set before anything else, so that a nested Fail() from a callback below returns at once and
  // the first reason is kept.
  ended_ = true;
  reason_ = std::move(reason);
  // Iterates over a local map: a channel that calls Forget() from OnConnEnded() then erases from
  // the empty member and cannot invalidate this loop.
  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& [id, ch] : channels) ch->OnConnEnded();
  // The handlers may be running right now (and may hold the connection): drop them later.
  asio::post(ex_, [a = std::move(channelHandler_), b = std::move(globalHandler_)] {});
  // A moved-from std::function has an unspecified state, and later code tests these for null.
  channelHandler_ = nullptr;
  globalHandler_ = nullptr;
  packets_->Close();
  endEvent_.Notify();
}

void Mux::Close() {
  // Posted even when called on the executor, so ended_ is still false when Close() returns. The
  // captured pointer keeps the mux alive until the task runs.
  asio::post(ex_, [self = shared_from_this()] { self->Fail(base::Error(ErrClosed, "ssh: connection closed")); });
}

asio::awaitable<base::Error> Mux::Wait() {
  auto self = shared_from_this();
  while (!ended_) co_await endEvent_.Wait();
  co_return reason_;
}

// Skips numbers still in use, which matters once the counter has wrapped: with nextChannelId_ at 7
// and channels 7 and 8 present, it returns 9 and leaves the counter at 10.
uint32_t Mux::AllocateChannelId() {
  while (channels_.contains(nextChannelId_)) ++nextChannelId_;
  return nextChannelId_++;
}

asio::awaitable<base::Result<std::shared_ptr<Channel>>> Mux::OpenChannel(std::string type, Bytes extra, uint32_t window,
                                                                         uint32_t maxPacket, RequestHandler requests) {
  auto self = shared_from_this();
  if (ended_) co_return base::Fail(reason_);
  if (channels_.size() >= kMaxChannels)
    co_return base::Fail(base::Errorf("ssh: too many channels (%d)", int64_t(kMaxChannels)));
  const uint32_t id = AllocateChannelId();
  auto ch = std::make_shared<Channel>(self, id, window, maxPacket, std::move(requests), type, extra);
  // Registered before the open is sent, because Dispatch() finds the channel for the answer in
  // this map.
  channels_[id] = ch;
  Send(ChannelOpenMsg{type, id, window, maxPacket, extra}.Marshal());
  // ReadLoop() keeps running during this wait and routes the answer to ch.
  switch (co_await ch->AwaitOpen(channelOpenTimeout_)) {
    case Channel::OpenAnswer::kConfirmed: co_return ch;
    case Channel::OpenAnswer::kRefused: co_return base::Fail(ch->OpenError());
    case Channel::OpenAnswer::kNone: break;
  }
  // kNone tells only that no answer came; ended_ separates a lost connection from a timeout. The
  // entry in channels_ is not erased here, so a late answer can still be routed.
  if (ended_) co_return base::Fail(reason_);
  auto bound = std::chrono::duration_cast<std::chrono::nanoseconds>(channelOpenTimeout_).count();
  co_return base::Fail(base::Errorf("ssh: no answer to the channel open within %s", base::DurationText(bound)));
}

// Needs at least the type byte in msg. An error returned from here ends the whole connection, not
// just one channel.
base::Result<void> Mux::Dispatch(std::span<const uint8_t> msg) {
  const uint8_t t = msg[0];
  if (t == kMsgGlobalRequest) return OnGlobalRequest(msg);
  if (t == kMsgChannelOpen) return OnChannelOpen(msg);
  if (t < kMsgChannelOpenConfirm || t > kMsgChannelFailure)
    return base::Fail(base::Errorf("ssh: unexpected message type %d", int(t)));
  // Every other message of the connection layer names its channel first.
  WireReader r(msg);
  r.Byte();
  const uint32_t id = r.Uint32();
  if (!r.Ok()) return base::Fail(ParseError(t));
  auto it = channels_.find(id);
  // An unknown number is fatal, so a channel must not be forgotten while the peer may still send
  // messages for it.
  if (it == channels_.end())
    return base::Fail(base::Errorf("ssh: invalid channel %d (message type %d)", int64_t(id), int(t)));
  // Held: the channel may forget itself while it handles the message.
  std::shared_ptr<Channel> ch = it->second;
  return ch->HandlePacket(msg);
}

// One count covers global and channel requests alike, as SendReply() releases both. With 255
// waiting, one more is admitted; with 256 the next fails.
base::Result<void> Mux::AdmitRequest() {
  if (pendingRequests_ >= kMaxPendingRequests)
    return base::Fail(base::Errorf("ssh: more than %d requests wait for an answer", int64_t(kMaxPendingRequests)));
  ++pendingRequests_;
  return {};
}

base::Result<void> Mux::OnGlobalRequest(std::span<const uint8_t> msg) {
  auto m = GlobalRequestMsg::Parse(msg);
  if (!m) return base::Fail(m.error());
  uint64_t slot = 0;
  if (m->wantReply) {
    // Admission comes before the slot: a slot that never gets a reply would hold back the replies
    // of all later ones.
    if (auto admitted = AdmitRequest(); !admitted) return admitted;
    slot = globalReplies_.Assign();
  }
  Request req(weak_from_this(), std::nullopt, slot, std::string(m->type), m->wantReply,
              Bytes(m->data.begin(), m->data.end()));
  // Without a handler, req is destroyed on return and its destructor sends the negative reply.
  if (globalHandler_) globalHandler_(std::move(req));
  return {};
}

base::Result<void> Mux::OnChannelOpen(std::span<const uint8_t> msg) {
  auto m = ChannelOpenMsg::Parse(msg);
  if (!m) return base::Fail(m.error());
  // A refusal concerns this open only, so it returns success and the connection goes on.
  if (!channelHandler_ || pendingOpens_ >= kMaxPendingChannelOpens || channels_.size() >= kMaxChannels) {
    const uint32_t reason = channelHandler_ ? kResourceShortage : kProhibited;
    Send(ChannelOpenFailureMsg{m->senderId, reason, channelHandler_ ? "too many channels" : "not accepted", ""}
             .Marshal());
    return {};
  }
  // Counted before the handler runs, since the handler may decide at once and the decision
  // decrements the count; in the other order the unsigned count could wrap below zero.
  ++pendingOpens_;
  channelHandler_(NewChannel(weak_from_this(), std::string(m->type), Bytes(m->extra.begin(), m->extra.end()),
                             m->senderId, m->window, m->maxPacket));
  return {};
}

base::Result<std::shared_ptr<Channel>> Mux::AcceptChannel(std::string type, Bytes extra, uint32_t peerId,
                                                          uint32_t peerWindow, uint32_t peerMaxPacket, uint32_t window,
                                                          uint32_t maxPacket, RequestHandler requests) {
  // Released even when the connection has ended. NewChannel::decided_ ensures one decrement per
  // open.
  --pendingOpens_;
  if (ended_) return base::Fail(reason_);
  const uint32_t id = AllocateChannelId();
  auto ch = std::make_shared<Channel>(shared_from_this(), id, window, maxPacket, std::move(requests), std::move(type),
                                      std::move(extra));
  // A peer limit of 0 is raised to 1, so the channel is never given a zero packet size.
  ch->Opened(peerId, peerWindow, peerMaxPacket == 0 ? 1 : peerMaxPacket);
  // The channel is opened and registered before the confirmation tells the peer its number, so the
  // peer's first message finds it.
  channels_[id] = ch;
  Send(ChannelOpenConfirmMsg{peerId, id, window, maxPacket, {}}.Marshal());
  return ch;
}

void Mux::RejectChannel(uint32_t peerId, uint32_t reason, const std::string& message) {
  --pendingOpens_;
  Send(ChannelOpenFailureMsg{peerId, reason, message, ""}.Marshal());
}

void Mux::SendReply(std::optional<uint32_t> channel, uint64_t slot, bool ok, std::span<const uint8_t> payload) {
  if (pendingRequests_ > 0) --pendingRequests_;
  if (ended_) return;
  if (channel) {
    // The reply is dropped if the channel has gone meanwhile.
    if (auto it = channels_.find(*channel); it != channels_.end()) it->second->SendReply(slot, ok);
    return;
  }
  // Replies may be given in any order but leave by slot: if slot 1 is answered before slot 0, it
  // waits, and answering 0 sends both. The lambda may capture by reference because Put() calls it
  // before returning.
  globalReplies_.Put(slot, GlobalReplyMsg{ok, payload}.Marshal(), [&](Bytes reply) { Send(std::move(reply)); });
}

Request::Request(std::weak_ptr<Mux> mux, std::optional<uint32_t> channel, uint64_t slot, std::string type,
                 bool wantReply, Bytes payload)
    : mux_(std::move(mux)),
      channel_(channel),
      slot_(slot),
      type_(std::move(type)),
      wantReply_(wantReply),
      payload_(std::move(payload)) {}

Request::~Request() {
  if (wantReply_ && !answered_) Reply(false);
}

Request::Request(Request&& other) noexcept
    : mux_(std::move(other.mux_)),
      channel_(other.channel_),
      slot_(other.slot_),
      type_(std::move(other.type_)),
      wantReply_(other.wantReply_),
      answered_(std::exchange(other.answered_, true)),
      payload_(std::move(other.payload_)) {}

Request& Request::operator=(Request&& other) noexcept {
  if (this != &other) {
    // Must run before the members are overwritten, while mux_, channel_ and slot_ still describe
    // the old request.
    if (wantReply_ && !answered_) Reply(false);
    mux_ = std::move(other.mux_);
    channel_ = other.channel_;
    slot_ = other.slot_;
    type_ = std::move(other.type_);
    wantReply_ = other.wantReply_;
    answered_ = other.answered_;
    payload_ = std::move(other.payload_);
    other.answered_ = true;
  }
  return *this;
}

// Only the first call counts. The payload is used for global requests alone, as SendReply() hands
// a channel just the slot and ok.
void Request::Reply(bool ok, std::span<const uint8_t> payload) {
  if (answered_ || !wantReply_) {
    answered_ = true;
    return;
  }
  answered_ = true;
  if (auto mux = mux_.lock()) mux->SendReply(channel_, slot_, ok, payload);
}

NewChannel::NewChannel(std::weak_ptr<Mux> mux, std::string type, Bytes extra, uint32_t peerId, uint32_t peerWindow,
                       uint32_t peerMaxPacket)
    : mux_(std::move(mux)),
      type_(std::move(type)),
      extra_(std::move(extra)),
      peerId_(peerId),
      peerWindow_(peerWindow),
      peerMaxPacket_(peerMaxPacket) {}

NewChannel::~NewChannel() {
  if (!decided_) Reject(kProhibited, "not accepted");
}

NewChannel::NewChannel(NewChannel&& other) noexcept
    : mux_(std::move(other.mux_)),
      type_(std::move(other.type_)),
      extra_(std::move(other.extra_)),
      peerId_(other.peerId_),
      peerWindow_(other.peerWindow_),
      peerMaxPacket_(other.peerMaxPacket_),
      decided_(std::exchange(other.decided_, true)) {}

NewChannel& NewChannel::operator=(NewChannel&& other) noexcept {
  if (this != &other) {
    if (!decided_) Reject(kProhibited, "not accepted");
    mux_ = std::move(other.mux_);
    type_ = std::move(other.type_);
    extra_ = std::move(other.extra_);
    peerId_ = other.peerId_;
    peerWindow_ = other.peerWindow_;
    peerMaxPacket_ = other.peerMaxPacket_;
    decided_ = other.decided_;
    other.decided_ = true;
  }
  return *this;
}

base::Result<std::shared_ptr<Channel>> NewChannel::Accept(uint32_t window, uint32_t maxPacket,
                                                          RequestHandler requests) {
  if (decided_) return base::Fail("ssh: channel open already answered");
  // Marked before the connection is checked, so an Accept() that fails cannot be retried and the
  // destructor does not reject afterwards.
  decided_ = true;
  auto mux = mux_.lock();
  if (!mux) return base::Fail("ssh: connection closed");
  // type_ and extra_ are copied, not moved, so ChannelType() and ExtraData() still work after
  // acceptance.
  return mux->AcceptChannel(type_, extra_, peerId_, peerWindow_, peerMaxPacket_, window, maxPacket,
                            std::move(requests));
}

void NewChannel::Reject(uint32_t reason, const std::string& message) {
  if (decided_) return;
  decided_ = true;
  if (auto mux = mux_.lock()) mux->RejectChannel(peerId_, reason, message);
}

}  // namespace ssh
