// Exec-to-exit time of the "--version" probe with a complete configuration, beside
// /bin/true measured in the same run. Run with --benchmark_repetitions=N for medians.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/child.h"

extern char** environ;

namespace {

// Creates the temporary home directory and its configuration file on the first call, and returns
// the same path on later ones.
std::string& Home() {
  static std::string home = [] {
    char tmpl[] = "/tmp/probe-bench.XXXXXX";
    std::string h = ::mkdtemp(tmpl);
    // The stream is a temporary: it is flushed and closed at the end of this statement, before a
    // child can look for the file.
    std::ofstream(h + "/corvane-cypressbridge.conf") << "corvane-apikey: 0123456789abcdef\n"
                                                        "corvane-user: bench@example.com\n"
                                                        "corvane-project: 0f8fad5b-d9cb-469f-a165-70867728950e\n"
                                                        "corvane-baseuri: https://api.example.com/api/v1\n"
                                                        "browserName: chrome\n"
                                                        "version: 120.0\n"
                                                        "cypressVersion: v13\n"
                                                        "verbose: false\n"
                                                        "sessionTimeout: 10m\n"
                                                        "platform: WINDOWS_10_64\n";
    return h;
  }();
  return home;
}

// Spawns path with args and waits for its end, which makes one timed iteration. args is a copy
// because argv needs writable pointers into strings that last through the spawn.
void RunOnce(benchmark::State& state, const char* path, std::vector<std::string> args) {
  std::vector<char*> argv = {const_cast<char*>(path)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string homeVar = "HOME=" + Home();
  // HOME is the child's whole environment, so variables of the calling shell cannot influence the
  // measurement.
  char* envp[] = {homeVar.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Keeps the child's standard output out of the benchmark's report; standard error is still
  // inherited.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (::posix_spawn(&pid, path, &actions, nullptr, argv.data(), envp) != 0) {
    state.SkipWithError("spawn failed");
    return;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The probe answers at once; one that hangs is a failure, not a wait without end.
  if (benchchild::WaitChild(pid, std::chrono::seconds(30)).status != 0) state.SkipWithError("non-zero exit or no end");
}

// The baseline: the cost of spawn, exec and wait around a program that does next to nothing.
void BM_BinTrue(benchmark::State& state) {
  for (auto _ : state) RunOnce(state, "/bin/true", {});
}

void BM_VersionProbe(benchmark::State& state) {
  // Goes through the same RunOnce as the baseline, so the difference between the two is the
  // probe's own work.
  for (auto _ : state) RunOnce(state, BRIDGE_BINARY, {"--version"});
}

// The work happens in a child, which this process's CPU time leaves out, so wall-clock time has to
// steer the iteration count.
BENCHMARK(BM_BinTrue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VersionProbe)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
