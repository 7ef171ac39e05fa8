/*
 * Passes console text from its callers to one detached thread through a deque guarded by a mutex.
 * The thread writes with the lock released, so a slow write does not hold up callers that enqueue.
 * They wake it through one condition variable, and it signals a second one when the queue runs
 * dry, which is what a flush waits for.
 */
#include "base/console.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/writer.h"

namespace base {

namespace {

struct Console {
  std::mutex mu;
  std::condition_variable work, idle;
  std::deque<std::string> queue;
  bool writing = false;
  std::atomic<bool> running{false};
  std::once_flag started;
};

Console& TheConsole() {
  // Never destroyed: the detached writer may still use it while the process ends.
  static Console* c = new Console;
  return *c;
}

void WriterLoop(Console& c) {
  std::unique_lock lock(c.mu);
  for (;;) {
    c.work.wait(lock, [&] { return !c.queue.empty(); });
    std::string text = std::move(c.queue.front());
    c.queue.pop_front();
    // Set before the lock is released: the text has left the queue but is not written yet, and a
    // flush that looked only at the queue would return too early.
    c.writing = true;
    lock.unlock();
    WriteAll(kStdoutFd, text);
    lock.lock();
    c.writing = false;
    if (c.queue.empty()) c.idle.notify_all();
  }
}

}  // namespace

void StartConsoleWriter() {
  Console& c = TheConsole();
  std::call_once(c.started, [&c] {
    std::thread(WriterLoop, std::ref(c)).detach();
    c.running.store(true, std::memory_order_release);
  });
}

bool ConsoleWriterRunning() { return TheConsole().running.load(std::memory_order_acquire); }

void EnqueueConsole(std::string text) {
  Console& c = TheConsole();
  {
    std::lock_guard lock(c.mu);
    c.queue.push_back(std::move(text));
  }
  c.work.notify_one();
}

bool FlushConsole(std::chrono::milliseconds limit) {
  Console& c = TheConsole();
  std::unique_lock lock(c.mu);
  return c.idle.wait_for(lock, limit, [&] { return c.queue.empty() && !c.writing; });
}

}  // namespace base
