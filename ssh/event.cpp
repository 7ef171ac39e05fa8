#include "ssh/event.h"

#include <set>
#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace ssh {

namespace asio = boost::asio;

// The events of one execution context.
class EventService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit EventService(asio::execution_context& ctx) : service(ctx) {}

  void Add(Event* e) { events_.insert(e); }
  void Remove(Event* e) { events_.erase(e); }

 private:
  void shutdown() override {
    // Destroying a waiter may destroy events (and so call Remove): take them all first.
    std::vector<Event::Waiter> doomed;
    auto events = std::exchange(events_, {});
    for (Event* e : events) {
      e->service_ = nullptr;
      for (auto& w : e->Take()) doomed.push_back(std::move(w));
    }
    doomed.clear();
  }

  std::set<Event*> events_;
};

asio::execution_context::id EventService::id;

Event::Event(const asio::any_io_executor& ex)
    : ex_(ex), service_(&asio::use_service<EventService>(asio::query(ex, asio::execution::context))) {
  service_->Add(this);
}

Event::~Event() {
  if (service_) service_->Remove(this);
  Notify();
}

void Event::Add(Handler h) {
  const uint64_t id = nextId_++;
  // The type-erased handler puts its own hook in the waiter's slot and offers a slot of its
  // own: ours goes there.
  auto slot = asio::get_associated_cancellation_slot(h);
  if (slot.is_connected()) slot.assign([this, id](asio::cancellation_type) { Cancel(id); });
  waiters_.push_back(Waiter{id, std::move(h)});
}

void Event::Notify() {
  if (waiters_.empty()) return;
  for (auto& w : Take())
    if (w.handler) asio::post(ex_, std::move(w.handler));
}

void Event::NotifyNow() {
  if (waiters_.empty()) return;
  for (auto& w : Take())
    // Called straight: everything runs on the executor's one thread, where dispatch would
    // call it too, after wrapping it for the executor.
    if (w.handler) std::move(w.handler)();
}

std::vector<Event::Waiter> Event::Take() {
  std::vector<Waiter> out;
  out.swap(waiters_);
  for (auto& w : out)
    if (w.handler) asio::get_associated_cancellation_slot(w.handler).clear();
  return out;
}

void Event::Cancel(uint64_t id) {
  for (auto& w : waiters_) {
    if (w.id != id || !w.handler) continue;
    // The hook that runs now stays in the slot: the waiter's frame clears it on resuming.
    Handler h(std::move(w.handler));
    asio::post(ex_, std::move(h));
    return;
  }
}

}  // namespace ssh
