#include "net/conn_ws.h"

#include <cstring>

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include "base/stdlog.h"

namespace net {

using namespace boost::asio::experimental::awaitable_operators;
using boost::system::error_code;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

namespace {

// Runs op, cancelling it (and only it) when deadline passes first.
template <class Op>
asio::awaitable<base::IoResult> WithDeadline(Clock::time_point deadline, Op op) {
  if (deadline == Clock::time_point{}) co_return co_await op();
  if (deadline <= Clock::now()) co_return base::IoResult{asio::error::timed_out, 0};
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto r = co_await (op() || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return base::IoResult{asio::error::timed_out, 0};
  co_return std::get<0>(r);
}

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

void MaskCopy(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t key[4]) {
  uint8_t k8[8];
  std::memcpy(k8, key, 4);
  std::memcpy(k8 + 4, key, 4);
  uint64_t k;
  std::memcpy(&k, k8, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= k;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ key[i & 3];
}

// Appends one client frame: FIN and opcode, masked length, key, masked payload.
void AppendFrame(std::vector<uint8_t>& out, bool first, bool fin, const uint8_t* payload, size_t n, MaskKeys& keys) {
  uint8_t head[14];
  size_t h = 0;
  head[h++] = static_cast<uint8_t>((fin ? 0x80 : 0) | (first ? 0x2 : 0x0));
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
  out.resize(at + h + n);
  std::memcpy(out.data() + at, head, h);
  MaskCopy(out.data() + at + h, payload, n, key);
}

// Frames leave in writes of about this much, so a large message needs no buffer of its size.
constexpr size_t kFramesPerWrite = 64 << 10;

}  // namespace

asio::awaitable<base::IoResult> wsConn::ReadSome(asio::mutable_buffer dst) {
  if (offset_ >= message_.size()) {
    message_.clear();
    offset_ = 0;
    auto& ws = ws_->Ws();
    auto [ec, n] = co_await WithDeadline(readDeadline_, [&]() -> asio::awaitable<base::IoResult> {
      auto [e, m] = co_await ws.async_read(message_, kAwait);
      co_return base::IoResult{e, m};
    });
    if (ec) {
      message_.clear();
      co_return base::IoResult{ec, 0};
    }
    if (!ws.got_binary()) base::stdlog::Printf("<WARNING> non-binary msg");
  }
  const size_t n = std::min(dst.size(), message_.size() - offset_);
  if (n > 0) std::memcpy(dst.data(), static_cast<const char*>(message_.data().data()) + offset_, n);
  offset_ += n;
  co_return base::IoResult{error_code{}, n};
}

asio::awaitable<base::IoResult> wsConn::Write(asio::const_buffer b) {
  auto& ws = ws_->Ws();
  // After the closing handshake Beast has ended the connection; say so as Beast would.
  if (!ws.is_open()) co_return base::IoResult{boost::beast::websocket::error::closed, 0};
  auto [ec, n] = co_await WithDeadline(writeDeadline_, [&]() -> asio::awaitable<base::IoResult> {
    thread_local MaskKeys keys;
    const auto* data = static_cast<const uint8_t*>(b.data());
    const size_t frame = ws_->FrameBytes();
    size_t done = 0;
    do {
      frames_.clear();
      while (frames_.size() < kFramesPerWrite) {
        const size_t len = std::min(frame, b.size() - done);
        AppendFrame(frames_, done == 0, done + len == b.size(), data + done, len, keys);
        done += len;
        if (done == b.size()) break;
      }
      auto [e, m] = co_await asio::async_write(ws.next_layer(), asio::buffer(frames_), kAwait);
      if (e) co_return base::IoResult{e, 0};
    } while (done < b.size());
    co_return base::IoResult{error_code{}, b.size()};
  });
  co_return base::IoResult{ec, ec ? 0 : b.size()};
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
