#include "base/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include "base/console.h"
#include "base/gotext.h"
#include "base/writer.h"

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

void ExitProcess(int status) {
  // Console texts still queued for the writer thread would be lost by _exit.
  if (ConsoleWriterRunning()) FlushConsole(std::chrono::seconds(1));
  ::_exit(status);
}

void WriteConsole(std::string_view text) {
  if (ConsoleWriterRunning()) {
    EnqueueConsole(std::string(text));
  } else {
    WriteAll(STDOUT_FILENO, text);
  }
}

}  // namespace base
