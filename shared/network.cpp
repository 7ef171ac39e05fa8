#include "shared/network.h"

#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "base/stdlog.h"

namespace shared {

boost::asio::io_context& NetworkContext() {
  // Never destroyed: the process ends by _exit while the thread still runs.
  static auto* ioc = new boost::asio::io_context(1);
  return *ioc;
}

void StartNetworkThread() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      auto work = boost::asio::make_work_guard(NetworkContext());
      for (;;) {
        try {
          NetworkContext().run();
          return;
        } catch (const std::exception& e) {
          // Tasks catch their own exceptions; this is the last line of defence.
          base::stdlog::Printf("network thread: %s", e.what());
        }
      }
    }).detach();
  });
}

}  // namespace shared
