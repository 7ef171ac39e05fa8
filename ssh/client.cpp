#include "ssh/client.h"

#include <openssl/crypto.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

#include "base/format.h"
#include "base/gotext.h"
#include "base/spawn.h"
#include "ssh/auth.h"

namespace ssh {

namespace asio = boost::asio;

namespace {

base::Error Unexpected(uint8_t got) { return base::Errorf("ssh: unexpected message type %d", int(got)); }

}  // namespace

std::string RejectionReasonText(uint32_t reason) {
  switch (reason) {
    case kProhibited: return "administratively prohibited";
    case kConnectionFailed: return "connect failed";
    case kUnknownChannelType: return "unknown channel type";
    case kResourceShortage: return "resource shortage";
    default: return base::Sprintf("unknown reason %d", int64_t(reason));
  }
}

Conn::Conn(std::shared_ptr<base::Stream> stream, std::string hostname, ClientConfig config, asio::any_io_executor ex)
    : config_(std::move(config)),
      ex_(ex),
      handshake_(std::move(stream),
                 HandshakeConfig{.hostname = std::move(hostname),
                                 .clientVersion = std::move(config_.clientVersion),
                                 .hostKeyCallback = std::move(config_.hostKeyCallback),
                                 .rekeyThreshold = config_.rekeyThreshold,
                                 .rekeyTimeout = config_.handshakeTimeout,
                                 .kexAlgorithms = std::move(config_.kexAlgorithms),
                                 .hostKeyAlgorithms = std::move(config_.hostKeyAlgorithms),
                                 .ciphers = std::move(config_.ciphers),
                                 .macs = std::move(config_.macs)},
                 ex),
      channelHandler_(std::move(config_.channelHandler)),
      globalHandler_(std::move(config_.globalRequestHandler)),
      endEvent_(ex) {}

Conn::~Conn() = default;

asio::awaitable<base::Result<std::shared_ptr<Conn>>> NewClientConn(std::shared_ptr<base::Stream> stream,
                                                                   std::string hostname, ClientConfig config) {
  auto ex = co_await asio::this_coro::executor;
  if (!config.hostKeyCallback) co_return base::Fail("ssh: must specify a host key callback");
  auto conn = std::make_shared<Conn>(std::move(stream), std::move(hostname), std::move(config), ex);
  conn->handshake_.OnWriteFailure([weak = std::weak_ptr<Conn>(conn)](base::Error reason) {
    if (auto c = weak.lock()) c->Fail(std::move(reason));
  });

  // One deadline over the whole handshake: on expiry the stream is closed, which ends
  // whatever read or write the handshake waits in.
  auto timer = std::make_shared<asio::steady_timer>(ex, conn->config_.handshakeTimeout);
  timer->async_wait([weak = std::weak_ptr<Conn>(conn)](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock(); c && !c->handshakeDone_) {
      c->handshakeTimedOut_ = true;
      c->handshake_.CloseStream();
    }
  });
  auto done = co_await conn->Handshake();
  timer->cancel();
  if (done && conn->ended_) done = base::Fail(conn->reason_);
  if (!done) {
    base::Error err = done.error();
    if (conn->handshakeTimedOut_) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(conn->config_.handshakeTimeout).count();
      err = base::Errorf("ssh: handshake failed: no answer within %dms", int64_t(ms));
    } else if (conn->ended_ && !conn->reason_.Message().empty()) {
      err = conn->reason_;
    }
    conn->Fail(err);
    co_return base::Fail(err);
  }
  conn->handshakeDone_ = true;
  conn->handshake_.SetEstablished();
  base::Spawn(ex, conn->ReadLoop());
  co_return conn;
}

asio::awaitable<base::Result<void>> Conn::Handshake() {
  auto started = co_await handshake_.Start(shared_from_this());
  if (!started) co_return started;
  // The service and password requests wait until the first key exchange is done; reading the
  // answer runs that exchange.
  auto done = co_await Authenticate(handshake_, config_.user, config_.password);
  OPENSSL_cleanse(config_.password.data(), config_.password.size());
  co_return done;
}

void Conn::RequestKeyChange() {
  if (!ended_) handshake_.RequestKeyChange();
}

