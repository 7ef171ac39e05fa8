// The bridge over a long network path, beside `ssh -L` on the same path. Two network namespaces
// joined by an emulated link (bench/wan_link.h: a fixed one-way delay, a share of packets lost):
// in the service namespace the service double, a throwaway sshd and the target server; in the
// client namespace the real bridge binary, started as Cypress starts it, and `ssh -L` to that
// sshd. Measured: how soon each answers through its forwarded port after its start, throughput
// each way beside a direct TCP connection over the link, and the latency each adds to a round
// trip. Prints medians and ratios; asserts nothing. Needs root (namespaces, TUN, the sshd).
//
//   wan_bench [mib=64] [lossy-mib=16] [rounds=3] [trips=200] [delay-ms=25] [loss=0,1] [seed=1]
//             [trace=0] [verbose=0]
//
// loss is a list of percentages, each measured in turn; lossy-mib is the transfer size under
// loss, where TCP itself is slow. trace=1 prints the packets of the first round's start-ups
// (where the ready time goes); verbose=1 has the bridge log at its verbose level. BRIDGE in the
// environment names another bridge binary to measure; KEEP=1 keeps the bridges' directories.
// The last line of each table tells how well the relay kept time: its threads run SCHED_FIFO,
// but each delivery takes the receiving stack's work with it, and a kernel without preemption
// (as this machine's) lets other work hold them up now and then.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

#include "bench/sshd.h"
#include "bench/wan_link.h"
#include "tests/support/blocking_io.h"
#include "tests/support/ports.h"

