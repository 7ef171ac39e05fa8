// The network world: one io_context, run by one thread, owns every socket, WebSocket, SSH
// connection, channel and listener. Plain threads never touch those objects themselves: they
// post or spawn work onto this context or onto an object's executor, and RunOnNetwork when
// they need the result.
#pragma once

#include <future>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

namespace shared {

boost::asio::io_context& NetworkContext();

// Starts the network thread; later calls do nothing.
void StartNetworkThread();

// Runs f on the network thread and waits for its result. Never call it from that thread.
template <class F>
auto RunOnNetwork(F f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  std::packaged_task<R()> task(std::move(f));
  auto result = task.get_future();
  boost::asio::post(NetworkContext(), [&task] { task(); });
  return result.get();
}

// Runs task on the network thread and waits for its result: for a wait that itself waits on
// the network thread's events. Never call it from that thread.
template <class T>
T AwaitOnNetwork(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(NetworkContext(), std::move(task), boost::asio::use_future).get();
}

}  // namespace shared
