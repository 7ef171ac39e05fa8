#include "net/conn_ws.h"

#include <cstring>

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include "base/gotext.h"
#include "base/stdlog.h"
#include "net/deadline.h"

namespace net {

using namespace boost::asio::experimental::awaitable_operators;
using boost::system::error_code;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

namespace {

// What an operation cut short by its deadline gives.
const base::IoResult kTimedOut{asio::error::timed_out, 0};

// Masking keys must be unpredictable to anyone on the path; one call to the system's random
// source serves a thousand frames.
class MaskKeys {
 public:
  const uint8_t* Next() {
    if (at_ == sizeof(pool_)) {
      if (RAND_bytes(pool_, sizeof(pool_)) != 1) std::abort();  // no safe key to send without
      at_ = 0;
    }
    const uint8_t* key = pool_ + at_;
    at_ += 4;
    return key;
  }

 private:
  uint8_t pool_[4096];
  size_t at_ = sizeof(pool_);
};

// Every byte the bridge sends passes here: 16 at a time, in the vector registers every x86-64
// has (the compiler does not vectorise the loop by itself).
void MaskCopy(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t key[4]) {
  typedef uint8_t Block __attribute__((vector_size(16)));
  Block k;
  for (int j = 0; j < 16; ++j) k[j] = key[j & 3];
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Block v;
    std::memcpy(&v, src + i, 16);
    v ^= k;
    std::memcpy(dst + i, &v, 16);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ key[i & 3];
}

// Appends one client frame: FIN and opcode, masked length, key, masked payload.
void AppendFrame(FrameBuffer& out, uint8_t opcode, bool fin, const uint8_t* payload, size_t n, MaskKeys& keys) {
  uint8_t head[14];
  size_t h = 0;
  head[h++] = static_cast<uint8_t>((fin ? 0x80 : 0) | opcode);
  if (n < 126) {
    head[h++] = static_cast<uint8_t>(0x80 | n);
  } else if (n <= 0xffff) {
    head[h++] = 0x80 | 126;
    head[h++] = static_cast<uint8_t>(n >> 8);
    head[h++] = static_cast<uint8_t>(n);
  } else {
    head[h++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) head[h++] = static_cast<uint8_t>(uint64_t(n) >> shift);
  }
  const uint8_t* key = keys.Next();
  std::memcpy(head + h, key, 4);
  h += 4;
  const size_t at = out.size();
  out.resize(at + h + n, boost::container::default_init);
  std::memcpy(out.data() + at, head, h);
  MaskCopy(out.data() + at + h, payload, n, key);
}

MaskKeys& Keys() {
  thread_local MaskKeys keys;
  return keys;
}

// The status a close message without one reads as (RFC 6455, 7.1.5).
constexpr uint16_t kCloseNoStatus = 1005;

// Whether a close message may carry this status code (RFC 6455, 7.4): the protocol's own
// codes that gorilla/websocket accepts (not those that only report a close without a message
// or a failed TLS handshake), and the ranges for libraries and applications.
bool CloseCodeMaySend(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

// The peer's close message as gorilla/websocket's CloseError.Error() writes it, the peer's
// text escaped so that it cannot forge log lines.
std::string CloseErrorText(uint16_t code, std::string_view reason) {
  const char* name = "";
  switch (code) {
    case 1000: name = " (normal)"; break;
    case 1001: name = " (going away)"; break;
    case 1002: name = " (protocol error)"; break;
    case 1003: name = " (unsupported data)"; break;
    case kCloseNoStatus: name = " (no status)"; break;
    case 1007: name = " (invalid payload data)"; break;
    case 1008: name = " (policy violation)"; break;
    case 1009: name = " (message too big)"; break;
    case 1010: name = " (mandatory extension missing)"; break;
    case 1011: name = " (internal server error)"; break;
  }
  std::string text = "websocket: close " + std::to_string(code) + name;
  if (!reason.empty()) text += ": " + base::EscapePeerText(reason);
  return text;
}

// Control frames sent without waiting and not yet written; past this many, pongs are waited for.
constexpr size_t kMaxControlInFlight = 16;

// Frames leave in writes of about this much, so a large message needs no buffer of its size.
constexpr size_t kFramesPerWrite = 64 << 10;
// Reads take up to this much at once: many small frames, or a whole SSH packet, per call. A
// message of many frames is handed out where it lies when it fits before the buffer's end,
// so the buffer holds several of the largest SSH packets.
constexpr size_t kReadBuffer = 256 << 10;
// A control frame's header and payload at their longest.
constexpr size_t kLongestControlFrame = 14 + 125;

}  // namespace

asio::awaitable<base::IoResult> wsConn::ReadSome(asio::mutable_buffer dst) {
  if (offset_ >= messageSize_) {
    pieces_.clear();
    piece_ = pieceAt_ = 0;
    messageSize_ = offset_ = 0;
    // A burst of large messages leaves no large buffer behind.
    if (assembled_.capacity() > kReadBuffer) std::vector<uint8_t>().swap(assembled_);
    if (readError_) co_return base::IoResult{readError_, 0};
    // Without a deadline the read needs no timer, nor the frames that racing one costs.
    error_code ec;
    if (readDeadline_ == Clock::time_point{}) {
      ec = co_await NextMessage();
    } else {
      ec = (co_await WithDeadline(
                [this]() -> asio::awaitable<base::IoResult> {
                  co_return base::IoResult{co_await NextMessage(), 0};
                }(),
                readDeadline_, kTimedOut))
               .first;
    }
    if (ec) {
      // A read cut short by its deadline leaves the frames half read.
      if (!readError_) readError_ = ec;
      pieces_.clear();
      messageSize_ = 0;
      co_return base::IoResult{ec, 0};
    }
  }
  const size_t n = std::min(dst.size(), messageSize_ - offset_);
  auto* out = static_cast<uint8_t*>(dst.data());
  for (size_t copied = 0; copied < n;) {
    const auto [p, len] = pieces_[piece_];
    const size_t step = std::min(n - copied, len - pieceAt_);
    std::memcpy(out + copied, p + pieceAt_, step);
    copied += step;
    pieceAt_ += step;
    if (pieceAt_ == len) {
      ++piece_;
      pieceAt_ = 0;
    }
  }
  offset_ += n;
  co_return base::IoResult{error_code{}, n};
}

asio::awaitable<error_code> wsConn::Fill(size_t n) {
  if (!in_) in_ = std::make_unique_for_overwrite<uint8_t[]>(kReadBuffer);
  if (inStart_ == inEnd_) inStart_ = inEnd_ = 0;
  if (inStart_ + n > kReadBuffer) {
    std::memmove(in_.get(), in_.get() + inStart_, inEnd_ - inStart_);
    inEnd_ -= inStart_;
    inStart_ = 0;
  }
  while (inEnd_ - inStart_ < n) {
    auto [ec, got] =
        co_await ws_->Ws().next_layer().async_read_some(asio::buffer(in_.get() + inEnd_, kReadBuffer - inEnd_), kAwait);
    if (ec) co_return ec;
    inEnd_ += got;
  }
  co_return error_code{};
}

void wsConn::SendControl(uint8_t opcode, const uint8_t* payload, size_t n) {
  auto frame = std::make_shared<FrameBuffer>();
  AppendFrame(*frame, opcode, true, payload, n, Keys());
  const bool close = opcode == kOpClose;
  ++*controlInFlight_;
  asio::async_write(ws_->Ws().next_layer(), asio::buffer(*frame),
                    [frame, ws = ws_, close, count = controlInFlight_](error_code, size_t) {
                      --*count;
                      if (close) ws->Close();
                    });
}

asio::awaitable<void> wsConn::Pong(const uint8_t* payload, size_t n) {
  if (*controlInFlight_ < kMaxControlInFlight) {
    SendControl(kOpPong, payload, n);
    co_return;
  }
  // A peer that pings without reading: this read waits until its pong has left, so the
  // queue of pongs stays short.
  FrameBuffer frame;
  AppendFrame(frame, kOpPong, true, payload, n, Keys());
  co_await asio::async_write(ws_->Ws().next_layer(), asio::buffer(frame), kAwait);
}

error_code wsConn::Fail(error_code ec, uint16_t closeCode) {
  const uint8_t code[2] = {static_cast<uint8_t>(closeCode >> 8), static_cast<uint8_t>(closeCode)};
  SendControl(kOpClose, code, 2);
  return ec;
}

// The message NextMessage is reading. While the buffer can hold it whole, its frames stay
// where they lie: in_[inStart_, inStart_ + at) has been parsed, and offsets holds each
// payload's offset from inStart_ (a Fill may move the unread bytes to the buffer's front). A
// message of many small frames is then copied once, by ReadSome, not assembled first.
struct wsConn::Incoming {
  bool started = false, text = false;
  bool inPlace = true;
  size_t at = 0, total = 0;
  std::vector<std::pair<size_t, size_t>> offsets;
};

asio::awaitable<error_code> wsConn::NextMessage() {
  assembled_.clear();
  Incoming m;
  for (;;) {
    // Frames held in place stay where they are: moving them to the buffer's front would cost
    // the copy that holding them saves.
    if (m.inPlace && m.at > 0 && inStart_ + m.at + kLongestControlFrame > kReadBuffer) Gather(m);
    auto parsed = ParseServerFrameHeader(Unread(m.at));
    while (const auto* need = std::get_if<WsNeedBytes>(&parsed)) {
      if (auto ec = co_await Fill(m.at + need->total)) co_return ec;
      parsed = ParseServerFrameHeader(Unread(m.at));
    }
    if (const auto* bad = std::get_if<WsFrameError>(&parsed)) co_return Fail(bad->error, bad->closeCode);
    const WsFrameHeader h = std::get<WsFrameHeader>(parsed);

    if (IsControlOpcode(h.opcode)) {
      if (!Buffered(m.at + h.headerLength + h.payloadLength)) {
        if (auto ec = co_await Fill(m.at + h.headerLength + h.payloadLength)) co_return ec;
      }
      const uint8_t* payload = PassControlFrame(m, h);
      if (auto ec = co_await Control(h.opcode, payload, h.payloadLength)) co_return ec;
      continue;
    }

    if (auto ec = StartDataFrame(m, h)) co_return ec;
    if (m.inPlace && FitsInPlace(m, h)) {
      if (!Buffered(m.at + h.headerLength + h.payloadLength)) {
        if (auto ec = co_await Fill(m.at + h.headerLength + h.payloadLength)) co_return ec;
      }
      HoldInPlace(m, h);
    } else {
      if (m.inPlace) Gather(m);
      inStart_ += h.headerLength;
      if (const size_t left = h.payloadLength - AppendBuffered(h.payloadLength)) {
        if (auto ec = co_await ReadIntoAssembled(left)) co_return ec;
      }
    }
    if (h.fin) break;
  }
  HandOut(m);
  if (m.text) {
    const auto now = Clock::now();
    if (!textWarned_ || now - *textWarned_ >= std::chrono::seconds(1)) {
      textWarned_ = now;
      base::stdlog::Printf("<WARNING> non-binary msg");
    }
  }
  co_return error_code{};
}

error_code wsConn::StartDataFrame(Incoming& m, const WsFrameHeader& h) {
  namespace ws = boost::beast::websocket;
  if (h.opcode == kOpContinuation && !m.started) return Fail(ws::error::bad_continuation, 1002);
  if (h.opcode != kOpContinuation && m.started) return Fail(ws::error::bad_data_frame, 1002);
  if (!m.started) m.text = h.opcode == kOpText;
  m.started = true;
  if (h.payloadLength > ws_->MaxMessageBytes() - m.total) return Fail(ws::error::message_too_big, 1009);
  m.total += h.payloadLength;
  return {};
}

const uint8_t* wsConn::PassControlFrame(Incoming& m, const WsFrameHeader& h) {
  const uint8_t* payload = in_.get() + inStart_ + m.at + h.headerLength;
  m.at += h.headerLength + h.payloadLength;
  // Before any data of the message, or once it is assembled, nothing needs the frame kept.
  if (m.offsets.empty() || !m.inPlace) {
    inStart_ += m.at;
    m.at = 0;
  }
  return payload;
}

asio::awaitable<error_code> wsConn::Control(uint8_t opcode, const uint8_t* payload, size_t n) {
  namespace ws = boost::beast::websocket;
  if (opcode == kOpPing) {
    co_await Pong(payload, n);
    co_return error_code{};
  }
  // A pong needs nothing: it may come unasked.
  if (opcode != kOpClose) co_return error_code{};
  uint16_t code = kCloseNoStatus;
  std::string_view reason;
  if (n == 1) co_return Fail(ws::error::bad_close_size, 1002);
  if (n >= 2) {
    code = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
    reason = std::string_view(reinterpret_cast<const char*>(payload) + 2, n - 2);
    if (!CloseCodeMaySend(code)) co_return Fail(ws::error::bad_close_code, 1002);
    if (!base::ValidUTF8(reason)) co_return Fail(ws::error::bad_close_payload, 1002);
  }
  closeError_ = CloseErrorText(code, reason);
  // The answer repeats the status code; a close message without one gets none back.
  SendControl(kOpClose, payload, n >= 2 ? 2 : 0);
  readError_ = ws::error::closed;
  co_return readError_;
}

bool wsConn::FitsInPlace(const Incoming& m, const WsFrameHeader& h) const {
  // A first frame may still move to the front, as any frame did (what follows it is unread).
  const size_t frame = h.headerLength + h.payloadLength;
  return (m.at == 0 ? frame : inStart_ + m.at + frame) <= kReadBuffer;
}

void wsConn::HoldInPlace(Incoming& m, const WsFrameHeader& h) {
  if (h.payloadLength > 0) m.offsets.emplace_back(m.at + h.headerLength, h.payloadLength);
  m.at += h.headerLength + h.payloadLength;
}

void wsConn::Gather(Incoming& m) {
  for (const auto& [o, n] : m.offsets) {
    assembled_.insert(assembled_.end(), in_.get() + inStart_ + o, in_.get() + inStart_ + o + n);
  }
  m.offsets.clear();
  inStart_ += m.at;
  m.at = 0;
  m.inPlace = false;
}

size_t wsConn::AppendBuffered(size_t n) {
  n = std::min(n, inEnd_ - inStart_);
  assembled_.insert(assembled_.end(), in_.get() + inStart_, in_.get() + inStart_ + n);
  inStart_ += n;
  return n;
}

asio::awaitable<error_code> wsConn::ReadIntoAssembled(size_t n) {
  // Nothing buffered: the payload goes straight where it belongs.
  while (n > 0) {
    const size_t where = assembled_.size();
    assembled_.resize(where + n);
    auto [ec, got] =
        co_await ws_->Ws().next_layer().async_read_some(asio::buffer(assembled_.data() + where, n), kAwait);
    assembled_.resize(where + got);
    if (ec) co_return ec;
    n -= got;
  }
  co_return error_code{};
}

void wsConn::HandOut(const Incoming& m) {
  if (m.inPlace) {
    for (const auto& [o, n] : m.offsets) pieces_.emplace_back(in_.get() + inStart_ + o, n);
    inStart_ += m.at;
  } else if (!assembled_.empty()) {
    pieces_.emplace_back(assembled_.data(), assembled_.size());
  }
  messageSize_ = m.total;
}

asio::awaitable<base::IoResult> wsConn::Write(asio::const_buffer b) {
  // After the closing handshake the connection is over; say so as Beast would.
  if (readError_ == boost::beast::websocket::error::closed) co_return base::IoResult{readError_, 0};
  // Without a deadline the write needs no timer, nor the frames that racing one costs.
  base::IoResult r;
  if (writeDeadline_ == Clock::time_point{}) {
    r = co_await SendMessage(b);
  } else {
    r = co_await WithDeadline(SendMessage(b), writeDeadline_, kTimedOut);
  }
  co_return base::IoResult{r.first, r.first ? 0 : b.size()};
}

asio::awaitable<base::IoResult> wsConn::SendMessage(asio::const_buffer b) {
  auto& ws = ws_->Ws();
  MaskKeys& keys = Keys();
  const auto* data = static_cast<const uint8_t*>(b.data());
  const size_t frame = ws_->FrameBytes();
  size_t done = 0;
  do {
    frames_.clear();
    while (frames_.size() < kFramesPerWrite) {
      const size_t len = std::min(frame, b.size() - done);
      AppendFrame(frames_, done == 0 ? kOpBinary : 0, done + len == b.size(), data + done, len, keys);
      done += len;
      if (done == b.size()) break;
    }
    const size_t now = ws.next_layer().TryWrite(asio::buffer(frames_));
    if (now < frames_.size()) {
      auto [e, m] = co_await asio::async_write(ws.next_layer(), asio::buffer(frames_) + now, kAwait);
      if (e) co_return base::IoResult{e, 0};
    }
  } while (done < b.size());
  co_return base::IoResult{error_code{}, b.size()};
}

std::string wsConn::DescribeError(const error_code& ec) const {
  return ec == boost::beast::websocket::error::closed ? closeError_ : std::string();
}

base::Result<void> wsConn::SetReadDeadline(Clock::time_point t) {
  if (!ws_->Ws().next_layer().lowest_layer().is_open()) return base::Fail("use of closed network connection");
  readDeadline_ = t;
  return {};
}

base::Result<void> wsConn::SetWriteDeadline(Clock::time_point t) {
  writeDeadline_ = t;
  return {};
}

base::Result<void> wsConn::SetDeadline(Clock::time_point t) {
  auto r = SetReadDeadline(t);
  if (!r) return r;
  return SetWriteDeadline(t);
}

}  // namespace net
