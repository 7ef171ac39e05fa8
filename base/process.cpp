#include "base/process.h"

#include <csignal>
#include <unistd.h>

#include "base/gotext.h"
#include "base/writer.h"

namespace base {

void InitProcess() {
  std::signal(SIGUSR2, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  MarkProcessStart();
}

void ExitProcess(int status) { ::_exit(status); }

void WriteConsole(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

}  // namespace base
