// A long Cypress-like run through the real bridge and the service double: Cypress's debugging
// session (commands and answers, a screencast at 10 frames a second) over the CDP tunnel and
// the remote browser's page loads with connection churn over the proxy tunnel, every byte
// checked (tests/support/cypress_load.h), with the heartbeat running. Every sample period it
// notes the bridge's RSS, descriptors, threads and CPU; at the end it prints the slopes after
// warm-up, the bytes checked and the heartbeat intervals the double saw. Prints; asserts
// nothing, but exits 1 when the run could not be made at all.
//
//   soak_bench [seconds=1800] [sample=10] [commands=30] [frames=10]
//
// BRIDGE in the environment names another bridge binary; SERVICE_FLAGS adds flags to the
// double's command line (a fault to soak under, say).
#include <signal.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/stack.h"
#include "tests/support/cypress_load.h"

namespace {

using namespace cypressload;

struct Sample {
  double t = 0;  // seconds since the load began
  benchstack::Memory memory;
  double cpu = 0;
};

// Least-squares slope of y over x.
double Slope(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  if (x.size() < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

// Seconds of the day in a time the double wrote ("2026-12-18T07:31:06.123456789+00:00").
double DaySeconds(const std::string& stamp) {
  const auto t = stamp.find('T');
  if (t == std::string::npos) return -1;
  int h = 0, m = 0;
  double s = 0;
  if (std::sscanf(stamp.c_str() + t + 1, "%d:%d:%lf", &h, &m, &s) != 3) return -1;
  return h * 3600 + m * 60 + s;
}

// The intervals between the heartbeats the double received, in seconds.
std::vector<double> HeartbeatIntervals(const std::string& events) {
  std::vector<double> at;
  std::istringstream in(benchstack::ReadFile(events));
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || j.value("kind", "") != "http" || j.value("method", "") != "GET" ||
        j.value("path", "").find("/heartbeat/cypress/") == std::string::npos) {
      continue;
    }
    double s = DaySeconds(j.value("time", ""));
    if (s < 0) continue;
    while (!at.empty() && s < at.back()) s += 86400;  // past midnight
    at.push_back(s);
  }
  std::vector<double> gaps;
  for (size_t i = 1; i < at.size(); ++i) gaps.push_back(at[i] - at[i - 1]);
  return gaps;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::map<std::string, long> opt = {{"seconds", 1800}, {"sample", 10}, {"commands", 30}, {"frames", 10}};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (eq == std::string::npos || !opt.contains(a.substr(0, eq))) {
      std::fprintf(stderr, "usage: soak_bench [seconds=1800] [sample=10] [commands=30] [frames=10]\n");
      return 2;
    }
    opt[a.substr(0, eq)] = std::strtol(a.c_str() + eq + 1, nullptr, 10);
  }
  const double seconds = static_cast<double>(std::max(1L, opt["seconds"]));
  const double period = static_cast<double>(std::max(1L, opt["sample"]));
  // The first third, or five minutes of a long run, is warm-up: the heap and the pools find
  // their size there.
  const double warmUp = std::min(300.0, seconds / 3);

  Tally tally;
  Browser browser(tally, static_cast<int>(opt["frames"]));
  CypressProxy cypressProxy(tally);
  benchstack::Stack::Options o;
  o.cypressProxyPort = cypressProxy.Port();
  o.cdpTarget = "127.0.0.1:" + std::to_string(browser.Port());
  if (const char* more = std::getenv("SERVICE_FLAGS")) {
    std::istringstream words(more);
    for (std::string w; words >> w;) o.serviceFlags.push_back(w);
  }
  auto stack = benchstack::StartStack(o);
  if (!stack->problem.empty()) {
    std::printf("%s\n", stack->problem.c_str());
    return 1;
  }
  std::printf(
      "soak of %.0f s: %ld commands/s and %ld screencast frames/s over the CDP tunnel; a new page-load\n"
      "connection every second and 2 kept alive over the proxy tunnel; samples every %.0f s, warm-up %.0f s\n",
      seconds, opt["commands"], opt["frames"], period, warmUp);
  std::printf("%8s %9s %5s %7s %7s  %s\n", "t, s", "RSS, KiB", "fds", "threads", "CPU, %", "load so far");

