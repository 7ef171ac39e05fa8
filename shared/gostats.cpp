#include "shared/gostats.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "base/format.h"
#include "base/gotext.h"
#include "base/signals.h"
#include "base/spawn.h"
#include "base/stdlog.h"

namespace shared {

int64_t LiveTaskCount() {
  int64_t threads = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++threads;
    }
    ::closedir(d);
  }
  return std::max<int64_t>(threads, 1) + base::LiveTasks();
}

int64_t HeapInUse() {
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
}

std::string StatsLine() {
  // The misspelling is what users grep their logs for.
  return base::Sprintf("recieved SIGUSR2, go-routines: %d, go-memory-usage: %s", LiveTaskCount(),
                       base::ByteSize{HeapInUse()});
}

void GoStats() {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  base::SignalWatch watch({SIGUSR2});
  for (;;) {
    watch.Wait();
    base::stdlog::Printf("%s", StatsLine());
  }
}

}  // namespace shared