asio::awaitable<void> Conn::ReadLoop() {
  auto self = shared_from_this();
  while (!ended_) {
    auto msg = co_await handshake_.ReadPacket();
    if (ended_) break;
    if (!msg) {
      Fail(msg.error());
      break;
    }
    auto r = Dispatch(*msg);
    if (!r) Fail(r.error());
  }
}

void Conn::Fail(base::Error reason) {
  if (ended_) return;
  ended_ = true;
  reason_ = std::move(reason);
  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& [id, ch] : channels) ch->OnConnEnded();
  // The handlers may be running right now (and may hold the connection): drop them later.
  asio::post(ex_, [a = std::move(channelHandler_), b = std::move(globalHandler_)] {});
  channelHandler_ = nullptr;
  globalHandler_ = nullptr;
  handshake_.Close();
  endEvent_.Notify();
}

void Conn::Close() {
  asio::post(ex_, [self = shared_from_this()] { self->Fail(base::Error(ErrClosed, "ssh: connection closed")); });
}

asio::awaitable<base::Error> Conn::Wait() {
  auto self = shared_from_this();
  while (!ended_) co_await endEvent_.Wait();
  co_return reason_;
}

uint32_t Conn::AllocateChannelId() {
  while (channels_.contains(nextChannelId_)) ++nextChannelId_;
  return nextChannelId_++;
}

void Conn::ForgetChannel(uint32_t localId) { channels_.erase(localId); }

asio::awaitable<base::Result<std::shared_ptr<Channel>>> Conn::OpenChannel(std::string type, Bytes extra,
                                                                          uint32_t window, uint32_t maxPacket,
                                                                          RequestHandler requests) {
  auto self = shared_from_this();
  if (ended_) co_return base::Fail(reason_);
  if (channels_.size() >= kMaxChannels)
    co_return base::Fail(base::Errorf("ssh: too many channels (%d)", int64_t(kMaxChannels)));
  uint32_t id = AllocateChannelId();
  auto ch = std::make_shared<Channel>(self, id, window, maxPacket, std::move(requests));
  ch->type_ = type;
  ch->extra_ = extra;
  channels_[id] = ch;
  Send(ChannelOpenMsg{type, id, window, maxPacket, extra}.Marshal());
  // A server that stops answering must not hold the caller, and its local connection, for ever.
  asio::steady_timer timer(ex_, config_.channelOpenTimeout);
  timer.async_wait([weak = std::weak_ptr<Channel>(ch)](const boost::system::error_code& ec) {
    auto c = weak.lock();
    if (ec || !c) return;
    c->openGivenUp_ = true;
    c->event_.Notify();
  });
  while (ch->state_ == Channel::State::kOpening && !ended_ && !ch->openGivenUp_) co_await ch->event_.Wait();
  timer.cancel();
  // Confirmed counts, not open now: the server may have closed it already, its data still waiting.
  if (ch->confirmed_ && !ch->openGivenUp_) co_return ch;
  if (ch->state_ == Channel::State::kRefused) co_return base::Fail(ch->openError_);
  if (ended_) co_return base::Fail(reason_);
  // The channel keeps its number until the server answers after all: see OnChannelMessage.
  ch->openGivenUp_ = true;
  ch->requestHandler_ = nullptr;
  auto bound = std::chrono::duration_cast<std::chrono::nanoseconds>(config_.channelOpenTimeout).count();
  co_return base::Fail(base::Errorf("ssh: no answer to the channel open within %s", base::DurationText(bound)));
}

base::Result<void> Conn::Dispatch(std::span<const uint8_t> msg) {
  uint8_t t = msg[0];
  if (t == kMsgGlobalRequest) return OnGlobalRequest(msg);
  if (t == kMsgChannelOpen) return OnChannelOpen(msg);
  if (t >= kMsgChannelOpenConfirm && t <= kMsgChannelFailure) return OnChannelMessage(msg);
  return base::Fail(Unexpected(t));
}

base::Result<void> Conn::OnGlobalRequest(std::span<const uint8_t> msg) {
  auto m = GlobalRequestMsg::Parse(msg);
  if (!m) return base::Fail(m.error());
  Request req;
  req.conn_ = weak_from_this();
  req.type_ = m->type;
  req.wantReply_ = m->wantReply;
  req.payload_.assign(m->data.begin(), m->data.end());
  if (m->wantReply) {
    if (pendingRequests_ >= kMaxPendingRequests)
      return base::Fail(base::Errorf("ssh: more than %d requests wait for an answer", int64_t(kMaxPendingRequests)));
    ++pendingRequests_;
    req.slot_ = globalReplies_.assigned++;
  }
  if (globalHandler_) globalHandler_(std::move(req));
  return {};
}

