// Deadlines over coroutines: an operation raced against a timer, which cancels it (and only
// it) when the deadline passes first.
#pragma once

#include <chrono>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net {

using Clock = std::chrono::steady_clock;

// Completes when deadline passes (or when cancelled).
inline boost::asio::awaitable<void> Until(Clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Runs task until deadline; past it the task is cancelled, every step of it, and the result is
// expired. A deadline already past does not start the task. Callers without a deadline await
// the task themselves, sparing the timer and the race's frames.
template <class R>
boost::asio::awaitable<R> WithDeadline(boost::asio::awaitable<R> task, Clock::time_point deadline,
                                       std::type_identity_t<R> expired) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (deadline <= Clock::now()) co_return expired;
  auto first = co_await (std::move(task) || Until(deadline));
  if (first.index() == 1) co_return expired;
  co_return std::move(std::get<0>(first));
}

}  // namespace net
