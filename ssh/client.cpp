#include "ssh/client.h"

// GCC 12 misreads the deallocation of coroutine frames (Asio's awaitable frames) and warns
// falsely here under some optimisation and sanitizer settings.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <openssl/crypto.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/gotext.h"
#include "base/spawn.h"
#include "ssh/kex.h"

namespace ssh {

namespace asio = boost::asio;

namespace {

const std::vector<std::string>& Or(const std::vector<std::string>& configured,
                                   const std::vector<std::string>& defaults) {
  return configured.empty() ? defaults : configured;
}

bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string Join(const std::vector<std::string>& list, const char* sep) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : sep) + s;
  return out;
}

base::Error Unexpected(uint8_t got) { return base::Errorf("ssh: unexpected message type %d", int(got)); }

}  // namespace

std::string RejectionReasonText(uint32_t reason) {
  switch (reason) {
    case kProhibited:
      return "administratively prohibited";
    case kConnectionFailed:
      return "connect failed";
    case kUnknownChannelType:
      return "unknown channel type";
    case kResourceShortage:
      return "resource shortage";
    default:
      return base::Sprintf("unknown reason %d", int64_t(reason));
  }
}

Conn::Conn(std::shared_ptr<base::Stream> stream, std::string hostname, ClientConfig config,
           asio::any_io_executor ex)
    : stream_(stream),
      hostname_(std::move(hostname)),
      config_(std::move(config)),
      ex_(ex),
      transport_(std::move(stream)),
      writeEvent_(ex),
      roomEvent_(ex),
      channelHandler_(std::move(config_.channelHandler)),
      globalHandler_(std::move(config_.globalRequestHandler)),
      endEvent_(ex) {}

Conn::~Conn() { transport_.ClearKeys(); }

