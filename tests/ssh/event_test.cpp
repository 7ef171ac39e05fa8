// Event: when its waiters run, and that a wait under a cancelling operator ends.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ssh/event.h"

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Each waiter appends its mark when it wakes; the notifier appends "|" once Notify returns.
TEST(Event, NotifyNowRunsWaitersBeforeReturningNotifyAfter) {
  for (const bool now : {true, false}) {
    asio::io_context io;
    auto event = std::make_unique<ssh::Event>(io.get_executor());
    std::string trace;
    auto waiter = [&](char mark) -> asio::awaitable<void> {
      co_await event->Wait();
      trace += mark;
    };
    asio::co_spawn(io, waiter('a'), asio::detached);
    asio::co_spawn(io, waiter('b'), asio::detached);
    // Named: a coroutine lambda's captures live in the closure, which must outlive it.
    auto notifier = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(io, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);  // both wait by now
      if (now)
        event->NotifyNow();
      else
        event->Notify();
      trace += '|';
      event->NotifyNow();  // no waiters left: nothing happens
      trace += '|';
    };
    asio::co_spawn(io, notifier(), asio::detached);
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(trace, now ? "ab||" : "||ab") << (now ? "NotifyNow" : "Notify");
  }
}

// The other side of || ends first: the wait is cancelled and leaves the event, which later
// wake-ups and its destruction then find empty. A destroyed event wakes who still waits.
TEST(Event, CancelledAndOrphanedWaitsEnd) {
  asio::io_context io;
  auto event = std::make_unique<ssh::Event>(io.get_executor());
  int cancelledEnded = 0, orphanEnded = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io, std::chrono::milliseconds(5));
    auto r = co_await (event->Wait() || t.async_wait(asio::use_awaitable));
    if (r.index() == 1) ++cancelledEnded;
    event->NotifyNow();
    event->Notify();
    co_await event->Wait();  // woken by the destruction below
    ++orphanEnded;
  };
  auto destroyer = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io, std::chrono::milliseconds(50));
    co_await t.async_wait(asio::use_awaitable);
    event.reset();
  };
  asio::co_spawn(io, waiter(), asio::detached);
  asio::co_spawn(io, destroyer(), asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(cancelledEnded, 1);
  EXPECT_EQ(orphanEnded, 1);
}

// A waiter that holds the object holding its event, as a connection's writer holds the
// connection: when its context goes, the wait is destroyed and the cycle with it.
TEST(Event, WaitsEndWithTheirContext) {
  struct Holder {
    explicit Holder(const asio::any_io_executor& ex, bool& gone) : event(ex), destroyed(gone) {}
    ~Holder() { destroyed = true; }
    ssh::Event event;
    bool& destroyed;
  };
  bool destroyed = false;
  {
    asio::io_context io;
    auto holder = std::make_shared<Holder>(io.get_executor(), destroyed);
    auto wait = [](std::shared_ptr<Holder> self) -> asio::awaitable<void> { co_await self->event.Wait(); };
    asio::co_spawn(io, wait(holder), asio::detached);
    holder.reset();
    io.run_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
}

}  // namespace
