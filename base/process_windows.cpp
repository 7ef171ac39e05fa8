#include "base/win32_windows.h"  // windows.h before the other system headers

#include <shellapi.h>
#include <tlhelp32.h>
#define PSAPI_VERSION 2
#include <psapi.h>

#include "base/console.h"
#include "base/gotext.h"
#include "base/process.h"

namespace base {

void InitProcess() {
  // No SIGPIPE and no SIGUSR2 here. A path on a missing drive (a wrong -profile) must fail
  // with an error, not stop the run with a dialog box.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  MarkProcessStart();
  RaiseOpenFileLimit();
}

// Windows has no per-process limit on sockets or handles to raise (_setmaxstdio is for stdio
// streams only, which the bridge does not use).
void RaiseOpenFileLimit() {}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  // The C runtime's argv is in the ANSI code page: a user name outside it would be lost.
  int n = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) args.push_back(win32::Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

void ExitProcess(int status) {
  // Console texts still queued for the writer thread would be lost.
  if (ConsoleWriterRunning()) FlushConsole(std::chrono::seconds(1));
  // As _exit: ::ExitProcess kills the other threads wherever they are, then runs the
  // process-detach callbacks (the runtime's thread-key destructors among them), which hang for
  // good on a lock that a killed thread held; seen under wine with both tunnels at full speed.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  // Termination of our own process does not return; should it, ExitProcess still ends it.
  ::ExitProcess(static_cast<UINT>(status));
}

int64_t ThreadCount() {
  int64_t threads = 0;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap != INVALID_HANDLE_VALUE) {
    THREADENTRY32 e{};
    e.dwSize = sizeof e;
    const DWORD self = ::GetCurrentProcessId();
    for (BOOL ok = ::Thread32First(snap, &e); ok; ok = ::Thread32Next(snap, &e)) {
      if (e.th32OwnerProcessID == self) ++threads;
    }
    ::CloseHandle(snap);
  }
  return std::max<int64_t>(threads, 1);
}

int64_t HeapInUse() {
  PROCESS_MEMORY_COUNTERS_EX pmc{};
  pmc.cb = sizeof pmc;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof pmc)) {
    return 0;
  }
  return static_cast<int64_t>(pmc.PrivateUsage);
}

}  // namespace base
