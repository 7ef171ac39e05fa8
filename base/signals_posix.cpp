/*
 * Turns asynchronous signals into bytes on a pipe, one pipe per watch. The constructor routes each
 * signal number to its slot and installs the handler. The handler writes that number, and Wait
 * blocks reading it and maps it back.
 */
#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "base/signals.h"

namespace base {
namespace {

constexpr int kMaxWatches = 4;
constexpr int kMaxSignal = 65;

struct Slot {
  int readFd = -1;
  int writeFd = -1;
  std::atomic<bool> pending{false};
};

Slot slots[kMaxWatches];
std::atomic<int> slotCount{0};
// Which slot each signal goes to; -1 for none. Written before the handler is installed.
std::atomic<int> slotOfSignal[kMaxSignal];

int Number(Signal s) {
  switch (s) {
    case Signal::kInterrupt: return SIGINT;
    case Signal::kTerminate: return SIGTERM;
    case Signal::kStats: return SIGUSR2;
  }
  std::abort();
}

Signal FromNumber(int signo) {
  if (signo == SIGINT) return Signal::kInterrupt;
  if (signo == SIGUSR2) return Signal::kStats;
  return Signal::kTerminate;
}

void OnSignal(int signo) {
  int saved = errno;
  int s = signo > 0 && signo < kMaxSignal ? slotOfSignal[signo].load() : -1;
  // The exchange lets one byte into the pipe until Wait clears the flag, so this write never finds
  // the pipe full and blocks: a SIGTERM behind an unread SIGINT on the same slot is dropped.
  if (s >= 0 && !slots[s].pending.exchange(true)) {
    unsigned char b = static_cast<unsigned char>(signo);
    ssize_t ignored = ::write(slots[s].writeFd, &b, 1);
    (void)ignored;
  }
  // The interrupted code may be about to read errno, which write can change.
  errno = saved;
}

}  // namespace

bool SignalSupported(Signal) { return true; }

SignalWatch::SignalWatch(std::initializer_list<Signal> signals) {
  slot_ = slotCount.fetch_add(1);
  if (slot_ >= kMaxWatches) std::abort();  // a programming error, not an input
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  slots[slot_].readFd = fds[0];
  slots[slot_].writeFd = fds[1];
  for (Signal s : signals) {
    const int signo = Number(s);
    // Slot and pipe must be ready before sigaction, as the handler can run at once.
    slotOfSignal[signo].store(slot_);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(signo, &sa, nullptr);
  }
}

Signal SignalWatch::Wait() {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(slots[slot_].readFd, &b, 1);
    if (n == 1) {
      slots[slot_].pending.store(false);
      return FromNumber(b);
    }
    if (n < 0 && errno == EINTR) continue;
    std::abort();
  }
}

}  // namespace base
