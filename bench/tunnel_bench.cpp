// The tunnels end to end: the real bridge binary against the service double on loopback.
// This program plays both far ends: the remote browser's debugging endpoint behind the double
// and Cypress's local proxy (one target server), Cypress dialling the debugging port, and the
// remote browser dialling its proxy port on the double. Beside each tunnel: a direct loopback
// connection to the same target, and `ssh -L` through a throwaway sshd with the cipher the
// bridge negotiates with the double; beside the proxy tunnel, a reverse one, also `ssh -R`.
// Prints medians and ratios; asserts nothing.
//
//   tunnel_bench [mib=128] [rounds=5] [trips=2000] [proxied=200] [piped=1000] [bridge-nofile=N]
//                [ws-buffer=N] [aes-gcm=1] [double-procs=1] [batch=100] [held=4]
//
// bridge-nofile gives the bridge that soft RLIMIT_NOFILE instead of the hard limit; ws-buffer
// gives the double WebSocket buffers of that size instead of its 1 KiB (its frames do not
// follow: gorilla's server sends each message as one frame whatever its buffer); aes-gcm=1
// has the double (and ssh) use aes128-gcm instead of chacha20-poly1305; double-procs is
// the double's GOMAXPROCS (0: Go's default, one per core); batch is how many round trips one
// path makes before the next takes its turn; held is how many CDP clients stop reading while
// a flood behind the double comes in 1-, 64- and 32768-byte packets (RSS per byte held).
// The double's collector runs at GOGC=400 unless GOGC is set. BRIDGE in the environment names
// another bridge binary to measure; SERVICE_FLAGS adds flags to the double's command line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "bench/sshd.h"
#include "bench/stack.h"
#include "tests/support/blocking_io.h"
#include "tests/support/held_memory.h"
#include "tests/support/ports.h"

namespace {

using blockingio::ReadFull;
using blockingio::WriteAll;

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// What the bridge and the double agree on: the bridge offers chacha20-poly1305 first, and Go's
// server supports it (ssh/cipher.cpp, x/crypto/ssh common.go).
const char* kCipher = "chacha20-poly1305@openssh.com";
// With aes-gcm=1 the double offers only this one, and ssh asks for it.
const char* kAesCipher = "aes128-gcm@openssh.com";

// ---- The target: the first byte a client sends picks what the connection does.
//   'U' upload:   read to end of stream, answer the count (8 bytes, little end first)
//   'D' download: read a count (8 bytes), send that many bytes, end the stream
//   'E' echo:     send back what arrives
//   'H' hold:     answer 'h' and stay idle until the client ends
class Target {
 public:
  Target() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    acceptor_.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Target() {
    io_.stop();
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (!ec) asio::co_spawn(io_, Serve(std::move(s)), asio::detached);
    }
  }

  static asio::awaitable<void> Serve(tcp::socket s) {
    auto t = asio::as_tuple(asio::use_awaitable);
    boost::system::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    char mode = 0;
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(&mode, 1), t); ec) co_return;
    if (mode == 'H') {
      co_await asio::async_write(s, asio::buffer("h", 1), t);
      char c;
      co_await s.async_read_some(asio::buffer(&c, 1), t);
      co_return;
    }
    std::vector<char> buf(1 << 16, 'd');
    if (mode == 'U') {
      uint64_t count = 0;
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), t);
        count += n;
        if (ec) break;
      }
      co_await asio::async_write(s, asio::buffer(&count, sizeof count), t);
    } else if (mode == 'D') {
      uint64_t want = 0;
      if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(&want, sizeof want), t); ec) co_return;
      while (want > 0) {
        size_t n = std::min<uint64_t>(want, buf.size());
        if (auto [ec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), t); ec) co_return;
        want -= n;
      }
      s.shutdown(tcp::socket::shutdown_send, ignored);
      co_await s.async_read_some(asio::buffer(buf), t);
    } else if (mode == 'E') {
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), t);
        if (ec) break;
        if (auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), t); wec) break;
      }
    }
  }

  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// ---- Blocking clients.

int Connect(int port) { return blockingio::Connect("127.0.0.1", port); }

