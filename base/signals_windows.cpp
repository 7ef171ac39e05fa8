#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/signals.h"
#include "base/win32_windows.h"

namespace base {
namespace {

constexpr int kMaxWatches = 4;
constexpr int kKinds = 3;
// How long a console event's handler waits for the shutdown it started: the system ends the
// process when the handler of a close, log-off or shut-down returns (and after about five
// seconds in any case), so the handler returns only if the shutdown has not ended it by then.
constexpr auto kShutdownWait = std::chrono::seconds(10);

struct Slot {
  std::mutex mu;
  std::condition_variable arrived;
  bool pending = false;
  Signal what = Signal::kTerminate;
  std::atomic<bool> wants[kKinds] = {};
};

Slot slots[kMaxWatches];
std::atomic<int> slotCount{0};

// Runs on a thread the system starts for each console event: unlike a POSIX handler it may
// lock and wait.
BOOL WINAPI OnConsoleEvent(DWORD type) {
  Signal s;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: s = Signal::kInterrupt; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: s = Signal::kTerminate; break;
    default: return FALSE;
  }
  bool taken = false;
  const int count = std::min(slotCount.load(), kMaxWatches);
  for (int i = 0; i < count; ++i) {
    Slot& slot = slots[i];
    if (!slot.wants[static_cast<int>(s)].load()) continue;
    taken = true;
    std::lock_guard lock(slot.mu);
    if (!slot.pending) {
      slot.pending = true;
      slot.what = s;
      slot.arrived.notify_all();
    }
  }
  // Not ours: the next handler (the default one ends the process).
  if (!taken) return FALSE;
  std::this_thread::sleep_for(kShutdownWait);
  return TRUE;
}

}  // namespace

bool SignalSupported(Signal s) { return s != Signal::kStats; }

SignalWatch::SignalWatch(std::initializer_list<Signal> signals) {
  slot_ = slotCount.fetch_add(1);
  if (slot_ >= kMaxWatches) std::abort();  // a programming error, not an input
  bool interrupt = false;
  for (Signal s : signals) {
    slots[slot_].wants[static_cast<int>(s)].store(true);
    interrupt = interrupt || s == Signal::kInterrupt;
  }
  static std::once_flag installed;
  std::call_once(installed, [] { ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE); });
  // A process started in a new process group ignores Ctrl-C until it asks for it.
  if (interrupt) ::SetConsoleCtrlHandler(nullptr, FALSE);
}

Signal SignalWatch::Wait() {
  Slot& slot = slots[slot_];
  std::unique_lock lock(slot.mu);
  slot.arrived.wait(lock, [&] { return slot.pending; });
  slot.pending = false;
  return slot.what;
}

}  // namespace base
