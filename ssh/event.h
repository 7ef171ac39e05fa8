// A wake-up for coroutines on one executor: waiters re-check their condition after Wait()
// returns, so a wake-up without a change is harmless.
#pragma once

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ssh {

class Event {
 public:
  explicit Event(const boost::asio::any_io_executor& ex)
      : timer_(ex, std::chrono::steady_clock::time_point::max()) {}

  boost::asio::awaitable<void> Wait() {
    struct Count {
      int& n;
      explicit Count(int& w) : n(++w) {}
      ~Count() { --n; }
    } count(waiters_);
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  // Wakes every current waiter; the timer never expires by itself. Without waiters it costs
  // nothing, which matters on the data path, where it runs once per packet.
  void Notify() {
    if (waiters_ > 0) timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
  int waiters_ = 0;
};

}  // namespace ssh