  std::vector<Sample> samples;
  const auto start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  {
    CdpSession cdp(tally, stack->cdpPort, static_cast<int>(opt["commands"]));
    PageLoads pages(tally, stack->proxyPort, std::chrono::milliseconds(1000), 2, std::chrono::milliseconds(500));
    for (double next = 0; next <= seconds; next += period) {
      while (elapsed() < next) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (::waitpid(stack->bridge, nullptr, WNOHANG) == stack->bridge) {
        std::printf("the bridge ended during the run\n");
        stack->bridge = -1;
        break;
      }
      Sample s{elapsed(), benchstack::MemoryOf(stack->bridge), benchstack::CpuSeconds(stack->bridge)};
      const double cpuPct =
          samples.empty() ? 0 : 100 * (s.cpu - samples.back().cpu) / std::max(1e-9, s.t - samples.back().t);
      samples.push_back(s);
      std::printf("%8.0f %9ld %5ld %7ld %7.1f  %s\n", s.t, s.memory.rssKiB, s.memory.fds, s.memory.threads, cpuPct,
                  tally.Summary().c_str());
      std::fflush(stdout);
    }
    cdp.Stop();
    pages.Stop();
  }

  std::vector<double> hours, rssMiB, fds, threads;
  for (const auto& s : samples) {
    if (s.t < warmUp) continue;
    hours.push_back(s.t / 3600);
    rssMiB.push_back(static_cast<double>(s.memory.rssKiB) / 1024);
    fds.push_back(static_cast<double>(s.memory.fds));
    threads.push_back(static_cast<double>(s.memory.threads));
  }
  std::printf("\nafter warm-up (%zu samples from %.0f s):\n", hours.size(), warmUp);
  std::printf("  RSS          %+.2f MiB per hour (%.1f to %.1f MiB)\n", Slope(hours, rssMiB),
              rssMiB.empty() ? 0 : *std::min_element(rssMiB.begin(), rssMiB.end()),
              rssMiB.empty() ? 0 : *std::max_element(rssMiB.begin(), rssMiB.end()));
  std::printf("  descriptors  %+.1f per hour (%.0f to %.0f)\n", Slope(hours, fds),
              fds.empty() ? 0 : *std::min_element(fds.begin(), fds.end()),
              fds.empty() ? 0 : *std::max_element(fds.begin(), fds.end()));
  std::printf("  threads      %+.1f per hour (%.0f to %.0f)\n", Slope(hours, threads),
              threads.empty() ? 0 : *std::min_element(threads.begin(), threads.end()),
              threads.empty() ? 0 : *std::max_element(threads.begin(), threads.end()));
  if (samples.size() >= 2) {
    const Sample &a = samples.front(), &b = samples.back();
    std::printf("  CPU          %.1f %% of a core on average\n", 100 * (b.cpu - a.cpu) / std::max(1e-9, b.t - a.t));
  }

  std::printf("\nload: %s\n", tally.Summary().c_str());
  std::printf("  %.2f MiB/s checked end to end\n", static_cast<double>(tally.BytesChecked()) / (1 << 20) /
                                                       std::max(1.0, samples.empty() ? 1 : samples.back().t));

  auto gaps = HeartbeatIntervals(stack->Events());
  if (gaps.empty()) {
    std::printf("heartbeats: fewer than two seen by the double\n");
  } else {
    std::sort(gaps.begin(), gaps.end());
    const auto off = std::count_if(gaps.begin(), gaps.end(), [](double g) { return g < 9 || g > 11; });
    std::printf(
        "heartbeat intervals seen by the double: %zu, min %.3f s, median %.3f s, max %.3f s, %ld outside 9-11 s\n",
        gaps.size(), gaps.front(), gaps[gaps.size() / 2], gaps.back(), static_cast<long>(off));
  }
  const pid_t bridge = stack->bridge;
  stack->bridge = -1;
  const auto ending = Clock::now();
  const int status = benchstack::Stop(bridge);
  std::printf("the bridge ended on SIGTERM with status %d after %.2f s\n", status,
              std::chrono::duration<double>(Clock::now() - ending).count());
  return bridge > 0 && tally.BytesChecked() > 0 ? 0 : 1;
}