// Seconds to send bytes and have the target confirm all of them; -1 when something broke.
double Upload(int port, size_t bytes) {
  int fd = Connect(port);
  if (fd < 0) return -1;
  static const std::vector<char> chunk(1 << 16, 'u');
  const auto start = Clock::now();
  bool ok = WriteAll(fd, "U", 1);
  for (size_t sent = 0; ok && sent < bytes; sent += chunk.size()) {
    ok = WriteAll(fd, chunk.data(), std::min(chunk.size(), bytes - sent));
  }
  ::shutdown(fd, SHUT_WR);
  uint64_t count = 0;
  ok = ok && ReadFull(fd, &count, sizeof count) && count == bytes;
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return ok ? secs : -1;
}

// Seconds to receive bytes from the target and its end of stream; -1 when something broke.
double Download(int port, size_t bytes) {
  int fd = Connect(port);
  if (fd < 0) return -1;
  const auto start = Clock::now();
  char head[9] = {'D'};
  const uint64_t want = bytes;
  std::memcpy(head + 1, &want, sizeof want);
  size_t got = 0;
  bool ok = WriteAll(fd, head, sizeof head);
  std::vector<char> buf(1 << 16);
  for (ssize_t n; ok && (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) got += static_cast<size_t>(n);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return ok && got == bytes ? secs : -1;
}

// Round trips of a 64-byte message on an echo connection, appended to us in microseconds each;
// false when something broke.
bool PingPong(int fd, int trips, std::vector<double>& us) {
  char msg[64], back[64];
  std::memset(msg, 'p', sizeof msg);
  for (int i = 0; i < trips; ++i) {
    const auto start = Clock::now();
    if (!WriteAll(fd, msg, sizeof msg) || !ReadFull(fd, back, sizeof back)) return false;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return true;
}

// An echo connection through port, warmed up by 50 round trips; -1 when something broke.
int OpenEcho(int port) {
  int fd = Connect(port);
  if (fd < 0) return -1;
  std::vector<double> warmUp;
  if (!WriteAll(fd, "E", 1) || !PingPong(fd, 50, warmUp)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// ---- Processes.

using benchstack::CpuSeconds;
using benchstack::Memory;
using benchstack::MemoryOf;
using benchstack::ReadFile;
using benchstack::Stack;

// CPU seconds of every sshd below this process: the throwaway daemon and its session
// processes, which do the far end's work of `ssh -L`.
double OurSshdCpu() {
  std::map<pid_t, pid_t> parent;
  std::vector<pid_t> sshd;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    std::ifstream in(entry.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const pid_t pid = std::atoi(name.c_str());
    parent[pid] = std::atoi(s.c_str() + close + 4);  // ") S ppid"
    if (s.substr(open + 1, close - open - 1) == "sshd") sshd.push_back(pid);
  }
  double total = 0;
  for (pid_t p : sshd) {
    for (pid_t up = p; up > 1 && parent.contains(up); up = parent[up]) {
      if (parent[up] == ::getpid()) {
        total += CpuSeconds(p);
        break;
      }
    }
  }
  return total;
}

// The double and the bridge, with Cypress's proxy and the double's debugging channels both
// joined to the target at targetPort.
std::unique_ptr<Stack> StartStack(int targetPort, rlim_t bridgeNofile, const std::vector<std::string>& serviceFlags,
                                  const std::vector<std::string>& serviceEnv) {
  Stack::Options o;
  o.cypressProxyPort = targetPort;
  o.cdpTarget = "127.0.0.1:" + std::to_string(targetPort);
  o.bridgeNofile = bridgeNofile;
  o.serviceFlags = serviceFlags;
  o.serviceEnv = serviceEnv;
  return benchstack::StartStack(o);
}

// ---- The measurements.

struct Path {
  std::string name;
  std::string label;  // short, for the ratios
  int port;
  pid_t forwarder;  // the process whose CPU time the path costs on our side, or -1
  pid_t farEnd;     // the double, 0 for the sshd processes, -1 for none
  std::vector<double> up, down, rtt;
  double cpuUp = 0, cpuDown = 0, farUp = 0, farDown = 0, cpuRtt = 0, farRtt = 0;

  double Cpu() const { return forwarder > 0 ? CpuSeconds(forwarder) : 0; }
  double FarCpu() const { return farEnd > 0 ? CpuSeconds(farEnd) : farEnd == 0 ? OurSshdCpu() : 0; }
};

double Mibps(const std::vector<double>& secs, size_t mib) {
  double m = Quantile(secs, 0.5);
  return m > 0 ? static_cast<double>(mib) / m : -1;
}

// Opens count connections through port that each reach the target and stay idle there;
// returns how many made it within 30 seconds. fds receives them all, for the caller to close.
int OpenHeld(int port, int count, std::vector<int>& fds) {
  for (int i = 0; i < count; ++i) {
    int fd = Connect(port);
    if (fd < 0) break;
    fds.push_back(fd);
    WriteAll(fd, "H", 1);
  }
  std::vector<pollfd> waiting;
  for (int fd : fds) waiting.push_back({fd, POLLIN, 0});
  int through = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!waiting.empty() && Clock::now() < deadline) {
    if (::poll(waiting.data(), waiting.size(), 200) <= 0) continue;
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (it->revents == 0) {
        ++it;
        continue;
      }
      char c = 0;
      if (::recv(it->fd, &c, 1, 0) == 1 && c == 'h') ++through;
      it = waiting.erase(it);
    }
  }
  return through;
}

void MemoryRow(const char* what, int n, int through, Memory idle, Memory with) {
  const double perConn = through > 0 ? static_cast<double>(with.rssKiB - idle.rssKiB) / through : 0;
  std::printf("  %-34s %6d/%-5d %8ld %8ld %8ld %6ld %9.1f\n", what, through, n, idle.rssKiB, with.rssKiB, with.hwmKiB,
              with.fds, perConn);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::map<std::string, long> opt = {{"mib", 128},        {"rounds", 5},        {"trips", 2000},  {"proxied", 200},
                                     {"piped", 1000},     {"bridge-nofile", 0}, {"ws-buffer", 0}, {"aes-gcm", 0},
                                     {"double-procs", 1}, {"batch", 100},       {"held", 4}};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (eq == std::string::npos || !opt.contains(a.substr(0, eq))) {
      std::fprintf(stderr,
                   "usage: tunnel_bench [mib=128] [rounds=5] [trips=2000] [proxied=200] [piped=1000] "
                   "[bridge-nofile=N] [ws-buffer=N] [aes-gcm=1] [double-procs=1] [batch=100] [held=4]\n");
      return 2;
    }
    opt[a.substr(0, eq)] = std::strtol(a.c_str() + eq + 1, nullptr, 10);
  }
  const size_t mib = static_cast<size_t>(opt["mib"]);
  const size_t bytes = mib << 20;
  const int rounds = static_cast<int>(opt["rounds"]);
  const int trips = static_cast<int>(opt["trips"]);
  const int batch = std::max(1, static_cast<int>(opt["batch"]));

  // A thousand held connections are two thousand descriptors here, one thousand in the bridge.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  const rlim_t softBefore = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  const rlim_t bridgeNofile = opt["bridge-nofile"] > 0 ? static_cast<rlim_t>(opt["bridge-nofile"]) : lim.rlim_max;
  std::printf("descriptor limit: soft %lu raised to the hard %lu; the bridge runs with soft %lu\n",
              static_cast<unsigned long>(softBefore), static_cast<unsigned long>(lim.rlim_max),
              static_cast<unsigned long>(bridgeNofile));

  std::printf("service double: WebSocket buffers of %ld bytes\n", opt["ws-buffer"] > 0 ? opt["ws-buffer"] : 1024);
  const char* cipher = opt["aes-gcm"] ? kAesCipher : kCipher;
  std::vector<std::string> serviceFlags;
  if (opt["ws-buffer"] > 0) serviceFlags.insert(serviceFlags.end(), {"-ws-buffer", std::to_string(opt["ws-buffer"])});
  if (opt["aes-gcm"]) serviceFlags.insert(serviceFlags.end(), {"-tunnel-ciphers", kAesCipher});
  // Go's scheduler spins threads looking for work between the double's many goroutine
  // hand-offs; on one processor the double takes about half the CPU per GiB and per trip.
  // x/crypto/ssh hands out every packet it reads in a fresh buffer; with the double's small
  // heap, Go's collector at its default pace took a fifth of the double's CPU.
  std::vector<std::string> serviceEnv;
  bool gogc = false;
  for (char** e = environ; *e; ++e) {
    if (opt["double-procs"] > 0 && std::strncmp(*e, "GOMAXPROCS=", 11) == 0) continue;
    gogc = gogc || std::strncmp(*e, "GOGC=", 5) == 0;
    serviceEnv.push_back(*e);
  }
  if (opt["double-procs"] > 0) serviceEnv.push_back("GOMAXPROCS=" + std::to_string(opt["double-procs"]));
  if (!gogc) serviceEnv.push_back("GOGC=400");
  std::printf("service double: %s processors for Go (GOMAXPROCS), collector at %s (GOGC)\n",
              opt["double-procs"] > 0 ? std::to_string(opt["double-procs"]).c_str() : "all",
              gogc ? std::getenv("GOGC") : "400");
  if (const char* more = std::getenv("SERVICE_FLAGS")) {
    std::istringstream words(more);
    for (std::string w; words >> w;) serviceFlags.push_back(w);
  }
  Target target;

  // ---- Memory first, each on a fresh bridge, so no earlier traffic shapes its heap.
  std::printf("\nbridge memory, KiB (VmRSS idle with the tunnels up; with the connections open)\n");
  std::printf("  %-34s %12s %8s %8s %8s %6s %9s\n", "", "through", "idle", "RSS", "HWM", "fds", "KiB/conn");
  struct Phase {
    const char* what;
    bool proxy;
    int n;
  };
  for (const Phase& phase : {Phase{"proxied (proxy tunnel)", true, static_cast<int>(opt["proxied"])},
                             Phase{"idle piped (CDP port)", false, static_cast<int>(opt["piped"])}}) {
    auto started = StartStack(target.Port(), bridgeNofile, serviceFlags, serviceEnv);
    Stack& stack = *started;
    if (!stack.problem.empty()) {
      std::printf("  %s: %s\n", phase.what, stack.problem.c_str());
      continue;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Memory idle = MemoryOf(stack.bridge);
    std::vector<int> fds;
    const int through = OpenHeld(phase.proxy ? stack.proxyPort : stack.cdpPort, phase.n, fds);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Memory with = MemoryOf(stack.bridge);
    MemoryRow(phase.what, phase.n, through, idle, with);
    for (int fd : fds) ::close(fd);
    if (::waitpid(stack.bridge, nullptr, WNOHANG) == stack.bridge) {
      std::printf("  the bridge ended during this phase\n");
      stack.bridge = -1;
    }
  }
  std::printf("  target: 64 KiB per idle piped connection\n");

  // Local clients that stop reading: the bridge holds up to a window per channel of what a
  // flood behind the double sends, in packets of each size.
  const int heldClients = static_cast<int>(opt["held"]);
  std::printf("\nbridge memory holding data for %d CDP clients that read nothing: KiB, and RSS per byte held\n",
              heldClients);
  std::printf("  %-34s %8s %8s %10s %10s %9s\n", "", "idle", "RSS", "held", "kernel", "RSS/byte");
  for (int packetBytes : {1, 64, 32768}) {
    heldmemory::Flood flood;
    std::vector<std::string> flags = serviceFlags;
    flags.insert(flags.end(), {"-data-packet-bytes", std::to_string(packetBytes)});
    auto started = StartStack(flood.Port(), bridgeNofile, flags, serviceEnv);
    Stack& stack = *started;
    const std::string what = "packets of " + std::to_string(packetBytes) + " bytes";
    if (!stack.problem.empty()) {
      std::printf("  %s: %s\n", what.c_str(), stack.problem.c_str());
      continue;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long idle = MemoryOf(stack.bridge).rssKiB;
    heldmemory::StalledClients clients(stack.cdpPort, heldClients);
    // Small packets are slow to come: a quarter of an hour for the bytes the kernel takes and
    // the windows.
    const bool still = clients.WaitUntilStill(stack.bridge, std::chrono::seconds(900));
    const long rss = MemoryOf(stack.bridge).rssKiB;
    const int64_t kernel = clients.KernelBytes();
    ::kill(stack.bridge, SIGKILL);
    ::waitpid(stack.bridge, nullptr, 0);
    stack.bridge = -1;
    const int64_t held = heldmemory::SentByDouble(stack.Events(), clients.Connected()) - kernel;
    std::printf("  %-34s %8ld %8ld %10lld %10lld %9.2f%s\n", what.c_str(), idle, rss,
                static_cast<long long>(held >> 10), static_cast<long long>(kernel >> 10),
                held > 0 ? static_cast<double>(rss - idle) * 1024 / held : -1.0, still ? "" : "  (still moving)");
  }
  std::printf("  target: 1.5 bytes of RSS per byte held\n");

  // ---- Speed, on one bridge.
  auto started = StartStack(target.Port(), bridgeNofile, serviceFlags, serviceEnv);
  Stack& stack = *started;
  if (!stack.problem.empty()) {
    std::printf("\n%s\n", stack.problem.c_str());
    return 1;
  }
  std::vector<Path> paths;
  paths.push_back({"direct TCP", "direct", target.Port(), -1, -1, {}, {}, {}});
  std::unique_ptr<benchsshd::Sshd> sshd;
  pid_t sshPid = 0, sshRPid = 0;
  const int sshPort = testports::FreePort();
  if (::geteuid() != 0) {
    std::printf("\nssh -L column skipped: the throwaway sshd needs root\n");
  } else {
    sshd = std::make_unique<benchsshd::Sshd>();
    if (!sshd->problem.empty()) {
      std::printf("\nssh -L column skipped: %s\n", sshd->problem.c_str());
    } else if ((sshPid = sshd->Forward(sshPort, target.Port(), cipher)) == 0) {
      std::printf("\nssh -L column skipped: the forward did not come up\n");
    } else {
      paths.push_back({std::string("ssh -L ") + cipher, "ssh -L", sshPort, sshPid, 0, {}, {}, {}});
    }
    // The proxy tunnel is a reverse tunnel: its like-for-like is ssh -R, where the ssh client
    // sits by the target as the bridge does, and encrypts what is downloaded.
    const int reversePort = testports::FreePort();
    if (sshPid > 0 && (sshRPid = sshd->Reverse(reversePort, target.Port(), cipher)) > 0) {
      paths.push_back({std::string("ssh -R ") + cipher, "ssh -R", reversePort, sshRPid, 0, {}, {}, {}});
    }
  }
  const size_t sshIndex = sshPid > 0 ? 1 : 0;
  const size_t sshRIndex = sshRPid > 0 ? 2 : 0;
  paths.push_back({"CDP tunnel", "CDP tunnel", stack.cdpPort, stack.bridge, stack.service, {}, {}, {}});
  paths.push_back({"proxy tunnel", "proxy tunnel", stack.proxyPort, stack.bridge, stack.service, {}, {}, {}});

  for (auto& p : paths) {  // warm-up
    Upload(p.port, bytes / 8);
    Download(p.port, bytes / 8);
  }
  int broken = 0;
  for (int r = 0; r < rounds; ++r) {
    for (auto& p : paths) {
      const double c0 = p.Cpu(), f0 = p.FarCpu();
      double s = Upload(p.port, bytes);
      const double c1 = p.Cpu(), f1 = p.FarCpu();
      if (s > 0)
        p.up.push_back(s);
      else
        ++broken;
      s = Download(p.port, bytes);
      const double c2 = p.Cpu(), f2 = p.FarCpu();
      if (s > 0)
        p.down.push_back(s);
      else
        ++broken;
      p.cpuUp += c1 - c0;
      p.cpuDown += c2 - c1;
      p.farUp += f1 - f0;
      p.farDown += f2 - f1;
    }
  }
  // The paths take turns every batch of trips, each starting the turn in rotation, so that the
  // machine's drift (other tenants, frequency) spreads over all paths alike.
  for (int r = 0; r < rounds; ++r) {
    std::vector<int> echo;
    for (auto& p : paths) echo.push_back(OpenEcho(p.port));
    for (int done = 0, turn = 0; done < trips; done += batch, ++turn) {
      for (size_t k = 0; k < paths.size(); ++k) {
        const size_t i = (k + static_cast<size_t>(turn)) % paths.size();
        Path& p = paths[i];
        if (echo[i] < 0) continue;
        const double c0 = p.Cpu(), f0 = p.FarCpu();
        const bool ok = PingPong(echo[i], std::min(batch, trips - done), p.rtt);
        p.cpuRtt += p.Cpu() - c0;
        p.farRtt += p.FarCpu() - f0;
        if (!ok) {
          ::close(echo[i]);
          echo[i] = -1;
        }
      }
    }
    for (int fd : echo) {
      if (fd >= 0)
        ::close(fd);
      else
        ++broken;
    }
  }

  const double gib = static_cast<double>(rounds) * static_cast<double>(mib) / 1024.0;
  std::printf("\nthroughput, MiB/s: median of %d rounds of %zu MiB each way (upload: towards the target)\n", rounds,
              mib);
  std::printf("  %-44s %9s %9s   %s\n", "", "upload", "download", "CPU s/GiB up, down: ours | far end");
  for (auto& p : paths) {
    std::printf("  %-44s %9.1f %9.1f", p.name.c_str(), Mibps(p.up, mib), Mibps(p.down, mib));
    if (p.forwarder > 0) {
      std::printf("   %.2f, %.2f | %.2f, %.2f", p.cpuUp / gib, p.cpuDown / gib, p.farUp / gib, p.farDown / gib);
    }
    std::printf("\n");
  }
  std::printf("  (ours: the bridge, or the ssh client; far end: the service double, or sshd)\n");
  auto ratio = [&](const Path& p, const Path& base) {
    std::printf("  %-12s / %-12s  upload %.2f  download %.2f\n", p.name.c_str(), base.label.c_str(),
                Mibps(p.up, mib) / Mibps(base.up, mib), Mibps(p.down, mib) / Mibps(base.down, mib));
  };
  const Path& direct = paths[0];
  for (size_t i = paths.size() - 2; i < paths.size(); ++i) {
    if (sshIndex) ratio(paths[i], paths[sshIndex]);
    if (sshRIndex && i == paths.size() - 1) ratio(paths[i], paths[sshRIndex]);
    ratio(paths[i], direct);
  }
  if (sshIndex) {
    // In the proxy tunnel the bridge sits by the target: its download is what the bridge
    // encrypts, as ssh -L's upload is what ssh encrypts.
    const Path& ssh = paths[sshIndex];
    const Path& proxy = paths.back();
    std::printf(
        "  %-12s / %-12s  in the same roles: encrypting (download / upload) %.2f  "
        "decrypting (upload / download) %.2f\n",
        proxy.name.c_str(), ssh.label.c_str(), Mibps(proxy.down, mib) / Mibps(ssh.up, mib),
        Mibps(proxy.up, mib) / Mibps(ssh.down, mib));
  }

  std::printf("\nround trip of 64 bytes, microseconds: %d rounds of %d trips, the paths taking turns every %d\n",
              rounds, trips, batch);
  std::printf("  %-44s %9s %9s %14s   %s\n", "", "median", "p99", "added median", "CPU us/trip: ours | far end");
  const double base = Quantile(direct.rtt, 0.5);
  const double allTrips = static_cast<double>(rounds) * trips;
  for (auto& p : paths) {
    std::printf("  %-44s %9.1f %9.1f %14.1f", p.name.c_str(), Quantile(p.rtt, 0.5), Quantile(p.rtt, 0.99),
                Quantile(p.rtt, 0.5) - base);
    if (p.forwarder > 0) std::printf("   %.1f | %.1f", p.cpuRtt / allTrips * 1e6, p.farRtt / allTrips * 1e6);
    std::printf("\n");
  }
  if (sshIndex) {
    const double sshAdded = Quantile(paths[sshIndex].rtt, 0.5) - base;
    for (size_t i = paths.size() - 2; i < paths.size(); ++i) {
      std::printf("  added latency %-12s / ssh -L  %.2f\n", paths[i].name.c_str(),
                  (Quantile(paths[i].rtt, 0.5) - base) / sshAdded);
    }
    if (sshRIndex) {
      std::printf("  added latency %-12s / ssh -R  %.2f\n", paths.back().name.c_str(),
                  (Quantile(paths.back().rtt, 0.5) - base) / (Quantile(paths[sshRIndex].rtt, 0.5) - base));
    }
  }
  if (broken > 0) std::printf("\n%d transfers broke and are left out\n", broken);
  if (sshRPid > 0) benchsshd::Reap(sshRPid);
  if (sshPid > 0) benchsshd::Reap(sshPid);
  return 0;
}
