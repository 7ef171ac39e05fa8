#include "ssh/channel.h"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/gotext.h"
#include "ssh/messages.h"
#include "ssh/mux.h"

namespace ssh {

namespace asio = boost::asio;

Channel::Channel(const std::shared_ptr<Mux>& mux, uint32_t localId, uint32_t window, uint32_t maxPacket,
                 RequestHandler requests, std::string type, Bytes extra)
    : mux_(mux),
      localId_(localId),
      type_(std::move(type)),
      extra_(std::move(extra)),
      remoteAddress_(mux->Packets().RemoteAddress()),
      windowSize_(window),
      localWindow_(window),
      maxPacketIn_(std::min(maxPacket, kMaxPacket)),
      requestHandler_(std::move(requests)),
      event_(mux->Executor()) {}

Channel::~Channel() = default;

void Channel::Opened(uint32_t remoteId, uint32_t remoteWindow, uint32_t remoteMaxPacket) {
  remoteId_ = remoteId;
  remoteWindow_ = remoteWindow;
  remoteMaxPacket_ = remoteMaxPacket;
  state_ = State::kOpen;
}

asio::awaitable<Channel::OpenAnswer> Channel::AwaitOpen(std::chrono::steady_clock::duration bound) {
  auto self = shared_from_this();
  // A server that stops answering must not hold the caller, and its local connection, for ever.
  asio::steady_timer timer(event_.Executor(), bound);
  timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto c = weak.lock();
    if (ec || !c) return;
    c->openGivenUp_ = true;
    c->event_.Notify();
  });
  while (state_ == State::kOpening && !openGivenUp_) co_await event_.Wait();
  timer.cancel();
  // Confirmed counts, not open now: the server may have closed it already, its data still waiting.
  if (confirmed_ && !openGivenUp_) co_return OpenAnswer::kConfirmed;
  if (state_ == State::kRefused) co_return OpenAnswer::kRefused;
  // The channel keeps its number until the server answers after all: see OnOpenAnswer.
  openGivenUp_ = true;
  requestHandler_ = nullptr;
  co_return OpenAnswer::kNone;
}

base::Result<void> Channel::HandlePacket(std::span<const uint8_t> msg) {
  const uint8_t t = msg[0];
  if (t == kMsgChannelOpenConfirm || t == kMsgChannelOpenFailure) return OnOpenAnswer(msg);
  if (state_ != State::kOpen)
    return base::Fail(base::Errorf("ssh: channel %d: message type %d before it is open", int64_t(localId_), int(t)));
  switch (t) {
    case kMsgChannelWindowAdjust: {
      auto m = WindowAdjustMsg::Parse(msg);
      if (!m) return base::Fail(m.error());
      return OnWindowAdjust(m->bytes);
    }
    case kMsgChannelData:
    case kMsgChannelExtendedData: {
      auto m = ChannelDataMsg::Parse(msg);
      if (!m) return base::Fail(m.error());
      return OnData(m->data, m->extended);
    }
    case kMsgChannelEof: OnEof(); return {};
    case kMsgChannelClose: OnClose(); return {};
    case kMsgChannelRequest: return OnRequest(msg);
    default:
      // CHANNEL_SUCCESS and CHANNEL_FAILURE answer requests, and we send none.
      return base::Fail(base::Errorf("ssh: unexpected message type %d", int(t)));
  }
}

base::Result<void> Channel::OnOpenAnswer(std::span<const uint8_t> msg) {
  if (state_ != State::kOpening)
    return base::Fail(base::Errorf("ssh: channel %d: open answer for a channel already open", int64_t(localId_)));
  if (msg[0] == kMsgChannelOpenConfirm) {
    auto m = ChannelOpenConfirmMsg::Parse(msg);
    if (!m) return base::Fail(m.error());
    if (m->maxPacket == 0) return base::Fail(base::Errorf("ssh: channel %d: maximum packet size 0", int64_t(localId_)));
    Opened(m->senderId, m->window, m->maxPacket);
    confirmed_ = true;
    if (openGivenUp_) {
      // Too late: closed at once, and forgotten once the server answers the close.
      Close();
      return {};
    }
  } else {
    auto m = ChannelOpenFailureMsg::Parse(msg);
    if (!m) return base::Fail(m.error());
    openError_ =
        base::Errorf("ssh: rejected: %s (%s)", RejectionReasonText(m->reason), base::EscapePeerText(m->message));
    state_ = State::kRefused;
    if (auto mux = mux_.lock()) mux->Forget(localId_);
  }
  event_.Notify();
  return {};
}

