// Ending the benchmarks' child processes within a bound: a benchmark must end by itself even
// when a peer process hangs, so no wait on a child is left without one.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace benchchild {

struct Ended {
  int status = -1;  // its exit status, or 128 + the signal that ended it; -1: no such child
  double cpu = -1;  // user + system seconds, -1 where unknown
};

// Waits for the child to end by itself for at most limit, then ends it with SIGKILL (which
// always ends it) and waits for that. The wait wakes as the child ends (a pidfd), so that it
// adds nothing to a timed run.
inline Ended WaitChild(pid_t pid, std::chrono::milliseconds limit) {
  Ended e;
  if (pid <= 0) return e;
  int status = 0;
  rusage ru{};
  pid_t got = ::wait4(pid, &status, WNOHANG, &ru);
  if (got == 0) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
      pollfd pf{fd, POLLIN, 0};
      (void)::poll(&pf, 1, static_cast<int>(limit.count()));
      ::close(fd);
    } else {
      const auto until = std::chrono::steady_clock::now() + limit;
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0 &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    got = ::wait4(pid, &status, WNOHANG, &ru);
  }
  if (got == 0) {
    ::kill(pid, SIGKILL);
    got = ::wait4(pid, &status, 0, &ru);
  }
  if (got != pid) return e;
  auto secs = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  e.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  e.cpu = secs(ru.ru_utime) + secs(ru.ru_stime);
  return e;
}

// Asks the child to end (SIGTERM), and kills it after grace.
inline Ended EndChild(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(10)) {
  if (pid <= 0) return {};
  ::kill(pid, SIGTERM);
  return WaitChild(pid, grace);
}

}  // namespace benchchild