asio::awaitable<base::Result<std::shared_ptr<Conn>>> NewClientConn(std::shared_ptr<base::Stream> stream,
                                                                  std::string hostname, ClientConfig config) {
  auto ex = co_await asio::this_coro::executor;
  if (!config.hostKeyCallback) co_return base::Fail("ssh: must specify a host key callback");
  auto conn = std::make_shared<Conn>(std::move(stream), std::move(hostname), std::move(config), ex);

  // One deadline over the whole handshake: on expiry the stream is closed, which ends
  // whatever read or write the handshake waits in.
  auto timer = std::make_shared<asio::steady_timer>(ex, conn->config_.handshakeTimeout);
  timer->async_wait([weak = std::weak_ptr<Conn>(conn)](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock(); c && !c->handshakeDone_) {
      c->handshakeTimedOut_ = true;
      c->stream_->Close();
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
  base::Spawn(ex, conn->ReadLoop());
  co_return conn;
}

asio::awaitable<base::Result<void>> Conn::Handshake() {
  auto version = co_await transport_.ExchangeVersions(config_.clientVersion);
  if (!version) co_return base::Fail(version.error());
  serverVersion_ = *version;
  base::Spawn(ex_, WriteLoop());
  SendKexInit();
  // The service request waits in the queue until the first key exchange is done; reading
  // the answer runs that exchange.
  auto done = co_await Authenticate();
  OPENSSL_cleanse(config_.password.data(), config_.password.size());
  co_return done;
}

asio::awaitable<base::Result<void>> Conn::Authenticate() {
  Send(ServiceRequestMsg{"ssh-userauth"}.Marshal());
  auto read = [this]() -> asio::awaitable<base::Result<std::span<const uint8_t>>> {
    while (true) {
      auto m = co_await ReadMessage();
      if (!m || (*m)[0] != kMsgUserAuthBanner) co_return m;
    }
  };
  auto m = co_await read();
  if (!m) co_return base::Fail(m.error());
  if ((*m)[0] != kMsgServiceAccept) co_return base::Fail(UnexpectedMessageError(kMsgServiceAccept, (*m)[0]));

  std::vector<std::string> tried;
  // Like Go's client: "none" first, which also tells the methods the server allows.
  for (std::string method : {"none", "password"}) {
    Bytes req = UserAuthRequestMsg{config_.user, "ssh-connection", method, config_.password}.Marshal();
    Send(std::move(req));
    tried.push_back(method);
    m = co_await read();
    if (!m) co_return base::Fail(m.error());
    if ((*m)[0] == kMsgUserAuthSuccess) co_return base::Result<void>{};
    if ((*m)[0] != kMsgUserAuthFailure) co_return base::Fail(UnexpectedMessageError(kMsgUserAuthFailure, (*m)[0]));
    auto failure = UserAuthFailureMsg::Parse(*m);
    if (!failure) co_return base::Fail(failure.error());
    if (method == "none" && !Contains(failure->methods, "password")) break;
  }
  co_return base::Fail(base::Errorf("ssh: unable to authenticate, attempted methods [%s], no supported methods remain",
                                    Join(tried, " ")));
}

void Conn::SendKexInit() {
  KexInitMsg m;
  RandomBytes(m.cookie);
  m.kexAlgos = Or(config_.kexAlgorithms, SupportedKexAlgorithms());
  if (kexCount_ == 0) m.kexAlgos.push_back(kStrictKexClient);
  m.hostKeyAlgos = Or(config_.hostKeyAlgorithms, SupportedHostKeyAlgorithms());
  m.ciphersClientServer = m.ciphersServerClient = Or(config_.ciphers, SupportedCiphers());
  m.macsClientServer = m.macsServerClient = Or(config_.macs, SupportedMacs());
  m.compressionClientServer = m.compressionServerClient = {"none"};
  ourKexInit_ = m.Marshal();
  ourKexInitMsg_ = std::move(m);
  sentKexInit_ = true;
  kexBlocked_ = true;
  SendKex(ourKexInit_);
}

void Conn::RequestKeyChange() {
  if (!ended_ && handshakeDone_ && !sentKexInit_) SendKexInit();
}

asio::awaitable<base::Result<void>> Conn::RunKex(std::span<const uint8_t> serverKexInitIn) {
  Bytes serverKexInit(serverKexInitIn.begin(), serverKexInitIn.end());
  auto theirs = KexInitMsg::Parse(serverKexInit);
  if (!theirs) co_return base::Fail(theirs.error());
  bool first = kexCount_ == 0;
  if (first && Contains(theirs->kexAlgos, kStrictKexServer)) {
    strict_ = true;
    if (transport_.ReadSeq() != 1)
      co_return base::Fail(base::Error("ssh: strict key exchange violated: KEXINIT was not the first packet"));
  }
  if (!sentKexInit_) SendKexInit();
  auto algos = Negotiate(ourKexInitMsg_, *theirs);
  if (!algos) co_return base::Fail(algos.error());
  // A wrong guess of the server's means its first key exchange packet is to be dropped.
  bool skipGuess = theirs->firstKexFollows && (theirs->kexAlgos.empty() || theirs->kexAlgos[0] != algos->kex ||
                                               theirs->hostKeyAlgos.empty() ||
                                               theirs->hostKeyAlgos[0] != algos->hostKey);
  auto method = NewKexMethod(algos->kex);
  if (!method) co_return base::Fail(method.error());
  SendKex(KexEcdhInitMsg{(*method)->ClientPublic(), (*method)->UsesMpint()}.Marshal());

  // During the first exchange under strict rules nothing but its own messages may arrive.
  bool lenient = !(strict_ && first);
  auto next = [&](uint8_t expected) -> asio::awaitable<base::Result<std::span<const uint8_t>>> {
    while (true) {
      auto p = co_await transport_.ReadPacket();
      if (!p) co_return p;
      uint8_t t = (*p)[0];
      if (t == kMsgDisconnect) {
        auto d = DisconnectMsg::Parse(*p);
        if (!d) co_return base::Fail(d.error());
        co_return base::Fail(
            base::Errorf("ssh: disconnect, reason %d: %s", int64_t(d->reason), base::EscapePeerText(d->message)));
      }
      if (lenient && (t == kMsgIgnore || t == kMsgDebug)) continue;
      if (skipGuess && t == kMsgKexEcdhInit) {
        skipGuess = false;
        continue;
      }
      if (t != expected) co_return base::Fail(UnexpectedMessageError(expected, t));
      co_return p;
    }
  };

  auto p = co_await next(kMsgKexEcdhReply);
  if (!p) co_return base::Fail(p.error());
  auto reply = KexEcdhReplyMsg::Parse(*p, (*method)->UsesMpint());
  if (!reply) co_return base::Fail(reply.error());
  auto key = PublicKey::Parse(reply->hostKey);
  if (!key) co_return base::Fail(key.error());
  if (key->Type() != KeyTypeFor(algos->hostKey))
    co_return base::Fail(base::Errorf("ssh: host key type %s does not match the negotiated %s", key->Type(),
                                      algos->hostKey));
  auto secret = (*method)->Agree(reply->serverPub);
  if (!secret) co_return base::Fail(secret.error());
  const char* hash = (*method)->Hash();
  Bytes h = ExchangeHash(hash, {config_.clientVersion,
                                serverVersion_, ourKexInit_, serverKexInit, reply->hostKey,
                                (*method)->ClientPublic(), reply->serverPub, (*method)->UsesMpint(),
                                secret->magnitude});
  // The signature proves the server holds the key; only then does the caller judge the key.
  auto verified = key->Verify(algos->hostKey, h, reply->signature);
  if (!verified) co_return base::Fail(base::Errorf("ssh: handshake failed: %w", verified.error()));
  if (first) {
    sessionId_ = h;
    auto accepted = config_.hostKeyCallback(hostname_, stream_->RemoteAddress(), *key);
    if (!accepted) co_return base::Fail(base::Errorf("ssh: handshake failed: %w", accepted.error()));
    hostKey_ = *key;
  } else if (key->Marshal() != hostKey_->Marshal()) {
    co_return base::Fail(base::Error("ssh: handshake failed: host key changed in a later key exchange"));
  }

  auto derive = [&](char iv, char k, char mac, const std::string& cipher, const std::string& macName) {
    const CipherInfo* info = FindCipher(cipher);
    DirectionKeys keys;
    size_t ivSize = info != nullptr ? info->ivSize : 0, keySize = info != nullptr ? info->keySize : 0;
    keys.iv = DeriveKey(hash, secret->magnitude, h, iv, sessionId_, ivSize);
    keys.key = DeriveKey(hash, secret->magnitude, h, k, sessionId_, keySize);
    if (!macName.empty()) keys.macKey = DeriveKey(hash, secret->magnitude, h, mac, sessionId_, MacKeySize(macName));
    return NewCipher(cipher, macName, keys);
  };
  auto out = derive('A', 'C', 'E', algos->cipherOut, algos->macOut);
  if (!out) co_return base::Fail(out.error());
  auto in = derive('B', 'D', 'F', algos->cipherIn, algos->macIn);
  if (!in) co_return base::Fail(in.error());
  OPENSSL_cleanse(h.data(), h.size());

  SendKex(Writer(kMsgNewKeys).Take(), std::move(*out));
  p = co_await next(kMsgNewKeys);
  if (!p) co_return base::Fail(p.error());
  transport_.SetReadCipher(std::move(*in));
  if (strict_) transport_.ResetReadSeq();
  algorithms_ = *algos;
  sentKexInit_ = false;
  bytesIn_ = 0;
  ++kexCount_;
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<std::span<const uint8_t>>> Conn::ReadMessage() {
  while (true) {
    auto p = co_await transport_.ReadPacket();
    if (!p) co_return p;
    bytesIn_ += p->size();
    uint8_t t = (*p)[0];
    switch (t) {
      case kMsgDisconnect: {
        auto d = DisconnectMsg::Parse(*p);
        if (!d) co_return base::Fail(d.error());
        co_return base::Fail(
            base::Errorf("ssh: disconnect, reason %d: %s", int64_t(d->reason), base::EscapePeerText(d->message)));
      }
      case kMsgIgnore:
      case kMsgDebug:
        continue;
      case kMsgUnimplemented: {
        // We send nothing optional, so this only tells of a peer that is behind; go on.
        auto u = UnimplementedMsg::Parse(*p);
        if (!u) co_return base::Fail(u.error());
        continue;
      }
      case kMsgKexInit: {
        auto r = co_await RunKex(*p);
        if (!r) co_return base::Fail(r.error());
        continue;
      }
      default:
        if (kexCount_ == 0) co_return base::Fail(UnexpectedMessageError(kMsgKexInit, t));
        if (handshakeDone_ && bytesIn_ > config_.rekeyThreshold) RequestKeyChange();
        co_return p;
    }
  }
}

asio::awaitable<void> Conn::ReadLoop() {
  auto self = shared_from_this();
  while (!ended_) {
    auto msg = co_await ReadMessage();
    if (ended_) break;
    if (!msg) {
      Fail(msg.error());
      break;
    }
    auto r = Dispatch(*msg);
    if (!r) Fail(r.error());
  }
}

asio::awaitable<void> Conn::WriteLoop() {
  auto self = shared_from_this();
  while (!ended_) {
    if (transport_.Pending() == 0) {
      co_await writeEvent_.Wait();
      continue;
    }
    // Everything sealed so far goes in one write: fewer system calls than one per packet.
    auto out = transport_.TakePending();
    bytesOut_ += out.size();
    auto [ec, n] = co_await stream_->Write(asio::buffer(out.data(), out.size()));
    if (ec) {
      Fail(StreamError(*stream_, ec));
      break;
    }
    roomEvent_.Notify();
    if (handshakeDone_ && bytesOut_ > config_.rekeyThreshold) RequestKeyChange();
  }
}

void Conn::SealOut(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  if (auto sealed = transport_.SealPending(head, body); !sealed) {
    Fail(sealed.error());
    return;
  }
  if (Backlog() > kMaxQueuedOutHard) {
    Fail(base::Errorf("ssh: peer does not read: %d bytes waiting to be sent", int64_t(Backlog())));
    return;
  }
  // The writer starts on this packet before the caller reads on: on the round trip of a small
  // message, the send goes out before the next read's EAGAIN and epoll rounds.
  writeEvent_.NotifyNow();
}

void Conn::Send(Bytes payload) {
  if (ended_) return;
  if (kexBlocked_) {
    queuedBytes_ += payload.size();
    queue_.push_back(std::move(payload));
    if (queuedBytes_ > kMaxQueuedOutHard)
      Fail(base::Errorf("ssh: peer does not read: %d bytes waiting to be sent", int64_t(Backlog())));
    return;
  }
  SealOut(payload);
  if (payload[0] == kMsgUserAuthRequest) OPENSSL_cleanse(payload.data(), payload.size());
}

void Conn::SendData(std::span<const uint8_t> head, std::span<const uint8_t> data) {
  if (ended_) return;
  if (kexBlocked_) {
    Bytes payload(head.begin(), head.end());
    payload.insert(payload.end(), data.begin(), data.end());
    Send(std::move(payload));
    return;
  }
  SealOut(head, data);
}

void Conn::SendKex(std::span<const uint8_t> payload, std::unique_ptr<PacketCipher> nextCipher) {
  if (ended_) return;
  SealOut(payload);
  if (!nextCipher || ended_) return;
  transport_.SetWriteCipher(std::move(nextCipher));
  if (strict_) transport_.ResetWriteSeq();
  kexBlocked_ = false;
  bytesOut_ = 0;
  // What waited for the new keys goes out under them, in order.
  auto held = std::move(queue_);
  queue_.clear();
  queuedBytes_ = 0;
  for (auto& p : held)
    if (!ended_) SealOut(p);
  for (auto& p : held)
    if (p[0] == kMsgUserAuthRequest) OPENSSL_cleanse(p.data(), p.size());
  roomEvent_.Notify();
}

void Conn::Fail(base::Error reason) {
  if (ended_) return;
  ended_ = true;
  reason_ = std::move(reason);
  stream_->Close();
  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& [id, ch] : channels) ch->OnConnEnded();
  for (auto& p : queue_)
    if (p[0] == kMsgUserAuthRequest) OPENSSL_cleanse(p.data(), p.size());
  queue_.clear();
  queuedBytes_ = 0;
  transport_.DropPending();
  transport_.ClearKeys();
  // The handlers may be running right now (and may hold the connection): drop them later.
  asio::post(ex_, [a = std::move(channelHandler_), b = std::move(globalHandler_)] {});
  channelHandler_ = nullptr;
  globalHandler_ = nullptr;
  writeEvent_.Notify();
  roomEvent_.Notify();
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
  Reader r(msg);
  r.Byte();
  uint32_t id = r.Uint32();
  if (!r.Ok()) return base::Fail(ParseError(t));
  auto it = channels_.find(id);
  if (it == channels_.end()) return base::Fail(base::Errorf("ssh: invalid channel %d (message type %d)", int64_t(id), int(t)));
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
      ch->openError_ = base::Errorf("ssh: rejected: %s (%s)", RejectionReasonText(m->reason),
                                     base::EscapePeerText(m->message));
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
    case kMsgChannelEof:
      ch->OnEof();
      return {};
    case kMsgChannelClose:
      ch->OnClose();
      return {};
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
          return base::Fail(base::Errorf("ssh: more than %d requests wait for an answer", int64_t(kMaxPendingRequests)));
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
    order->ready[slot] = ChannelSimpleMsg{uint8_t(ok ? kMsgChannelSuccess : kMsgChannelFailure), ch->remoteId_}.Marshal();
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
