/*
 * Supplies process statistics as one log line and a loop that writes it whenever the statistics
 * signal arrives.
 */
#include "shared/gostats.h"

#include <thread>

#include "base/format.h"
#include "base/gotext.h"
#include "base/process.h"
#include "base/signals.h"
#include "base/spawn.h"
#include "base/stdlog.h"

namespace shared {

int64_t LiveTaskCount() { return base::ThreadCount() + base::LiveTasks(); }

int64_t HeapInUse() { return base::HeapInUse(); }

bool StatsOffered() { return base::SignalSupported(base::Signal::kStats); }

std::string StatsLine() {
  // The misspelling is what users grep their logs for.
  return base::Sprintf("recieved SIGUSR2, go-routines: %d, go-memory-usage: %s", LiveTaskCount(),
                       base::ByteSize{HeapInUse()});
}

void GoStats() {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  base::SignalWatch watch({base::Signal::kStats});
  for (;;) {
    watch.Wait();
    // The finished line goes in as an argument, not as the format, so a percent sign in it could
    // not be read as a directive.
    base::stdlog::Printf("%s", StatsLine());
  }
}

}  // namespace shared
