// A wake-up for coroutines on one executor: waiters re-check their condition after Wait()
// returns, so a wake-up without a change is harmless.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ssh {

class EventService;

class Event {
 public:
  explicit Event(const boost::asio::any_io_executor& ex);
  const boost::asio::any_io_executor& Executor() const { return ex_; }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  // Waiters still there are woken, as a destroyed timer would wake them.
  ~Event();

  boost::asio::awaitable<void> Wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this](auto handler) { Add(Handler(std::move(handler))); }, boost::asio::use_awaitable);
  }

  // Wakes every current waiter through the executor's queue; the caller goes on first. Without
  // waiters it costs nothing, which matters on the data path, where it runs once per packet.
  void Notify();

  // Resumes every current waiter before returning, inside the caller. For the data path: a
  // woken writer starts its system call before the caller's next read does, instead of after
  // a round through the queue. The caller's state must be consistent, and it must hold what
  // it still uses, as the waiters run first.
  void NotifyNow();

 private:
  friend class EventService;
  // Boost 1.81's any_completion_handler must never be move-assigned (its assignment wraps
  // the handler in itself without end): waiters are only moved into place or out, and a
  // cancelled one leaves an empty entry behind instead of being erased.
  using Handler = boost::asio::any_completion_handler<void()>;
  struct Waiter {
    uint64_t id;
    Handler handler;
  };

  void Add(Handler h);
  // The waiters, their cancellation hooks removed: those point at this event.
  std::vector<Waiter> Take();
  void Cancel(uint64_t id);

  boost::asio::any_io_executor ex_;
  // Destroys the waiters when the executor's context shuts down, as it would destroy a timer's:
  // a waiter often holds the object that holds its event.
  EventService* service_;
  std::vector<Waiter> waiters_;
  uint64_t nextId_ = 0;
};

}  // namespace ssh
