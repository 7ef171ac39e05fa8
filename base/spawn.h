// The one way a data-path coroutine starts: it is counted among the live tasks while it
// runs (the statistics line reports them), and an exception that escapes it is logged
// instead of tearing down the network thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/stdlog.h"

namespace base {

namespace detail {
inline std::atomic<int64_t> liveTasks{0};
}  // namespace detail

// Coroutines started through Spawn that have not finished yet.
inline int64_t LiveTasks() { return detail::liveTasks.load(std::memory_order_relaxed); }

template <class Executor>
void Spawn(const Executor& ex, boost::asio::awaitable<void> task) {
  detail::liveTasks.fetch_add(1, std::memory_order_relaxed);
  boost::asio::co_spawn(
      ex,
      [](boost::asio::awaitable<void> t) -> boost::asio::awaitable<void> {
        struct Count {
          ~Count() { detail::liveTasks.fetch_sub(1, std::memory_order_relaxed); }
        } count;
        try {
          co_await std::move(t);
        } catch (const std::exception& e) {
          stdlog::Printf("task ended by an exception: %s", e.what());
        } catch (...) {
          stdlog::Printf("task ended by an unknown exception");
        }
      }(std::move(task)),
      boost::asio::detached);
}

}  // namespace base