base::Result<void> Channel::OnRequest(std::span<const uint8_t> msg) {
  auto m = ChannelRequestMsg::Parse(msg);
  if (!m) return base::Fail(m.error());
  auto mux = mux_.lock();
  if (!mux) return {};
  uint64_t slot = 0;
  if (m->wantReply) {
    if (auto admitted = mux->AdmitRequest(); !admitted) return admitted;
    slot = replies_.Assign();
  }
  Request req(mux, localId_, slot, std::string(m->type), m->wantReply, Bytes(m->data.begin(), m->data.end()));
  if (requestHandler_) requestHandler_(std::move(req));
  return {};
}

void Channel::SendReply(uint64_t slot, bool ok) {
  auto mux = mux_.lock();
  replies_.Put(slot, ChannelSimpleMsg{uint8_t(ok ? kMsgChannelSuccess : kMsgChannelFailure), remoteId_}.Marshal(),
               [&](Bytes reply) {
                 if (mux && !closeSent_) mux->Send(std::move(reply));
               });
}

base::Result<void> Channel::OnData(std::span<const uint8_t> data, bool extended) {
  if (data.size() > localWindow_)
    return base::Fail(base::Errorf("ssh: channel %d: peer sent %d bytes beyond the window (%d left)", int64_t(localId_),
                                   int64_t(data.size()), int64_t(localWindow_)));
  if (data.size() > maxPacketIn_)
    return base::Fail(base::Errorf("ssh: channel %d: peer sent %d bytes in one packet (maximum %d)", int64_t(localId_),
                                   int64_t(data.size()), int64_t(maxPacketIn_)));
  localWindow_ -= data.size();
  if (extended || closeSent_ || eofReceived_) {
    // Nobody reads these bytes; grant them again as if read.
    consumed_ += data.size();
    GrantWindow();
  } else {
    if (inBytes_ == 0 && reader_.size() > handed_) {
      // A reader waits with its buffer: the bytes go there, not through in_.
      size_t n = std::min(data.size(), reader_.size() - handed_);
      std::memcpy(static_cast<uint8_t*>(reader_.data()) + handed_, data.data(), n);
      handed_ += n;
      data = data.subspan(n);
      consumed_ += n;
      GrantWindow();
    }
    if (!data.empty()) Hold(data);
  }
  // The reader passes the bytes on before the connection reads its next packet.
  event_.NotifyNow();
  return {};
}

void Channel::Hold(std::span<const uint8_t> data) {
  inBytes_ += data.size();
  // Small packets fill the room left in the last piece: with a piece per packet, a peer
  // sending 1-byte packets made the heap hold ~57 bytes per byte of window.
  if (inHead_ < in_.size()) {
    Bytes& last = in_.back();
    size_t n = std::min(data.size(), last.capacity() - last.size());
    last.insert(last.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
  }
  if (data.empty()) return;
  // A new piece has room for kHoldBlock bytes at least; a large packet gets a piece of its own
  // size, and every byte is still copied once.
  Bytes piece;
  piece.reserve(std::max(data.size(), kHoldBlock));
  piece.insert(piece.end(), data.begin(), data.end());
  in_.push_back(std::move(piece));
}

base::Result<void> Channel::OnWindowAdjust(uint32_t n) {
  if (remoteWindow_ + n > kMaxWindow)
    return base::Fail(base::Errorf("ssh: channel %d: window adjust of %d bytes overflows the window of %d",
                                   int64_t(localId_), int64_t(n), int64_t(remoteWindow_)));
  remoteWindow_ += n;
  // Inline too: a reader woken through the queue would miss the data that often follows in
  // the same read, and wait for another round.
  event_.NotifyNow();
  return {};
}

void Channel::OnEof() {
  eofReceived_ = true;
  event_.Notify();
}

void Channel::GrantWindow() {
  // Give back what was read a few packets' worth at a time (as OpenSSH does): granting only
  // at half the window stalls the sender for a round trip per half window on a long path.
  // On a fast short path that would be thousands of adjusts a second, each a packet for both
  // ends to handle, so small grants wait for a millisecond after the last one; half the
  // window goes back at once, so the sender never waits on that pause.
  const uint64_t half = std::max<uint64_t>(windowSize_ / 2, 1);
  const uint64_t step = std::min<uint64_t>(half, 3 * uint64_t(maxPacketIn_));
  auto mux = mux_.lock();
  if (!mux || closeSent_ || closeReceived_ || consumed_ < step) return;
  const auto now = std::chrono::steady_clock::now();
  if (consumed_ < half && now - lastGrant_ < kGrantPause) return;
  mux->Send(WindowAdjustMsg{remoteId_, uint32_t(consumed_)}.Marshal());
  localWindow_ += consumed_;
  consumed_ = 0;
  lastGrant_ = now;
}

void Channel::OnClose() {
  closeReceived_ = true;
  auto mux = mux_.lock();
  if (!closeSent_ && mux) {
    closeSent_ = true;
    mux->Send(ChannelSimpleMsg{kMsgChannelClose, remoteId_}.Marshal());
  }
  event_.Notify();
  if (mux) mux->Packets().NotifyRoom();
  MaybeForget();
}

void Channel::OnConnEnded() {
  if (state_ == State::kOpening || state_ == State::kOpen) state_ = State::kGone;
  endError_ = asio::error::connection_reset;
  event_.Notify();
  mux_.reset();
}

void Channel::MaybeForget() {
  if (!closeSent_ || !closeReceived_) return;
  auto mux = mux_.lock();
  mux_.reset();
  state_ = State::kGone;
  if (mux) mux->Forget(localId_);
}

asio::awaitable<base::IoResult> Channel::ReadSome(asio::mutable_buffer buf) {
  auto self = shared_from_this();
  while (true) {
    const size_t avail = inBytes_;
    if (avail > 0 && buf.size() > 0) {
      const size_t n = std::min(avail, buf.size());
      auto* out = static_cast<uint8_t*>(buf.data());
      for (size_t copied = 0; copied < n;) {
        Bytes& piece = in_[inHead_];
        const size_t step = std::min(n - copied, piece.size() - inAt_);
        std::memcpy(out + copied, piece.data() + inAt_, step);
        copied += step;
        inAt_ += step;
        if (inAt_ == piece.size()) {
          Bytes().swap(piece);
          ++inHead_;
          inAt_ = 0;
        }
      }
      inBytes_ -= n;
      if (inHead_ == in_.size()) {
        // The list of pieces goes too, once a burst has made it long.
        if (in_.capacity() > 16) {
          std::vector<Bytes>().swap(in_);
        } else {
          in_.clear();
        }
        inHead_ = 0;
      } else if (inHead_ * 2 > in_.size()) {
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(inHead_));
        inHead_ = 0;
      }
      consumed_ += n;
      GrantWindow();
      co_return base::IoResult{{}, n};
    }
    if (closedLocally_) co_return base::IoResult{asio::error::operation_aborted, 0};
    if (avail > 0) co_return base::IoResult{{}, 0};
    if (eofReceived_ || closeReceived_) co_return base::IoResult{asio::error::eof, 0};
    if (endError_) co_return base::IoResult{endError_, 0};
    {
      struct Offer {
        Channel& c;
        Offer(Channel& ch, asio::mutable_buffer b) : c(ch) {
          c.reader_ = b;
          c.handed_ = 0;
        }
        ~Offer() { c.reader_ = {}; }
      } offer(*this, buf);
      co_await event_.Wait();
    }
    if (handed_ > 0 && !closedLocally_) {
      size_t n = std::exchange(handed_, 0);
      co_return base::IoResult{{}, n};
    }
  }
}

