// The SSH client measured beside other clients in one run; prints tables, asserts nothing.
//
//   Against OpenSSH's sshd on loopback (needs root), beside `ssh -L` through the same sshd with
//   the same cipher, a "direct-tcpip" channel to targets in a separate process:
//     throughput   echo (both directions), upload to a sink, download from a source
//     client CPU   ours: getrusage(RUSAGE_SELF) around connect..close; ssh: wait4 of its process
//     round trip   small-message ping-pong; also straight to the echo target, for the added latency
//   Against the Go peer (tests/service), beside golang.org/x/crypto/ssh's client (bench/goclient):
//     throughput and CPU of an echo channel, round trip, and memory per idle channel.
//
// Every transfer is one connection (and for ssh and the Go client one process), repeated; the
// figures are medians, the ratios ours / theirs from the same run.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/tcp_stream.h"
#include "bench/sshd.h"
#include "net/tcp_dial.h"
#include "ssh/client.h"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// The first entry is also the one main uses for the memory figure; both parts of the benchmark run
// their whole set of measurements once per entry.
const std::vector<std::string> kCiphers = {"chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com"};
// What all three clients use for their channels (Go's and OpenSSH's defaults).
constexpr uint32_t kWindow = 2 << 20;
constexpr uint32_t kMaxPacket = 32768;
// Size of one write or read in Transfer. At 65536 bytes it is two channel packets of kMaxPacket.
constexpr size_t kIoChunk = 64 * 1024;

// The defaults are repeated as text in kUsage, so change both together. main accepts values from 1
// to 1000000 for the numeric fields, which keeps mib << 20 within 64 bits.
struct Options {
  int reps = 5;
  uint64_t mib = 256;
  int roundTrips = 2000;
  int msgSize = 64;
  int channels = 200;
  bool sshd = true, go = true;
};

