#include "base/process.h"

#include <csignal>
#include <unistd.h>

#include "base/console.h"
#include "base/gotext.h"
#include "base/writer.h"

namespace base {

void InitProcess() {
  std::signal(SIGUSR2, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  MarkProcessStart();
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
