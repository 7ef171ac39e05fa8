// The real bridge binary against the service double, as the end-to-end benchmarks start them,
// and what /proc tells of a running process.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/child.h"
#include "tests/support/ports.h"

namespace benchstack {

// Starts a program with its output in files (or a pipe), closing every other descriptor; env
// empty means ours. nofile > 0 sets its soft descriptor limit.
inline pid_t Launch(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd, int errFd,
                    rlim_t nofile = 0) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (nofile > 0) lim.rlim_cur = std::min(nofile, lim.rlim_max);
  pid_t pid = ::fork();
  if (pid == 0) {
    // An interrupted benchmark leaves no double or bridge behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    ::close_range(3, ~0U, 0);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    if (env.empty()) {
      ::execv(args[0], args.data());
    } else {
      ::execve(args[0], args.data(), envp.data());
    }
    ::_exit(127);
  }
  return pid;
}

// Ends a child with SIGTERM, or SIGKILL after ten seconds; its exit status, or 128 + signal.
inline int Stop(pid_t pid) { return benchchild::EndChild(pid).status; }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// User plus system CPU seconds a live process has used.
inline double CpuSeconds(pid_t pid) {
  const std::string s = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(s.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::strtod(f.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Memory {
  long rssKiB = -1, hwmKiB = -1, fds = -1, threads = -1;
};

inline Memory MemoryOf(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) m.rssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.starts_with("VmHWM:")) m.hwmKiB = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.starts_with("Threads:")) m.threads = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  std::error_code ec;
  m.fds = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++m.fds;
  }
  if (ec) m.fds = -1;
  return m;
}

// The double and the bridge started against it: Cypress's proxy at cypressProxyPort, the
// double's debugging channels joined to cdpTarget (host:port, or "echo").
class Stack {
 public:
  struct Options {
    int cypressProxyPort = 0;
    std::string cdpTarget = "echo";
    rlim_t bridgeNofile = 0;
    std::vector<std::string> serviceFlags;
    std::vector<std::string> serviceEnv;  // empty: ours
  };

  std::string problem;
  pid_t bridge = -1, service = -1;
  int cdpPort = 0, proxyPort = 0;

  explicit Stack(const Options& o) {
    char tmpl[] = "/tmp/corvane-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      problem = "no temporary directory";
      return;
    }
    home_ = tmpl;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      problem = "no pipe";
      return;
    }
    int err = ::open((home_ + "/service.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    std::vector<std::string> args = {SERVICE_BINARY, "-api", "-events", Events(), "-cdp-target", o.cdpTarget};
    args.insert(args.end(), o.serviceFlags.begin(), o.serviceFlags.end());
    service = Launch(args, o.serviceEnv, out[1], err);
    ::close(out[1]);
    ::close(err);
    serviceOut_ = out[0];
    std::string port = FirstLine(serviceOut_);
    if (port.empty()) {
      problem = "the service double did not start: " + ReadFile(home_ + "/service.err");
      return;
    }
    std::ofstream(home_ + "/corvane-cypressbridge.conf")
        << "corvane-apikey: bench-key\ncorvane-project: 0f8fad5b-d9cb-469f-a165-70867728950e\n"
        << "corvane-baseuri: http://127.0.0.1:" << port
        << "/api/v1\n"
        // The idle timer only counts proxy channels; keep it out of a long run's way.
        << "sessionTimeout: 1h\n";
    cdpPort = testports::FreePort();
    int bout = ::open((home_ + "/bridge.out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    int berr = ::open((home_ + "/bridge.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const char* binary = std::getenv("BRIDGE") ? std::getenv("BRIDGE") : BRIDGE_BINARY;
    bridge = Launch({binary, "--proxy-server=http://localhost:" + std::to_string(o.cypressProxyPort),
                     "--remote-debugging-port=" + std::to_string(cdpPort), "--headless=new"},
                    {"HOME=" + home_, "PATH=/usr/bin:/bin"}, bout, berr, o.bridgeNofile);
    ::close(bout);
    ::close(berr);
    // Both tunnels are up once the double listens for the remote browser's proxy traffic and
    // the bridge has announced its debugging port.
    for (int i = 0; i < 600 && (proxyPort == 0 || !BridgeListens()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (proxyPort == 0) proxyPort = ProxyListening();
    }
    if (proxyPort == 0 || !BridgeListens()) {
      problem = "the tunnels did not come up; see " + home_;
      keep_ = true;
    }
  }
  ~Stack() {
    Stop(bridge);
    Stop(service);
    if (serviceOut_ >= 0) ::close(serviceOut_);
    if (!home_.empty() && !keep_ && !getenv("KEEP")) std::system(("rm -rf " + home_).c_str());
  }
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  const std::string& Home() const { return home_; }
  // What the double noted, a JSON object per line.
  std::string Events() const { return home_ + "/events.jsonl"; }
  std::string BridgeLog() const { return home_ + "/corvane_cypressbridge.log"; }

 private:
  static std::string FirstLine(int fd) {
    std::string line;
    for (int i = 0; i < 200; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(fd, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return "";
  }
  bool BridgeListens() const { return ReadFile(BridgeLog()).find("Proxy-CDP: 127.0.0.1:") != std::string::npos; }
  int ProxyListening() const {
    std::istringstream in(ReadFile(Events()));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("kind", "") == "proxy-listening") return j.value("port", 0);
    }
    return 0;
  }

  std::string home_;
  int serviceOut_ = -1;
  bool keep_ = false;
};

// The bridge picks the remote browser's proxy port as free on its host, and the double, on the
// same host, may then find it taken by another local connection: such a stack is started again.
inline std::unique_ptr<Stack> StartStack(const Stack::Options& o) {
  auto stack = std::make_unique<Stack>(o);
  for (int retry = 0; retry < 2 && !stack->problem.empty(); ++retry) {
    std::printf("  (%s; starting another)\n", stack->problem.c_str());
    stack = std::make_unique<Stack>(o);
  }
  return stack;
}

}  // namespace benchstack