// Negative values mark failed samples throughout this program and are dropped first; -1 comes back
// when none is left. The vector is a copy, so sorting does not disturb the caller's order. {3, -1,
// 1, 2, 10} becomes {1, 2, 3, 10} and gives 2.5.
double Median(std::vector<double> v) {
  std::erase_if(v, [](double x) { return x < 0; });
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Picks one existing sample and does not interpolate: of 2000 values, p = 0.99 takes index 1980.
// With p = 0.5 and {1, 2, 3, 4} it takes index 2, so 3, where Median would give 2.5. The min keeps
// p = 1 inside the vector.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// User plus system time, so the kernel's socket work counts too. Serves both for this process and
// for children reaped with wait4, which keeps the two sides comparable.
double CpuSeconds(const rusage& ru) {
  auto secs = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// A running total for the process, all threads included, so callers subtract two readings.
// Children are not part of RUSAGE_SELF, which keeps the forked targets and servers out of our
// figure.
double SelfCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return CpuSeconds(ru);
}

// Bytes malloc has handed out and not had back.
size_t HeapInUse() {
  // malloc serves large blocks by mmap and counts them apart in hblkhd; without that term big
  // channel buffers would be missing from the sum.
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The offset 6 skips "VmRSS:"; strtol then passes over the blanks and stops at the unit. -1 means
// the line was not found, which ChannelMemory checks on its first reading.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// A negative value is the failure marker and prints as a dash, so callers can pass a -1 straight
// through. A difference that comes out negative prints as a dash as well.
std::string Fmt(double v, const char* f = "%.1f") {
  if (v < 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// Both sides must be above zero, which screens out failed samples and a division by zero. 300
// against 250 gives "1.20".
std::string Ratio(double ours, double theirs) { return ours > 0 && theirs > 0 ? Fmt(ours / theirs, "%.2f") : "-"; }

// ---- loopback targets, in a child process so that their CPU is not ours ----------------

enum class Mode { kEcho, kUpload, kDownload };

const char* ModeName(Mode m) {
  switch (m) {
    case Mode::kEcho: return "echo";
    case Mode::kUpload: return "upload";
    case Mode::kDownload: return "download";
  }
  return "?";
}

// The ports are known to the parent because it binds the listeners itself; pid is the child that
// serves them, which main kills and reaps at the end.
struct Targets {
  int echo = 0, sink = 0, source = 0;
  pid_t pid = -1;
};

// The port is left at 0, so the kernel picks a free one and getsockname reads it back. Failure
// ends the whole program, since there would be no targets to measure against.
int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// write may take less than asked, hence the loop. main ignores SIGPIPE before the targets are
// forked, so a client that has gone away shows up here as a failed write and not as the death of
// the process.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Returns at the peer's end of stream or on a read error; the two are not told apart.
void Drain(int fd, std::vector<char>& buf) {
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
}

// Echo sends back what comes; sink swallows; source sends `bytes` after the client's first
// byte (so that a connection that only probes the port costs nothing), then ends.
void ServeTarget(int listener, Mode mode, uint64_t bytes) {
  // Never returns, which StartTargets relies on in the child.
  while (true) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    // One detached thread per connection, so a slow or lingering client does not hold up the next
    // accept. The captures are by value because the loop moves on to another fd at once.
    std::thread([fd, mode, bytes] {
      // TCP_NODELAY sends small echoes at once; otherwise Nagle's algorithm could hold them back
      // and distort the round trip times.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::vector<char> buf(256 * 1024, 'y');
      // The loop ends when the client shuts down its write side. The shutdown after the branches
      // then gives the client its end of stream, which is what Transfer's reader waits for.
      if (mode == Mode::kEcho) {
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0)
          if (!WriteAll(fd, buf.data(), static_cast<size_t>(n))) break;
      } else if (mode == Mode::kUpload) {
        // The end of stream is sent only after everything has been swallowed, so an upload's time
        // includes the sink having read the last byte.
        Drain(fd, buf);
      } else if (::read(fd, buf.data(), 1) == 1) {
        // Full buffers and then a shorter last one, so that exactly `bytes` are sent and the
        // client's count can be compared for equality.
        for (uint64_t left = bytes; left > 0;) {
          size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
          if (!WriteAll(fd, buf.data(), n)) break;
          left -= n;
        }
        ::shutdown(fd, SHUT_WR);
        // Waits for the client to finish before the close. Closing a TCP socket with unread input
        // can send a reset, which may destroy data the client has not read yet.
        Drain(fd, buf);
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }).detach();
  }
}

// Forks before this process has any thread.
Targets StartTargets(uint64_t sourceBytes) {
  // The listeners exist before the fork, so a connection made before the child gets to accept
  // simply waits in the backlog. sourceBytes is fixed from here on: downloads must ask for this
  // same amount.
  Targets t;
  int e = ListenLoopback(&t.echo), s = ListenLoopback(&t.sink), src = ListenLoopback(&t.source);
  // Read before the fork so the child can compare it with getppid later.
  pid_t parent = ::getpid();
  t.pid = ::fork();
  if (t.pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl call. If it died earlier,
    // the child already has another parent and leaves by itself.
    if (::getppid() != parent) ::_exit(0);
    std::thread(ServeTarget, e, Mode::kEcho, 0).detach();
    std::thread(ServeTarget, s, Mode::kUpload, 0).detach();
    // The child's main thread stays in here for good, so the code below the block runs in the
    // parent alone. The parent closes its copies of the listeners; the child's stay open.
    ServeTarget(src, Mode::kDownload, sourceBytes);
  }
  ::close(e);
  ::close(s);
  ::close(src);
  return t;
}

int TargetPort(const Targets& t, Mode m) { return m == Mode::kEcho ? t.echo : m == Mode::kUpload ? t.sink : t.source; }

// ---- child processes with output ---------------------------------------------------------

struct ChildResult {
  // ok means a normal exit with status 0. A killed or failed child can still have a cpu value, so
  // callers look at ok first.
  std::string out;
  double cpu = -1;
  bool ok = false;
};

// Runs argv to its end (killed after limit); its stdout and CPU seconds.
ChildResult RunChild(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  // Collects output until the pipe ends or the limit passes, then reaps the child in either case.
  // Without a pipe the default result, with ok false, is returned.
  ChildResult r;
  int p[2];
  if (::pipe(p) != 0) return r;
  pid_t pid = ::fork();
  // After dup2 the child keeps just its stdout as a write end, and the parent closes its own copy
  // too. Were one left open in the parent, read would never report the end of the output.
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::close(p[0]);
    ::close(p[1]);
    benchsshd::Exec(argv);
  }
  ::close(p[1]);
  // An absolute deadline: a child that keeps printing does not extend its time.
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      std::fprintf(stderr, "%s: no end after %llds, killed\n", argv[0].c_str(), static_cast<long long>(limit.count()));
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd pf{p[0], POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check at the top, which decides
    // whether to kill.
    if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  rusage ru{};
  // wait4 reports the usage of this one child, where RUSAGE_CHILDREN would add up all those reaped
  // so far. After a kill WIFEXITED is false, so ok stays false.
  if (::wait4(pid, &status, 0, &ru) == pid) {
    r.cpu = CpuSeconds(ru);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return r;
}

// Starts argv and returns its pid and the first line it prints (the Go peer's port).
pid_t StartWithLine(const std::vector<std::string>& argv, std::string* line) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  pid_t pid = ::fork();
  // The death signal ties the server to this process, so it does not outlive a benchmark that is
  // interrupted.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(p[1], 1);
    ::close(p[0]);
    ::close(p[1]);
    // The server's stderr is discarded so that its messages do not mix with the tables.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    benchsshd::Exec(argv);
  }
  ::close(p[1]);
  // Waits up to 10 seconds for each byte and stops at the newline, a timeout or the end of the
  // pipe. The line can therefore be empty or cut short, and the caller has to check it.
  pollfd pf{p[0], POLLIN, 0};
  char c;
  while (::poll(&pf, 1, 10000) > 0 && ::read(p[0], &c, 1) == 1 && c != '\n') *line += c;
  ::close(p[0]);  // the peer writes nothing more to stdout
  return pid;
}

// ---- the measured operations, on any base::Stream ----------------------------------------

// Seconds from the start until the transfer completed (the last byte echoed, the sink's or
// source's end seen), or -1.
asio::awaitable<double> Transfer(base::Stream& s, Mode mode, uint64_t bytes) {
  // The connection or channel is already open here, so the time covers the data and its end, not
  // the handshake.
  auto start = std::chrono::steady_clock::now();
  auto writer = [&]() -> asio::awaitable<bool> {
    std::vector<uint8_t> buf(kIoChunk, 'x');
    // A download sends a single byte, the one the source target waits for before it starts. With
    // bytes = 0 an echo writes nothing and goes straight to the shutdown, which is how the fixed
    // cost is measured.
    uint64_t total = mode == Mode::kDownload ? 1 : bytes;
    for (uint64_t sent = 0; sent < total;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(total - sent, buf.size()));
      auto [ec, w] = co_await s.Write(asio::buffer(buf.data(), n));
      if (ec) co_return false;
      sent += w;
    }
    // The echo and sink targets finish when they see this end; without it they would keep reading
    // and our reader would wait for an end that never comes.
    if (mode != Mode::kDownload) s.ShutdownWrite();
    co_return true;
  };
  auto reader = [&]() -> asio::awaitable<uint64_t> {
    std::vector<uint8_t> buf(kIoChunk);
    uint64_t got = 0;
    while (true) {
      auto [ec, n] = co_await s.ReadSome(asio::buffer(buf));
      // Bytes are added before the error is looked at, so data arriving together with the end
      // still counts. A regular end and a failure both leave the loop; the comparison of totals
      // below tells them apart.
      got += n;
      if (ec) break;
    }
    co_return got;
  };
  // This && from awaitable_operators runs both coroutines at once and waits for both. Writing
  // everything first would stall a large echo: 256 MiB do not fit in a 2 MiB window, so the peer
  // would stop reading once its echoes went unread.
  auto [sent, got] = co_await (writer() && reader());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The sink sends nothing back, so an upload must read 0 bytes. A transfer counts as done only if
  // the writer had no error and the total matches exactly.
  uint64_t want = mode == Mode::kUpload ? 0 : bytes;
  co_return sent&& got == want ? secs : -1;
}

// Round trips of size-byte messages on each stream in turn, in µs, after a warm-up: taking
// the streams in turn spreads the machine's noise over all of them alike. Empty on an error.
asio::awaitable<std::vector<std::vector<double>>> RoundTrips(std::vector<base::Stream*> streams, int count, int size) {
  std::vector<uint8_t> msg(static_cast<size_t>(size), 'p'), back(static_cast<size_t>(size));
  // One vector per stream, in the order the streams were passed; each holds `count` samples on
  // success, since warm-up rounds are not stored.
  std::vector<std::vector<double>> out(streams.size());
  constexpr int kWarmup = 100;
  for (int i = 0; i < kWarmup + count; ++i) {
    for (size_t k = 0; k < streams.size(); ++k) {
      auto t = std::chrono::steady_clock::now();
      auto [wec, w] = co_await streams[k]->Write(asio::buffer(msg));
      if (wec) co_return std::vector<std::vector<double>>();
      // An echo may arrive in pieces. Each read is limited to what is left of this message, and
      // the next one is not sent before this loop ends, so at most one message is under way per
      // stream.
      for (size_t got = 0; got < back.size();) {
        auto [ec, n] = co_await streams[k]->ReadSome(asio::buffer(back.data() + got, back.size() - got));
        if (ec) co_return std::vector<std::vector<double>>();
        got += n;
      }
      if (i >= kWarmup)
        out[k].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
    }
  }
  co_return out;
}

// Runs one coroutine on a fresh io_context, at most limit; nullopt when it did not finish.
template <class T>
std::optional<T> RunFor(const std::function<asio::awaitable<T>()>& make, std::chrono::seconds limit) {
  asio::io_context io;
  std::optional<T> out;
  // The coroutine uses the captures of the callable behind make, so that callable must live until
  // this function returns; the callers keep it in a local variable. An exception leaves out empty
  // and is reported below like a timeout.
  asio::co_spawn(io, make(), [&](std::exception_ptr e, T v) {
    if (!e) out = std::move(v);
    // Ends run_for as soon as the result is there, even if other work is still pending on this
    // io_context. Without it such work could keep the call going up to the limit.
    io.stop();
  });
  io.run_for(limit);
  if (!out) std::fprintf(stderr, "a step did not finish within %llds\n", static_cast<long long>(limit.count()));
  return out;
}

// The user and password stay empty for the Go peer, which is started with -noauth.
struct Peer {
  std::string port;
  std::string user, password;
};

ssh::ClientConfig Config(const Peer& peer, const std::string& cipher) {
  ssh::ClientConfig cfg;
  cfg.clientVersion = "SSH-2.0-corvane";
  cfg.user = peer.user;
  cfg.password = peer.password;
  // Offering just one cipher leaves the handshake no other choice, so each table row really
  // belongs to the cipher it names.
  cfg.ciphers = {cipher};
  // Accepts whichever host key is presented, as Connect dials nothing but 127.0.0.1.
  cfg.hostKeyCallback = [](const std::string&, const std::string&, const ssh::PublicKey&) -> base::Result<void> {
    return {};
  };
  return cfg;
}

// Returns null after printing which step failed, the dial or the handshake; callers turn that into
// a failed sample and carry on.
asio::awaitable<std::shared_ptr<ssh::Conn>> Connect(const Peer& peer, const std::string& cipher) {
  auto stream = co_await net::DialTcpStream("127.0.0.1", peer.port);
  if (!stream) {
    std::fprintf(stderr, "dial %s: %s\n", peer.port.c_str(), stream.error().Message().c_str());
    co_return nullptr;
  }
  auto conn = co_await ssh::NewClientConn(*stream, "127.0.0.1", Config(peer, cipher));
  if (!conn) {
    std::fprintf(stderr, "ssh handshake: %s\n", conn.error().Message().c_str());
    co_return nullptr;
  }
  co_return *conn;
}

// The order is fixed by the "direct-tcpip" request: host and port to connect to, then the
// originator's address and port. Both ends are loopback, and the originator's port is given as 0.
ssh::Bytes DirectTcpip(int port) {
  return ssh::WireWriter().String("127.0.0.1").Uint32(static_cast<uint32_t>(port)).String("127.0.0.1").Uint32(0).Take();
}

asio::awaitable<std::shared_ptr<ssh::Channel>> Open(ssh::Conn& conn, const std::string& type, ssh::Bytes extra) {
  auto ch = co_await conn.OpenChannel(type, std::move(extra), kWindow, kMaxPacket);
  if (!ch) {
    std::fprintf(stderr, "open %s: %s\n", type.c_str(), ch.error().Message().c_str());
    co_return nullptr;
  }
  co_return *ch;
}

// -1 marks a failed measurement in both fields. Zero is a valid time as far as the functions below
// are concerned, though no rate is computed from it.
struct Sample {
  double secs = -1, cpu = -1;
};

// Our client: connect, one channel, the transfer, close; CPU over all of it.
Sample OursTransfer(const Peer& peer, const std::string& cipher, const std::string& type, ssh::Bytes extra, Mode mode,
                    uint64_t bytes) {
  // The CPU reading spans dial, handshake, channel, transfer and close, while secs covers Transfer
  // alone. That is why PerGiB subtracts a fixed cost and MiBps does not.
  double cpu0 = SelfCpu();
  // The type is written out because RunFor cannot deduce its T from a bare lambda.
  std::function<asio::awaitable<double>()> run = [&]() -> asio::awaitable<double> {
    auto conn = co_await Connect(peer, cipher);
    if (!conn) co_return -1.0;
    auto ch = co_await Open(*conn, type, extra);
    double secs = -1;
    if (ch) secs = co_await Transfer(*ch, mode, bytes);
    // Reached also when the channel could not be opened, so the connection is closed in that case
    // too.
    conn->Close();
    co_return secs;
  };
  double secs = RunFor(run, 300s).value_or(-1);
  return {secs, secs >= 0 ? SelfCpu() - cpu0 : -1};
}

// A plain TCP connection to 127.0.0.1:port (ssh -L's listener, or the target itself).
asio::awaitable<std::shared_ptr<base::TcpStream>> Plain(int port) {
  auto stream = co_await net::DialTcpStream("127.0.0.1", std::to_string(port));
  if (!stream) co_return nullptr;
  co_return *stream;
}

// `ssh -L` started for this transfer alone; its CPU from wait4.
Sample SshTransfer(const benchsshd::Sshd& sshd, const std::string& cipher, int target, Mode mode, uint64_t bytes) {
  int local = benchsshd::UnusedPort();
  pid_t pid = sshd.Forward(local, target, cipher);
  if (pid <= 0) {
    std::fprintf(stderr, "ssh -L did not come up\n");
    return {};
  }
  std::function<asio::awaitable<double>()> run = [&]() -> asio::awaitable<double> {
    auto s = co_await Plain(local);
    if (!s) co_return -1.0;
    co_return co_await Transfer(*s, mode, bytes);
  };
  double secs = RunFor(run, 300s).value_or(-1);
  // Runs whether or not the transfer succeeded, so no ssh process is left behind; the CPU figure
  // is then dropped if the transfer failed.
  double cpu = benchsshd::Reap(pid);
  return {secs, secs >= 0 ? cpu : -1};
}

// CPU seconds per GiB that crossed the client, both directions counted, less the fixed cost
// of a connection (start, handshake, channel, close) so that what remains is the transfer's.
double PerGiB(double cpu, double fixed, Mode mode, uint64_t bytes) {
  // A 256 MiB echo counts as 512 MiB, or 0.5 GiB; with 0.6 s of CPU and 0.1 s fixed that is 1.0
  // s/GiB. A failed fixed cost of -1 is raised to 0, since subtracting it would add a second.
  double gib = static_cast<double>(mode == Mode::kEcho ? 2 * bytes : bytes) / double(1ull << 30);
  return cpu >= 0 ? (cpu - std::max(fixed, 0.0)) / gib : -1;
}

// The fixed cost: the median CPU of a connection that carries nothing.
struct Fixed {
  double ours = -1, theirs = -1;
};

// Independent of --reps, so a run with few repetitions still gets a median of three here.
constexpr int kFixedReps = 3;

void PrintFixed(const char* them, const std::string& cipher, const Fixed& f) {
  // A fixed cost of -1 becomes -1000 ms, still negative, and so prints as a dash.
  std::printf("fixed CPU per connection, subtracted (%s): ours %s ms, %s %s ms\n", cipher.c_str(),
              Fmt(f.ours * 1e3).c_str(), them, Fmt(f.theirs * 1e3).c_str());
}

double MiBps(double secs, uint64_t bytes) { return secs > 0 ? static_cast<double>(bytes >> 20) / secs : -1; }

// One entry per repetition in each vector. Failures stay in as -1, because PrintThroughputRow
// counts them and takes the vector's size as the number of attempts.
struct Row {
  std::vector<double> oursRate, theirRate, oursCpu, theirCpu;
};

void PrintThroughputHeader(const char* them) {
  // The column widths must match those in PrintThroughputRow.
  std::printf("%-30s %-9s %10s %10s %6s   %10s %10s %6s\n", "cipher", "transfer", "ours MiB/s", them, "ratio",
              "ours s/GiB", "their s/GiB", "ratio");
}

// The medians leave failed transfers out; the row says how many there were, so that a figure
// of the rest is never taken for a whole one.
void PrintThroughputRow(const std::string& cipher, Mode mode, const Row& r) {
  double orate = Median(r.oursRate), trate = Median(r.theirRate);
  double ocpu = Median(r.oursCpu), tcpu = Median(r.theirCpu);
  auto failed = [](const std::vector<double>& v) {
    return std::count_if(v.begin(), v.end(), [](double x) { return x < 0; });
  };
  std::string note;
  // The rate vectors alone decide what counts as failed; one bad run of five adds "  FAILED: ours
  // 1 of 5" to the row.
  for (auto [who, v] : {std::pair{"ours", &r.oursRate}, std::pair{"theirs", &r.theirRate}}) {
    if (auto n = failed(*v))
      note += "  FAILED: " + std::string(who) + " " + std::to_string(n) + " of " + std::to_string(v->size());
  }
  std::printf("%-30s %-9s %10s %10s %6s   %10s %10s %6s%s\n", cipher.c_str(), ModeName(mode), Fmt(orate).c_str(),
              Fmt(trate).c_str(), Ratio(orate, trate).c_str(), Fmt(ocpu, "%.2f").c_str(), Fmt(tcpu, "%.2f").c_str(),
              Ratio(ocpu, tcpu).c_str(), note.c_str());
  // Shows each row once it is measured, even when stdout goes to a file or a pipe, as a full run
  // takes long.
  std::fflush(stdout);
}

// Both in µs; -1 when there are no samples, as Percentile returns for an empty vector.
struct Rtt {
  double median = -1, p99 = -1;
};

Rtt Summarize(const std::vector<double>& v) { return {Percentile(v, 0.5), Percentile(v, 0.99)}; }

// The last column is the difference of two medians: 95 µs against 20 µs direct gives 75.0. Passing
// -1 as direct leaves a dash there, for rows without a baseline.
void PrintRttRow(const std::string& who, const Rtt& r, double direct) {
  std::printf("  %-44s %10s %10s %12s\n", who.c_str(), Fmt(r.median).c_str(), Fmt(r.p99).c_str(),
              direct > 0 && r.median > 0 ? Fmt(r.median - direct).c_str() : "-");
}

// ---- against sshd ------------------------------------------------------------------------

void AgainstSshd(const Options& o, const Targets& targets) {
  std::printf("\n== Against OpenSSH sshd on loopback, beside `ssh -L` through it ==\n");
  benchsshd::Sshd sshd;
  if (!sshd.problem.empty()) {
    std::printf("skipped: %s%s\n", sshd.problem.c_str(), ::geteuid() != 0 ? " (run as root for this part)" : "");
    return;
  }
  Peer peer{std::to_string(sshd.port), benchsshd::kUser, benchsshd::kPassword};
  uint64_t bytes = o.mib << 20;
  std::printf(
      "%llu MiB per transfer through a direct-tcpip channel, %d repetitions, medians; one connection\n"
      "(and one ssh process) per transfer. CPU: ours getrusage(RUSAGE_SELF) from connect to close,\n"
      "ssh's wait4 of its process; per GiB that crossed the client, both directions counted.\n\n",
      static_cast<unsigned long long>(o.mib), o.reps);
  std::map<std::string, Fixed> fixed;
  for (const auto& cipher : kCiphers) {
    std::vector<double> ours, theirs;
    for (int i = 0; i < kFixedReps; ++i) {
      // An echo of 0 bytes still goes through connect, handshake, channel open and close, which is
      // just the part to be subtracted later.
      ours.push_back(OursTransfer(peer, cipher, "direct-tcpip", DirectTcpip(targets.echo), Mode::kEcho, 0).cpu);
      theirs.push_back(SshTransfer(sshd, cipher, targets.echo, Mode::kEcho, 0).cpu);
    }
    fixed[cipher] = {Median(ours), Median(theirs)};
    PrintFixed("ssh", cipher, fixed[cipher]);
  }
  std::printf("\n");
  PrintThroughputHeader("ssh MiB/s");
  for (const auto& cipher : kCiphers) {
    for (Mode mode : {Mode::kEcho, Mode::kUpload, Mode::kDownload}) {
      Row row;
      int target = TargetPort(targets, mode);
      // Ours and ssh alternate within each repetition, so a slow change in the machine's load
      // falls on both sides alike.
      for (int i = 0; i < o.reps; ++i) {
        Sample ours = OursTransfer(peer, cipher, "direct-tcpip", DirectTcpip(target), mode, bytes);
        Sample ssh = SshTransfer(sshd, cipher, target, mode, bytes);
        // A failed run yields -1 here and is kept, so that the row can report it.
        row.oursRate.push_back(MiBps(ours.secs, bytes));
        row.theirRate.push_back(MiBps(ssh.secs, bytes));
        row.oursCpu.push_back(ours.secs > 0 ? PerGiB(ours.cpu, fixed[cipher].ours, mode, bytes) : -1);
        row.theirCpu.push_back(ssh.secs > 0 ? PerGiB(ssh.cpu, fixed[cipher].theirs, mode, bytes) : -1);
      }
      PrintThroughputRow(cipher, mode, row);
    }
  }

  std::printf(
      "\nRound trip of a %d-byte message to the echo target, %d times (after 100 to warm up), µs;\n"
      "the three connections take turns, one message each\n",
      o.msgSize, o.roundTrips);
  std::printf("  %-44s %10s %10s %12s\n", "", "median", "p99", "added (med)");
  for (const auto& cipher : kCiphers) {
    // One ssh process carries all round trips for this cipher, unlike the throughput part, which
    // starts one per transfer.
    int local = benchsshd::UnusedPort();
    pid_t pid = sshd.Forward(local, targets.echo, cipher);
    std::function<asio::awaitable<std::vector<std::vector<double>>>()> run =
        [&]() -> asio::awaitable<std::vector<std::vector<double>>> {
      auto direct = co_await Plain(targets.echo);
      auto viaSsh = co_await Plain(local);
      auto conn = co_await Connect(peer, cipher);
      if (!direct || !viaSsh || !conn) co_return std::vector<std::vector<double>>();
      auto ch = co_await Open(*conn, "direct-tcpip", DirectTcpip(targets.echo));
      std::vector<std::vector<double>> v;
      if (ch) {
        // This order gives the indices used for printing below: 0 direct, 1 ours, 2 ssh.
        std::vector<base::Stream*> streams = {direct.get(), ch.get(), viaSsh.get()};
        v = co_await RoundTrips(streams, o.roundTrips, o.msgSize);
      }
      conn->Close();
      co_return v;
    };
    auto v =
        pid > 0 ? RunFor(run, 300s).value_or(std::vector<std::vector<double>>()) : std::vector<std::vector<double>>();
    benchsshd::Reap(pid);
    // RoundTrips returns one vector per stream or none at all, so any size but 3 means some step
    // failed.
    if (v.size() != 3) {
      std::printf("  %s: the round trips failed\n", cipher.c_str());
      continue;
    }
    Rtt plain = Summarize(v[0]);
    PrintRttRow("direct TCP", plain, -1);
    PrintRttRow("ours, " + cipher, Summarize(v[1]), plain.median);
    PrintRttRow("ssh -L, " + cipher, Summarize(v[2]), plain.median);
  }
  std::fflush(stdout);
}

// ---- against the Go peer -----------------------------------------------------------------

struct GoPeer {
  pid_t pid = -1;
  std::string port;
  explicit GoPeer(const std::string& cipher) {
    // The server is limited to the one cipher under test, so the Go client and ours must both use
    // it.
    pid = StartWithLine({CORVANE_SERVICE_PATH, "-noauth", "-ciphers", cipher}, &port);
    // Anything but digits is no port, for instance an error text or nothing at all. An empty port
    // is what tells the callers that the start failed; pid is kept so that the destructor still
    // cleans up.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
      std::fprintf(stderr, "the Go peer (%s) did not start\n", CORVANE_SERVICE_PATH);
      port.clear();
    }
  }
  ~GoPeer() {
    // The wait after the kill reaps the child, which would otherwise remain a zombie until the
    // benchmark ends.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // A copy would kill and wait for the same pid a second time.
  GoPeer(const GoPeer&) = delete;
  GoPeer& operator=(const GoPeer&) = delete;
};

// RSS growth per channel for idle channels on one connection: just opened, and after each
// carried an echo of `used` bytes (what buffers keep once grown).
void ChannelMemory(const Options& o, const Peer& peer, const std::string& cipher) {
  // An eighth of kWindow, so the whole echo can arrive while nothing is being read.
  constexpr size_t kUsed = 256 * 1024;
  // These live outside the coroutine so that the figures taken before a failure are still there to
  // print.
  long base = -1, opened = -1, afterUse = -1;
  size_t heapBase = 0, heapOpened = 0, heapAfterUse = 0;
  int count = 0;
  std::function<asio::awaitable<bool>()> run = [&]() -> asio::awaitable<bool> {
    auto conn = co_await Connect(peer, cipher);
    if (!conn) co_return false;
    // Holds every channel open until the last reading; letting them go earlier would give their
    // memory back and spoil the figures.
    std::vector<std::shared_ptr<ssh::Channel>> chans;
    // One channel opened and closed first, so that what every channel needs once is in base.
    if (auto first = co_await Open(*conn, "corvane-connect", ssh::Bytes{})) first->Close();
    ::malloc_trim(0);
    // Taken right after malloc_trim has returned free pages to the system, so that new channels
    // cannot grow unnoticed into memory already counted as resident.
    base = RssKiB();
    heapBase = HeapInUse();
    for (int i = 0; i < o.channels; ++i) {
      auto ch = co_await Open(*conn, "corvane-connect", ssh::Bytes{});
      // A refused channel ends the loop without failing the run; the figures are then divided by
      // the number actually opened.
      if (!ch) break;
      chans.push_back(ch);
    }
    count = static_cast<int>(chans.size());
    opened = RssKiB();
    heapOpened = HeapInUse();
    std::vector<uint8_t> buf(kUsed, 'm'), back(kIoChunk);
    for (auto& ch : chans) {
      // Written whole before reading: the echo piles up in the channel's buffer, as it does
      // when the application reads later than the data comes.
      auto [wec, w] = co_await ch->Write(asio::buffer(buf));
      if (wec) co_return false;
      // Gives the echo time to arrive and pile up before the first read. as_tuple below hands a
      // timer error back as a value instead of throwing it.
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(20ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      for (size_t got = 0; got < kUsed;) {
        auto [ec, n] = co_await ch->ReadSome(asio::buffer(back));
        if (ec) co_return false;
        got += n;
      }
    }
    afterUse = RssKiB();
    heapAfterUse = HeapInUse();
    conn->Close();
    co_return true;
  };
  bool ok = RunFor(run, 300s).value_or(false);
  std::printf("\n== Memory per idle channel: %d channels on one connection to the Go peer (%s) ==\n", count,
              cipher.c_str());
  // Covers both a failed connection and a VmRSS that could not be read.
  if (count == 0 || base < 0) {
    std::printf("  could not open channels\n");
    return;
  }
  // Averages over the channels that were opened: growth of 3200 KiB over 200 channels prints as
  // 16384.
  auto per = [&](double grown) { return Fmt(grown / count, "%.0f"); };
  std::printf("  %-52s %14s %14s\n", "bytes per channel", "VmRSS growth", "heap in use");
  std::printf("  %-52s %14s %14s\n", "just opened", per(static_cast<double>(opened - base) * 1024).c_str(),
              per(static_cast<double>(heapOpened) - static_cast<double>(heapBase)).c_str());
  // Shown as a dash if the echo phase failed; the row for freshly opened channels remains valid
  // then.
  std::printf("  %-52s %14s %14s\n", ("after each echoed " + std::to_string(kUsed >> 10) + " KiB, read late").c_str(),
              ok ? per(static_cast<double>(afterUse - base) * 1024).c_str() : "-",
              ok ? per(static_cast<double>(heapAfterUse) - static_cast<double>(heapBase)).c_str() : "-");
  // The constant 2097152, not a measurement, printed to put the figures above in proportion.
  std::printf("  %-52s %14u\n", "bound: the receive window the peer may fill unread", kWindow);
}

void AgainstGo(const Options& o) {
  std::printf("\n== Against the Go peer (tests/service), beside golang.org/x/crypto/ssh's client ==\n");
  if (::access(CORVANE_SERVICE_PATH, X_OK) != 0 || ::access(CORVANE_GOCLIENT_PATH, X_OK) != 0) {
    std::printf("skipped: build corvane_service and corvane_goclient first\n");
    return;
  }
  uint64_t bytes = o.mib << 20;
  std::printf(
      "%llu MiB echoed through a corvane-connect channel (the peer echoes in-process), %d repetitions,\n"
      "medians; one connection (and one Go client process) per transfer; CPU as above, Go's from wait4.\n\n",
      static_cast<unsigned long long>(o.mib), o.reps);
  PrintThroughputHeader("Go MiB/s");
  // Round trips and fixed costs are collected here and printed after the loop, so that the
  // throughput rows stay together as one table.
  std::vector<std::pair<std::string, std::pair<Rtt, Rtt>>> rtts;
  std::vector<std::pair<std::string, Fixed>> fixedText;
  for (const auto& cipher : kCiphers) {
    // A new server for each cipher; it is killed at the end of the iteration, when go leaves its
    // scope.
    GoPeer go(cipher);
    if (go.port.empty()) return;
    Peer peer{go.port, "", ""};
    Row row;
    // The MiB count must stay the last argument, because the fixed-cost runs below replace the
    // last element with "0".
    std::vector<std::string> argv = {
        CORVANE_GOCLIENT_PATH, "-addr", "127.0.0.1:" + go.port, "-cipher", cipher, "-mode", "echo", "-mib",
        std::to_string(o.mib)};
    Fixed fixed;
    {
      std::vector<double> ours, theirs;
      std::vector<std::string> nothing = argv;
      nothing.back() = "0";
      for (int i = 0; i < kFixedReps; ++i) {
        ours.push_back(OursTransfer(peer, cipher, "corvane-connect", ssh::Bytes{}, Mode::kEcho, 0).cpu);
        ChildResult r = RunChild(nothing, 60s);
        theirs.push_back(r.ok ? r.cpu : -1);
      }
      fixed = {Median(ours), Median(theirs)};
    }
    for (int i = 0; i < o.reps; ++i) {
      Sample ours = OursTransfer(peer, cipher, "corvane-connect", ssh::Bytes{}, Mode::kEcho, bytes);
      ChildResult theirs = RunChild(argv, 300s);
      // The Go client prints its transfer time in seconds as a number at the start of its output.
      // If none can be parsed, strtod gives 0, which the lines below treat as a failure.
      double secs = theirs.ok ? std::strtod(theirs.out.c_str(), nullptr) : -1;
      row.oursRate.push_back(MiBps(ours.secs, bytes));
      row.theirRate.push_back(MiBps(secs, bytes));
      row.oursCpu.push_back(ours.secs > 0 ? PerGiB(ours.cpu, fixed.ours, Mode::kEcho, bytes) : -1);
      row.theirCpu.push_back(secs > 0 ? PerGiB(theirs.cpu, fixed.theirs, Mode::kEcho, bytes) : -1);
    }
    PrintThroughputRow(cipher, Mode::kEcho, row);
    fixedText.push_back({cipher, fixed});

    std::function<asio::awaitable<std::vector<double>>()> ours = [&]() -> asio::awaitable<std::vector<double>> {
      auto conn = co_await Connect(peer, cipher);
      if (!conn) co_return std::vector<double>{};
      auto ch = co_await Open(*conn, "corvane-connect", ssh::Bytes{});
      std::vector<std::vector<double>> v;
      if (ch) {
        std::vector<base::Stream*> streams = {ch.get()};
        v = co_await RoundTrips(streams, o.roundTrips, o.msgSize);
      }
      conn->Close();
      // A single stream was passed, so its samples are at index 0; an empty result means an error
      // and ends up as dashes.
      co_return v.empty() ? std::vector<double>() : v[0];
    };
    Rtt oursRtt = Summarize(RunFor(ours, 120s).value_or(std::vector<double>{}));
    ChildResult theirs = RunChild({CORVANE_GOCLIENT_PATH, "-addr", "127.0.0.1:" + go.port, "-cipher", cipher, "-mode",
                                   "rtt", "-count", std::to_string(o.roundTrips), "-size", std::to_string(o.msgSize)},
                                  120s);
    Rtt goRtt;
    // The client prints its median and its 99th percentile, in that order. A value that cannot be
    // parsed keeps its -1.
    if (theirs.ok) std::sscanf(theirs.out.c_str(), "%lf %lf", &goRtt.median, &goRtt.p99);
    rtts.push_back({cipher, {oursRtt, goRtt}});
  }
  for (const auto& [cipher, f] : fixedText) PrintFixed("Go", cipher, f);
  std::printf("\nRound trip of a %d-byte message through the echo channel, %d times, µs\n", o.msgSize, o.roundTrips);
  std::printf("  %-44s %10s %10s %12s\n", "", "median", "p99", "");
  for (const auto& [cipher, r] : rtts) {
    // There is no direct baseline here, since the peer echoes in its own process, so the last
    // column stays a dash.
    PrintRttRow("ours, " + cipher, r.first, -1);
    PrintRttRow("Go, " + cipher, r.second, -1);
  }
  std::fflush(stdout);
}

const char* kUsage =
    "usage: ssh_bench [--reps N] [--mib N] [--round-trips N] [--msg-size N] [--channels N]\n"
    "                 [--no-sshd] [--no-go]\n"
    "  --reps N         transfers per figure, the median is printed (5)\n"
    "  --mib N          MiB per transfer (256)\n"
    "  --round-trips N  small-message round trips per client (2000)\n"
    "  --msg-size N     bytes per round-trip message (64)\n"
    "  --channels N     idle channels for the memory figure (200)\n"
    "  --no-sshd        skip the part against OpenSSH's sshd (it needs root)\n"
    "  --no-go          skip the part against the Go peer\n";

// Returns the exit status so that main can end with it directly; 2 sets a usage error apart from a
// finished run.
int Usage(const char* why) {
  std::fprintf(stderr, "ssh_bench: %s\n%s", why, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf("%s", kUsage);
      return 0;
    }
    if (a == "--no-sshd") {
      o.sshd = false;
      continue;
    }
    if (a == "--no-go") {
      o.go = false;
      continue;
    }
    // From here on each option takes a value, so an unknown name at the very end lands here, while
    // one followed by a number gets as far as the last branch below.
    if (i + 1 >= argc) return Usage(("unknown option or missing value: " + a).c_str());
    char* end = nullptr;
    long long v = std::strtoll(argv[++i], &end, 10);
    // Rejects trailing characters such as "12x". An empty argument parses as 0 and a huge one
    // saturates, so the range check catches both. The upper bound lets the casts to int fit and
    // keeps mib << 20 below 2^40.
    if (*end != '\0' || v <= 0 || v > 1000000) return Usage((a + " needs a number from 1 to 1000000").c_str());
    if (a == "--reps")
      o.reps = static_cast<int>(v);
    else if (a == "--mib")
      o.mib = static_cast<uint64_t>(v);
    else if (a == "--round-trips")
      o.roundTrips = static_cast<int>(v);
    else if (a == "--msg-size")
      o.msgSize = static_cast<int>(v);
    else if (a == "--channels")
      o.channels = static_cast<int>(v);
    else
      return Usage(("unknown option: " + a).c_str());
  }
  // Set before the fork so that the target child inherits it; writes to a closed connection then
  // return an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Must come before anything here starts a thread, as the function forks. The size must equal the
  // one AgainstSshd computes, or every download would fail its byte count.
  Targets targets = StartTargets(o.mib << 20);
  std::printf(
      "SSH client benchmark (ours = corvane's ssh/; ratio = ours / theirs: above 1 is better for MiB/s,\n"
      "below 1 is better for CPU s/GiB)\n");
  // First, while the heap holds nothing freed by the transfers.
  if (o.go) {
    // This peer is for the memory figure alone and is gone before the other parts begin; AgainstGo
    // starts its own.
    GoPeer go(kCiphers[0]);
    if (!go.port.empty()) ChannelMemory(o, Peer{go.port, "", ""}, kCiphers[0]);
  }
  if (o.sshd) AgainstSshd(o, targets);
  if (o.go) AgainstGo(o);
  ::kill(targets.pid, SIGKILL);
  ::waitpid(targets.pid, nullptr, 0);
  // Skipped parts and failed transfers show only in the output; the exit status stays 0.
  return 0;
}
