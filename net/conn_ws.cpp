#include "net/conn_ws.h"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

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
  auto [ec, n] = co_await WithDeadline(writeDeadline_, [&]() -> asio::awaitable<base::IoResult> {
    // A deadline that passes between the two steps is seen below, not thrown at the flush.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto& transport = ws.next_layer();
    ws.binary(true);
    // The message's frames leave together, in as few writes as the gather buffer allows.
    transport.StartGathering();
    auto [e, m] = co_await ws.async_write(b, kAwait);
    auto state = co_await asio::this_coro::cancellation_state;
    if (e || state.cancelled() != asio::cancellation_type::none) {
      transport.StopGathering();
      co_return base::IoResult{e ? e : asio::error::operation_aborted, 0};
    }
    auto flushed = co_await transport.Flush();
    co_return base::IoResult{flushed, flushed ? 0 : m};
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
