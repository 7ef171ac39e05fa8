#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include "base/console.h"
#include "base/gotext.h"
#include "base/process.h"

namespace base {

void InitProcess() {
  std::signal(SIGUSR2, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  MarkProcessStart();
  RaiseOpenFileLimit();
}

void RaiseOpenFileLimit() {
  // Every proxied connection holds a socket; a browser under test opens many at once, and the
  // usual soft limit of 1024 is far below what the hard limit allows.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) { return {argv, argv + argc}; }

void ExitProcess(int status) {
  // Console texts still queued for the writer thread would be lost by _exit.
  if (ConsoleWriterRunning()) FlushConsole(std::chrono::seconds(1));
  ::_exit(status);
}

int64_t ThreadCount() {
  int64_t threads = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++threads;
    }
    ::closedir(d);
  }
  return std::max<int64_t>(threads, 1);
}

int64_t HeapInUse() {
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
}

}  // namespace base