asio::awaitable<base::IoResult> Channel::Write(asio::const_buffer buf) {
  auto self = shared_from_this();
  const auto* data = static_cast<const uint8_t*>(buf.data());
  size_t done = 0;
  while (done < buf.size()) {
    if (endError_) co_return base::IoResult{endError_, done};
    std::shared_ptr<Mux> mux = mux_.lock();
    if (closeSent_ || eofSent_ || closeReceived_ || state_ != State::kOpen || !mux)
      co_return base::IoResult{asio::error::broken_pipe, done};
    if (remoteWindow_ == 0) {
      co_await event_.Wait();
      continue;
    }
    PacketConn& packets = mux->Packets();
    if (packets.Backlog() >= kMaxQueuedOut) {
      co_await packets.WaitRoom();
      continue;
    }
    size_t chunk = std::min<uint64_t>({buf.size() - done, remoteWindow_, remoteMaxPacket_, kMaxPayloadOut - 16});
    // RFC 4254 section 5.2: byte type, uint32 recipient channel, string data.
    uint8_t head[9];
    head[0] = kMsgChannelData;
    PutUint32(head + 1, remoteId_);
    PutUint32(head + 5, uint32_t(chunk));
    packets.WriteData(head, {data + done, chunk});
    remoteWindow_ -= chunk;
    done += chunk;
  }
  co_return base::IoResult{{}, done};
}

void Channel::ShutdownWrite() {
  auto mux = mux_.lock();
  if (eofSent_ || closeSent_ || state_ != State::kOpen || !mux) return;
  eofSent_ = true;
  mux->Send(ChannelSimpleMsg{kMsgChannelEof, remoteId_}.Marshal());
}

void Channel::Close() {
  if (closedLocally_) return;
  closedLocally_ = true;
  event_.Notify();
  if (closeSent_) return;
  closeSent_ = true;
  if (auto mux = mux_.lock(); mux && state_ == State::kOpen) {
    mux->Send(ChannelSimpleMsg{kMsgChannelClose, remoteId_}.Marshal());
    mux->Packets().NotifyRoom();
  }
  // Bytes not read yet are dropped; grant nothing more for them.
  std::vector<Bytes>().swap(in_);
  inHead_ = inAt_ = inBytes_ = 0;
  event_.Notify();
  MaybeForget();
}

}  // namespace ssh
