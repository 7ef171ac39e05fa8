// A wake-up for coroutines on one executor: waiters re-check their condition after Wait()
// returns, so a wake-up without a change is harmless.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ssh {

class Event {
 public:
  explicit Event(const boost::asio::any_io_executor& ex) : ex_(ex) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  // Waiters still there are woken, as a destroyed timer would wake them.
  ~Event() { Notify(); }

  boost::asio::awaitable<void> Wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          const uint64_t id = nextId_++;
          // The type-erased handler puts its own hook in the waiter's slot and offers a slot
          // of its own: ours goes there.
          Handler h(std::move(handler));
          auto slot = boost::asio::get_associated_cancellation_slot(h);
          if (slot.is_connected()) {
            slot.assign([this, id](boost::asio::cancellation_type) { Cancel(id); });
          }
          waiters_.push_back(Waiter{id, std::move(h)});
        },
        boost::asio::use_awaitable);
  }

  // Wakes every current waiter through the executor's queue; the caller goes on first. Without
  // waiters it costs nothing, which matters on the data path, where it runs once per packet.
  void Notify() {
    if (waiters_.empty()) return;
    for (auto& w : Take())
      if (w.handler) boost::asio::post(ex_, std::move(w.handler));
  }

  // Resumes every current waiter before returning, inside the caller. For the data path: a
  // woken writer starts its system call before the caller's next read does, instead of after
  // a round through the queue. The caller's state must be consistent, and it must hold what
  // it still uses, as the waiters run first.
  void NotifyNow() {
    if (waiters_.empty()) return;
    for (auto& w : Take())
      if (w.handler) boost::asio::dispatch(ex_, std::move(w.handler));
  }

 private:
  // Boost 1.81's any_completion_handler must never be move-assigned (its assignment wraps
  // the handler in itself without end): waiters are only moved into place or out, and a
  // cancelled one leaves an empty entry behind instead of being erased.
  using Handler = boost::asio::any_completion_handler<void()>;
  struct Waiter {
    uint64_t id;
    Handler handler;
  };

  // The waiters, their cancellation hooks removed: those point at this event.
  std::vector<Waiter> Take() {
    std::vector<Waiter> out;
    out.swap(waiters_);
    for (auto& w : out)
      if (w.handler) boost::asio::get_associated_cancellation_slot(w.handler).clear();
    return out;
  }

  void Cancel(uint64_t id) {
    for (auto& w : waiters_) {
      if (w.id != id || !w.handler) continue;
      // The hook that runs now stays in the slot: the waiter's frame clears it on resuming.
      Handler h(std::move(w.handler));
      boost::asio::post(ex_, std::move(h));
      return;
    }
  }

  boost::asio::any_io_executor ex_;
  std::vector<Waiter> waiters_;
  uint64_t nextId_ = 0;
};

}  // namespace ssh