base::Result<void> Conn::OnChannelOpen(std::span<const uint8_t> msg) {
  auto m = ChannelOpenMsg::Parse(msg);
  if (!m) return base::Fail(m.error());
  if (!channelHandler_ || pendingOpens_ >= kMaxPendingChannelOpens || channels_.size() >= kMaxChannels) {
    uint32_t reason = channelHandler_ ? kResourceShortage : kProhibited;
    Send(ChannelOpenFailureMsg{m->senderId, reason, channelHandler_ ? "too many channels" : "not accepted", ""}
             .Marshal());
    return {};
  }
  NewChannel nc;
  nc.conn_ = weak_from_this();
  nc.type_ = m->type;
  nc.extra_.assign(m->extra.begin(), m->extra.end());
  nc.peerId_ = m->senderId;
  nc.peerWindow_ = m->window;
  nc.peerMaxPacket_ = m->maxPacket;
  ++pendingOpens_;
  channelHandler_(std::move(nc));
  return {};
}

base::Result<void> Conn::OnChannelMessage(std::span<const uint8_t> msg) {
  uint8_t t = msg[0];
  WireReader r(msg);
  r.Byte();
  uint32_t id = r.Uint32();
  if (!r.Ok()) return base::Fail(ParseError(t));
  auto it = channels_.find(id);
  if (it == channels_.end())
    return base::Fail(base::Errorf("ssh: invalid channel %d (message type %d)", int64_t(id), int(t)));
  std::shared_ptr<Channel> ch = it->second;
  if (t == kMsgChannelOpenConfirm || t == kMsgChannelOpenFailure) {
    if (ch->state_ != Channel::State::kOpening)
      return base::Fail(base::Errorf("ssh: channel %d: open answer for a channel already open", int64_t(id)));
    if (t == kMsgChannelOpenConfirm) {
      auto m = ChannelOpenConfirmMsg::Parse(msg);
      if (!m) return base::Fail(m.error());
      if (m->maxPacket == 0) return base::Fail(base::Errorf("ssh: channel %d: maximum packet size 0", int64_t(id)));
      ch->remoteId_ = m->senderId;
      ch->remoteWindow_ = m->window;
      ch->remoteMaxPacket_ = m->maxPacket;
      ch->state_ = Channel::State::kOpen;
      ch->confirmed_ = true;
      if (ch->openGivenUp_) {
        // Too late: closed at once, and forgotten once the server answers the close.
        ch->Close();
        return {};
      }
    } else {
      auto m = ChannelOpenFailureMsg::Parse(msg);
      if (!m) return base::Fail(m.error());
      ch->openError_ =
          base::Errorf("ssh: rejected: %s (%s)", RejectionReasonText(m->reason), base::EscapePeerText(m->message));
      ch->state_ = Channel::State::kRefused;
      ForgetChannel(id);
    }
    ch->event_.Notify();
    return {};
  }
  if (ch->state_ != Channel::State::kOpen)
    return base::Fail(base::Errorf("ssh: channel %d: message type %d before it is open", int64_t(id), int(t)));
  switch (t) {
    case kMsgChannelWindowAdjust: {
      auto m = WindowAdjustMsg::Parse(msg);
      if (!m) return base::Fail(m.error());
      return ch->OnWindowAdjust(m->bytes);
    }
    case kMsgChannelData:
    case kMsgChannelExtendedData: {
      auto m = ChannelDataMsg::Parse(msg);
      if (!m) return base::Fail(m.error());
      return ch->OnData(m->data, m->extended);
    }
    case kMsgChannelEof: ch->OnEof(); return {};
    case kMsgChannelClose: ch->OnClose(); return {};
    case kMsgChannelRequest: {
      auto m = ChannelRequestMsg::Parse(msg);
      if (!m) return base::Fail(m.error());
      Request req;
      req.conn_ = weak_from_this();
      req.channel_ = id;
      req.type_ = m->type;
      req.wantReply_ = m->wantReply;
      req.payload_.assign(m->data.begin(), m->data.end());
      if (m->wantReply) {
        if (pendingRequests_ >= kMaxPendingRequests)
          return base::Fail(
              base::Errorf("ssh: more than %d requests wait for an answer", int64_t(kMaxPendingRequests)));
        ++pendingRequests_;
        req.slot_ = ch->replies_.assigned++;
      }
      if (ch->requestHandler_) ch->requestHandler_(std::move(req));
      return {};
    }
    default:
      // CHANNEL_SUCCESS and CHANNEL_FAILURE answer requests, and we send none.
      return base::Fail(Unexpected(t));
  }
}