namespace {

using blockingio::ReadFull;
using blockingio::WriteAll;

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// What the bridge and the double agree on (see tunnel_bench); ssh -L uses the same.
const char* kCipher = "chacha20-poly1305@openssh.com";

double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// ---- The target, on the service namespace's loopback: the first byte picks what a connection does.
//   'U' upload:   read to end of stream, answer the count (8 bytes, little end first)
//   'D' download: read a count (8 bytes), send that many bytes, end the stream
//   'E' echo:     send back what arrives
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

// ---- Blocking clients, in the client namespace.

struct Where {
  const char* host;
  int port;
};

int Connect(Where w) { return blockingio::Connect(w.host, w.port); }

// Seconds to send bytes and have the target confirm all of them, the connection's set-up
// included (the tunnels open a channel then, direct TCP shakes hands); -1 when something broke.
double Upload(Where w, size_t bytes) {
  const auto start = Clock::now();
  int fd = Connect(w);
  if (fd < 0) return -1;
  static const std::vector<char> chunk(1 << 16, 'u');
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

// Seconds to receive bytes from the target and its end of stream, set-up included; -1 when
// something broke.
double Download(Where w, size_t bytes) {
  const auto start = Clock::now();
  int fd = Connect(w);
  if (fd < 0) return -1;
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

// Round trips of a 64-byte message on an echo connection, appended to ms; false when broken.
bool PingPong(int fd, int trips, std::vector<double>& ms) {
  char msg[64], back[64];
  std::memset(msg, 'p', sizeof msg);
  for (int i = 0; i < trips; ++i) {
    const auto start = Clock::now();
    if (!WriteAll(fd, msg, sizeof msg) || !ReadFull(fd, back, sizeof back)) return false;
    ms.push_back(MsSince(start));
  }
  return true;
}

int OpenEcho(Where w) {
  int fd = Connect(w);
  std::vector<double> warmUp;
  if (fd >= 0 && (!WriteAll(fd, "E", 1) || !PingPong(fd, 5, warmUp))) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// Milliseconds from start until a small request through the local port is answered: the port
// is tried every millisecond while process lives; -1 when it ended or a minute passed.
double FirstAnswer(Clock::time_point start, int port, pid_t process) {
  while (MsSince(start) < 60000) {
    if (::waitpid(process, nullptr, WNOHANG) == process) return -1;
    int fd = Connect({"127.0.0.1", port});
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    char back[6];
    const bool answered = WriteAll(fd, "Eready", 6) && ReadFull(fd, back, 5) && std::memcmp(back, "ready", 5) == 0;
    ::close(fd);
    if (answered) return MsSince(start);
  }
  return -1;
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}
double Median(const std::vector<double>& v) { return Quantile(v, 0.5); }

// ---- Processes.

// The children that use the link, for a signal to end them while it still carries their
// goodbyes: the bridge deletes its session, and ssh's end of stream lets sshd's session
// process go (no packet would reach either once the relay is gone).
volatile sig_atomic_t gBridge = 0, gSsh = 0, gDouble = 0;

bool Gone(pid_t pid) { return pid <= 0 || ::waitpid(pid, nullptr, WNOHANG) == pid || ::kill(pid, 0) != 0; }

// Async-signal-safe.
void EndChildren() {
  const pid_t clients[2] = {gBridge, gSsh};
  for (pid_t pid : clients) {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  const timespec step{0, 20000000};
  for (int i = 0; i < 150 && !(Gone(clients[0]) && Gone(clients[1])); ++i) ::nanosleep(&step, nullptr);
  if (gDouble > 0) ::kill(gDouble, SIGTERM);
  for (int i = 0; i < 25 && !Gone(gDouble); ++i) ::nanosleep(&step, nullptr);
}

// Starts a program in the network namespace nsFd with its output in files (or a pipe),
// closing every other descriptor; env empty means ours.
pid_t Launch(int nsFd, const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd,
             int errFd) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(126);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    ::close_range(3, ~0U, 0);
    if (env.empty()) {
      ::execv(args[0], args.data());
    } else {
      ::execve(args[0], args.data(), envp.data());
    }
    ::_exit(127);
  }
  return pid;
}

void Stop(pid_t pid) { benchchild::EndChild(pid, std::chrono::seconds(5)); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string TempDir(const char* what) {
  std::string tmpl = std::string("/tmp/corvane-wan-bench-") + what + "-XXXXXX";
  return ::mkdtemp(tmpl.data()) ? tmpl : "";
}

// The service double in the service namespace, its CDP channels joined to the target.
class Double {
 public:
  std::string problem;
  int port = 0;
  pid_t pid = -1;

  Double(int nsFd, int targetPort) {
    home_ = TempDir("double");
    int out[2];
    if (home_.empty() || ::pipe2(out, O_CLOEXEC) != 0) {
      problem = "no temporary directory or pipe";
      return;
    }
    // Its cheapest settings, as in tunnel_bench: one Go processor, a lazier collector.
    std::vector<std::string> env;
    bool gogc = false;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "GOMAXPROCS=", 11) == 0) continue;
      gogc = gogc || std::strncmp(*e, "GOGC=", 5) == 0;
      env.push_back(*e);
    }
    env.push_back("GOMAXPROCS=1");
    if (!gogc) env.push_back("GOGC=400");
    int err = ::open((home_ + "/service.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    pid = Launch(nsFd,
                 {SERVICE_BINARY, "-api", "-events", home_ + "/events.jsonl", "-cdp-target",
                  "127.0.0.1:" + std::to_string(targetPort)},
                 env, out[1], err);
    ::close(out[1]);
    ::close(err);
    std::string line;
    for (int i = 0; i < 200; ++i) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(out[0], &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    out_ = out[0];
    gDouble = pid;
    port = std::atoi(line.c_str());
    if (port <= 0) problem = "the service double did not start: " + ReadFile(home_ + "/service.err");
  }
  ~Double() {
    gDouble = 0;
    Stop(pid);
    if (out_ >= 0) ::close(out_);
    if (!home_.empty() && !std::getenv("KEEP")) std::system(("rm -rf " + home_).c_str());
  }

 private:
  std::string home_;
  int out_ = -1;
};

// The bridge in the client namespace, as Cypress starts it, against the double over the link.
struct Bridge {
  std::string home;
  pid_t pid = -1;
  int cdpPort = 0;
  Clock::time_point started;

  Bridge(int nsFd, int servicePort, bool verbose) {
    home = TempDir("bridge");
    std::ofstream(home + "/corvane-cypressbridge.conf")
        << "corvane-apikey: bench-key\ncorvane-project: 0f8fad5b-d9cb-469f-a165-70867728950e\n"
        << "corvane-baseuri: http://" << wanlink::kServiceAddress << ":" << servicePort << "/api/v1\n"
        << "sessionTimeout: 1h\n"
        << (verbose ? "verbose: true\n" : "");
    cdpPort = testports::FreePort();
    const int proxyPort = testports::FreePort();  // Cypress's proxy: no traffic goes there here
    int out = ::open((home + "/bridge.out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    int err = ::open((home + "/bridge.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const char* binary = std::getenv("BRIDGE") ? std::getenv("BRIDGE") : BRIDGE_BINARY;
    started = Clock::now();
    pid = Launch(nsFd,
                 {binary, "--proxy-server=http://localhost:" + std::to_string(proxyPort),
                  "--remote-debugging-port=" + std::to_string(cdpPort), "--headless=new"},
                 {"HOME=" + home, "PATH=/usr/bin:/bin"}, out, err);
    ::close(out);
    ::close(err);
    gBridge = pid;
  }
  ~Bridge() {
    gBridge = 0;
    Stop(pid);
    if (!home.empty() && !std::getenv("KEEP")) std::system(("rm -rf " + home).c_str());
  }
};

// ---- The start-up trace: the packets of a start, one line each, pure acknowledgements left out.
void PrintTrace(const char* what, Clock::time_point started, const std::vector<wanlink::TraceRecord>& trace,
                const std::map<int, std::string>& servicePorts) {
  const int64_t zero = std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count();
  std::map<uint16_t, int> conns;
  std::printf("\n  start-up of %s, packets over the link (ms since the start; > towards the service)\n", what);
  for (const auto& r : trace) {
    const bool syn = r.flags & 0x02, fin = r.flags & 0x01, rst = r.flags & 0x04;
    if (r.payload == 0 && !syn && !fin && !rst) continue;
    if (!conns.contains(r.clientPort)) conns.emplace(r.clientPort, static_cast<int>(conns.size()) + 1);
    auto name = servicePorts.find(r.servicePort);
    std::printf("  %9.1f  c%-2d %-7s %c %5u %s%s%s%s %s\n", static_cast<double>(r.ns - zero) / 1e6, conns[r.clientPort],
                name != servicePorts.end() ? name->second.c_str() : "?", r.towardsService ? '>' : '<', r.payload,
                syn ? "S" : "", fin ? "F" : "", rst ? "R" : "", r.lost ? " (lost)" : "", r.head.c_str());
  }
}

struct Figures {
  std::vector<double> readyMs, up, down, tripMs;
};

double Mibps(const std::vector<double>& secs, size_t mib) {
  double m = Median(secs);
  return m > 0 ? static_cast<double>(mib) / m : -1;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it comes, also into a file
  std::map<std::string, std::string> opt = {{"mib", "64"},    {"lossy-mib", "16"}, {"rounds", "3"},
                                            {"trips", "200"}, {"delay-ms", "25"},  {"loss", "0,1"},
                                            {"seed", "1"},    {"trace", "0"},      {"verbose", "0"}};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (eq == std::string::npos || !opt.contains(a.substr(0, eq))) {
      std::fprintf(stderr,
                   "usage: wan_bench [mib=64] [lossy-mib=16] [rounds=3] [trips=200] [delay-ms=25] [loss=0,1] "
                   "[seed=1] [trace=0] [verbose=0]\n");
      return 2;
    }
    opt[a.substr(0, eq)] = a.substr(eq + 1);
  }
  auto num = [&](const char* k) { return std::strtol(opt[k].c_str(), nullptr, 10); };
  const int rounds = std::max(1, static_cast<int>(num("rounds")));
  const int trips = std::max(1, static_cast<int>(num("trips")));
  const int delayMs = static_cast<int>(num("delay-ms"));
  if (num("mib") <= 0 || num("lossy-mib") <= 0 || delayMs < 0) {
    std::fprintf(stderr, "wan_bench: mib and lossy-mib must be positive, delay-ms not negative\n");
    return 2;
  }
  std::vector<double> losses;
  {
    std::istringstream in(opt["loss"]);
    for (std::string p; std::getline(in, p, ',');) losses.push_back(std::strtod(p.c_str(), nullptr));
  }

  if (::geteuid() != 0) {
    std::printf("wan_bench needs root (network namespaces, TUN devices, a throwaway sshd); skipped\n");
    return 0;
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    std::printf("wan_bench needs /dev/net/tun: %s; skipped\n", std::strerror(errno));
    return 0;
  }
  wanlink::InstallCleanup(EndChildren);
  wanlink::Options linkOptions;
  linkOptions.delayMs = delayMs;
  linkOptions.seed = static_cast<uint64_t>(num("seed"));
  wanlink::Link link(linkOptions);
  if (!link.problem.empty()) {
    std::printf("the emulated link could not be set up: %s; skipped\n", link.problem.c_str());
    return 0;
  }

  // The service side: the target, the double and the sshd on the service namespace's loopback.
  std::unique_ptr<Target> target;
  std::unique_ptr<benchsshd::Sshd> sshd;
  {
    wanlink::InNamespace in(link.ServiceNs());
    target = std::make_unique<Target>();
    sshd = std::make_unique<benchsshd::Sshd>();
  }
  Double service(link.ServiceNs(), target->Port());
  if (!service.problem.empty()) {
    std::printf("%s\n", service.problem.c_str());
    return 1;
  }
  if (!sshd->problem.empty()) std::printf("ssh -L column skipped: %s\n", sshd->problem.c_str());
  // Everything below runs from the client namespace.
  if (::setns(link.ClientNs(), CLONE_NEWNET) != 0) {
    std::perror("setns");
    return 1;
  }
  const Where direct{wanlink::kServiceAddress, target->Port()};
  const std::map<int, std::string> servicePorts = {
      {service.port, "service"}, {sshd->port, "sshd"}, {target->Port(), "target"}};

  std::printf("link: %s <-> %s, %d ms each way, MTU 1500; namespaces %s and %s\n", wanlink::kClientAddress,
              wanlink::kServiceAddress, delayMs, link.ClientName().c_str(), link.ServiceName().c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!link.Read().realtime)
    std::printf("(the relay could not run SCHED_FIFO: its timing follows the machine's load)\n");
  std::printf("bridge: %s\n", std::getenv("BRIDGE") ? std::getenv("BRIDGE") : BRIDGE_BINARY);

  const bool haveSsh = sshd->problem.empty();
  const bool trace = num("trace") != 0;
  for (double lossPct : losses) {
    link.SetLoss(lossPct / 100);
    const size_t mib = static_cast<size_t>(lossPct > 0 ? num("lossy-mib") : num("mib"));
    const size_t bytes = mib << 20;
    std::printf("\n== loss %.3g%% each way: %d rounds, %zu MiB each way, %d round trips of 64 bytes\n", lossPct, rounds,
                mib, trips);
    const wanlink::Counters before = link.Read();
    const auto wallBefore = Clock::now();
    Figures bridgeF, sshF, directF;
    int broken = 0;
    for (int r = 0; r < rounds; ++r) {
      // Start-ups one at a time, the two in turn first.
      std::unique_ptr<Bridge> bridge;
      pid_t ssh = 0;
      int sshPort = 0;
      double bridgeReady = -1, sshReady = -1;
      for (int k = 0; k < 2; ++k) {
        const bool bridgeTurn = (k + r) % 2 == 0;
        const bool traced = trace && r == 0 && lossPct == losses.front();
        if (traced) link.Trace(true);
        if (bridgeTurn) {
          bridge = std::make_unique<Bridge>(link.ClientNs(), service.port, num("verbose") != 0);
          bridgeReady = FirstAnswer(bridge->started, bridge->cdpPort, bridge->pid);
          if (traced) PrintTrace("the bridge", bridge->started, link.TakeTrace(), servicePorts);
        } else if (haveSsh) {
          sshPort = testports::FreePort();
          const auto started = Clock::now();
          ssh = sshd->StartForward(sshPort, target->Port(), kCipher, wanlink::kServiceAddress);
          gSsh = ssh;
          sshReady = FirstAnswer(started, sshPort, ssh);
          if (traced) PrintTrace("ssh -L", started, link.TakeTrace(), servicePorts);
        }
        link.Trace(false);
      }
      std::printf("  round %d ready: bridge %.0f ms, ssh -L %.0f ms\n", r + 1, bridgeReady, sshReady);
      if (bridgeReady > 0) {
        bridgeF.readyMs.push_back(bridgeReady);
      } else {
        std::printf("  the bridge did not answer; see %s\n", bridge->home.c_str());
        bridge->home.clear();  // kept
        ++broken;
      }
      if (sshReady > 0) sshF.readyMs.push_back(sshReady);

      struct Lane {
        Figures* f;
        Where at;
        bool up;
      };
      std::vector<Lane> lanes = {{&directF, direct, true},
                                 {&bridgeF, {"127.0.0.1", bridge->cdpPort}, bridgeReady > 0},
                                 {&sshF, {"127.0.0.1", sshPort}, sshReady > 0}};
      for (size_t k = 0; k < lanes.size(); ++k) {
        const Lane& l = lanes[(k + static_cast<size_t>(r)) % lanes.size()];
        if (!l.up) continue;
        for (auto [secs, into] :
             {std::pair{Upload(l.at, bytes), &l.f->up}, std::pair{Download(l.at, bytes), &l.f->down}}) {
          if (secs > 0) {
            into->push_back(secs);
          } else {
            ++broken;
          }
        }
      }
      // Round trips in turns of 20, so that the link's and the machine's drift touch all alike.
      std::vector<int> echo;
      for (const Lane& l : lanes) echo.push_back(l.up ? OpenEcho(l.at) : -1);
      for (int done = 0; done < trips; done += 20) {
        for (size_t k = 0; k < lanes.size(); ++k) {
          if (echo[k] >= 0 && !PingPong(echo[k], std::min(20, trips - done), lanes[k].f->tripMs)) {
            ::close(echo[k]);
            echo[k] = -1;
            ++broken;
          }
        }
      }
      for (int fd : echo) {
        if (fd >= 0) ::close(fd);
      }
      gSsh = 0;
      if (ssh > 0) benchsshd::Reap(ssh);
    }
    const wanlink::Counters after = link.Read();
    const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();

    const double linkRtt = Median(directF.tripMs);
    const double rttUnit = 2.0 * delayMs;
    std::printf("\n  %-40s %10s %10s %10s %12s\n", "", "bridge", "ssh -L", "direct TCP", "bridge/ssh");
    auto row = [](const char* what, double b, double s, double d, int decimals) {
      std::printf("  %-40s %10.*f %10.*f ", what, decimals, b, decimals, s);
      if (d >= 0) {
        std::printf("%10.*f", decimals, d);
      } else {
        std::printf("%10s", "-");
      }
      std::printf(" %12.2f\n", s > 0 ? b / s : 0.0);
    };
    const double bReady = Median(bridgeF.readyMs), sReady = Median(sshF.readyMs);
    row("ready, ms (start to first answer)", bReady, sReady, -1, 0);
    row("ready, link round trips", bReady / rttUnit, sReady / rttUnit, -1, 1);
    row("upload, MiB/s", Mibps(bridgeF.up, mib), Mibps(sshF.up, mib), Mibps(directF.up, mib), 1);
    row("download, MiB/s", Mibps(bridgeF.down, mib), Mibps(sshF.down, mib), Mibps(directF.down, mib), 1);
    row("64-byte round trip, median ms", Median(bridgeF.tripMs), Median(sshF.tripMs), linkRtt, 2);
    row("  added to the link's, ms", Median(bridgeF.tripMs) - linkRtt, Median(sshF.tripMs) - linkRtt, 0, 2);
    row("64-byte round trip, p99 ms", Quantile(bridgeF.tripMs, 0.99), Quantile(sshF.tripMs, 0.99),
        Quantile(directF.tripMs, 0.99), 2);
    std::printf(
        "  (medians of %d rounds; a transfer's time includes its connection's set-up; the link's own\n"
        "   round trip is the direct TCP one, %.2f ms against the %d ms set)\n",
        rounds, linkRtt, 2 * delayMs);
    const uint64_t packets = after.forwarded - before.forwarded;
    const double cpu = after.relayCpu - before.relayCpu;
    std::printf(
        "  link: %lu packets forwarded, %lu lost, %lu over its queue; relay CPU %.1f s in %.0f s (%.1f us "
        "a packet, %.2f packets a wake-up); deliveries after due: latest %.0f us, %lu by 1 ms or more, %lu by 10\n",
        static_cast<unsigned long>(packets), static_cast<unsigned long>(after.lost - before.lost),
        static_cast<unsigned long>(after.overflowed - before.overflowed), cpu, wall,
        packets > 0 ? cpu / static_cast<double>(packets) * 1e6 : 0.0,
        static_cast<double>(packets) / static_cast<double>(std::max<uint64_t>(1, after.wakeups - before.wakeups)),
        after.maxLateUs, static_cast<unsigned long>(after.lateMs - before.lateMs),
        static_cast<unsigned long>(after.late10Ms - before.late10Ms));
    if (broken > 0) std::printf("  %d measurements broke and are left out\n", broken);
  }
  return 0;
}
