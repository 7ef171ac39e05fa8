/*
 * Hands console text to the writer's queue while it runs, otherwise writes it directly.
 */
#include "base/process.h"

#include "base/console.h"
#include "base/writer.h"

namespace base {

void WriteToConsole(std::string_view text) {
  if (ConsoleWriterRunning()) {
    EnqueueConsole(std::string(text));
  } else {
    WriteAll(kStdoutFd, text);
  }
}

}  // namespace base