void Conn::SendReply(std::optional<uint32_t> channel, uint64_t slot, bool ok, std::span<const uint8_t> payload) {
  if (pendingRequests_ > 0) --pendingRequests_;
  if (ended_) return;
  ReplyOrder* order = &globalReplies_;
  std::shared_ptr<Channel> ch;
  if (channel) {
    auto it = channels_.find(*channel);
    if (it == channels_.end()) return;
    ch = it->second;
    order = &ch->replies_;
  }
  if (ch) {
    order->ready[slot] =
        ChannelSimpleMsg{uint8_t(ok ? kMsgChannelSuccess : kMsgChannelFailure), ch->remoteId_}.Marshal();
  } else {
    order->ready[slot] = GlobalReplyMsg{ok, payload}.Marshal();
  }
  for (auto it = order->ready.find(order->next); it != order->ready.end(); it = order->ready.find(order->next)) {
    if (!ch || !ch->closeSent_) Send(std::move(it->second));
    order->ready.erase(it);
    ++order->next;
  }
}

Request::~Request() {
  if (wantReply_ && !answered_) Reply(false);
}

Request::Request(Request&& other) noexcept
    : conn_(std::move(other.conn_)),
      channel_(other.channel_),
      slot_(other.slot_),
      type_(std::move(other.type_)),
      wantReply_(other.wantReply_),
      answered_(std::exchange(other.answered_, true)),
      payload_(std::move(other.payload_)) {}

Request& Request::operator=(Request&& other) noexcept {
  if (this != &other) {
    if (wantReply_ && !answered_) Reply(false);
    conn_ = std::move(other.conn_);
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

void Request::Reply(bool ok, std::span<const uint8_t> payload) {
  if (answered_ || !wantReply_) {
    answered_ = true;
    return;
  }
  answered_ = true;
  if (auto conn = conn_.lock()) conn->SendReply(channel_, slot_, ok, payload);
}

NewChannel::~NewChannel() {
  if (!decided_) Reject(kProhibited, "not accepted");
}

NewChannel::NewChannel(NewChannel&& other) noexcept
    : conn_(std::move(other.conn_)),
      type_(std::move(other.type_)),
      extra_(std::move(other.extra_)),
      peerId_(other.peerId_),
      peerWindow_(other.peerWindow_),
      peerMaxPacket_(other.peerMaxPacket_),
      decided_(std::exchange(other.decided_, true)) {}

NewChannel& NewChannel::operator=(NewChannel&& other) noexcept {
  if (this != &other) {
    if (!decided_) Reject(kProhibited, "not accepted");
    conn_ = std::move(other.conn_);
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
  decided_ = true;
  auto conn = conn_.lock();
  if (!conn) return base::Fail("ssh: connection closed");
  --conn->pendingOpens_;
  if (conn->ended_) return base::Fail(conn->reason_);
  uint32_t id = conn->AllocateChannelId();
  auto ch = std::make_shared<Channel>(conn, id, window, maxPacket, std::move(requests));
  ch->type_ = type_;
  ch->extra_ = extra_;
  ch->remoteId_ = peerId_;
  ch->remoteWindow_ = peerWindow_;
  ch->remoteMaxPacket_ = peerMaxPacket_ == 0 ? 1 : peerMaxPacket_;
  ch->state_ = Channel::State::kOpen;
  conn->channels_[id] = ch;
  conn->Send(ChannelOpenConfirmMsg{peerId_, id, window, maxPacket, {}}.Marshal());
  return ch;
}

void NewChannel::Reject(uint32_t reason, const std::string& message) {
  if (decided_) return;
  decided_ = true;
  auto conn = conn_.lock();
  if (!conn) return;
  --conn->pendingOpens_;
  conn->Send(ChannelOpenFailureMsg{peerId_, reason, message, ""}.Marshal());
}

}  // namespace ssh
