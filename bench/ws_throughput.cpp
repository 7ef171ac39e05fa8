// Throughput of an SSH channel over the WebSocket adapter. One Go SSH server (bench/wspeer)
// echoes "corvane-connect" channels, reached over a WebSocket and over plain TCP; three
// clients echo the same bytes with the same cipher, interleaved run by run:
//   ours over WS   our SSH client over net::wsConn (frames of at most 1024 payload bytes)
//   ours over TCP  our SSH client straight over TCP: the ceiling the adapter approaches
//   Go over WS     golang.org/x/crypto/ssh over gorilla/websocket with 1024-byte buffers:
//                  the floor to beat
// Prints medians (MiB/s, bytes echoed back counted once, and CPU time of the client) and
// the ratios; it asserts nothing.
//
//   ws_throughput [--mib N] [--reps N] [--cipher NAME]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/tcp_stream.h"
#include "bench/child.h"
#include "net/conn_ws.h"
#include "net/tcp_dial.h"
#include "net/websocket.h"
#include "ssh/client.h"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// The defaults describe a failed run, so any path that returns early needs to set nothing.
struct Run {
  double seconds = -1;  // below 0: the run failed
  double cpu = 0;       // user + system seconds of the client
};

// Runs argv with its standard output on a pipe and hands the reading end to the caller. If the
// pipe cannot be made, *stdoutFd stays as it was. argv is a copy because execvp wants mutable
// strings.
pid_t Start(std::vector<std::string> argv, int* stdoutFd) {
  int out[2];
  if (pipe(out) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if execvp fails. _exit leaves alone the stdio buffers copied from the parent,
    // which exit would print a second time.
    _exit(127);
  }
  // While the parent held this end open, ReadLine would never see the end of the output of a child
  // that died.
  close(out[1]);
  *stdoutFd = out[0];
  return pid;
}

// Reads byte by byte so that nothing after the newline is taken from the pipe. At end of file or
// on an error it returns what it has, so a child that never spoke gives an empty line.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// User plus system time. RUSAGE_SELF covers the whole process; RUSAGE_CHILDREN counts a child only
// once it has ended and been waited for.
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// Writes n bytes in 64 KiB writes while reading the echo; seconds until the last byte came
// back, or -1.
asio::awaitable<double> Pump(base::Stream& s, uint64_t n) {
  // Both directions must run at once: if the echo were left unread until all was written, flow
  // control could stall both ends. The lambdas are named locals because their coroutines use the
  // captures through them, so they must outlive the co_await.
  auto start = std::chrono::steady_clock::now();
  auto writer = [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(64 * 1024, 'x');
    // sent advances by a whole buffer even when the last write is shorter, which just ends the
    // loop: for n = 100000 the writes are 65536 and 34464 bytes.
    for (uint64_t sent = 0; sent < n; sent += buf.size()) {
      auto [ec, w] = co_await s.Write(asio::buffer(buf.data(), std::min<uint64_t>(buf.size(), n - sent)));
      if (ec) co_return;
    }
    s.ShutdownWrite();
  };
  auto reader = [&]() -> asio::awaitable<uint64_t> {
    std::vector<uint8_t> buf(64 * 1024);
    uint64_t got = 0;
    while (got < n) {
      auto [ec, r] = co_await s.ReadSome(asio::buffer(buf));
      if (ec) break;
      got += r;
    }
    co_return got;
  };
  // Waits for both; the writer yields no value, so the reader's count is the result. A failed
  // write ends the writer alone, and the reader goes on until its own count or an error stops it.
  uint64_t got = co_await (writer() && reader());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Only the number of bytes is checked, not their content.
  co_return got == n ? secs : -1;
}

// Offers a single cipher, the one the Go server and the Go client are also started with, so that
// the three clients compare like with like. Any host key is accepted.
ssh::ClientConfig Config(const std::string& cipher) {
  ssh::ClientConfig cfg;
  cfg.user = "corvane";
  cfg.clientVersion = "SSH-corvane-v0.1-client";
  cfg.ciphers = {cipher};
  cfg.hostKeyCallback = [](const std::string&, const std::string&, const ssh::PublicKey&) -> base::Result<void> {
    return {};
  };
  return cfg;
}

// Our client over stream: handshake, one channel, the echo run timed alone.
asio::awaitable<Run> OverStream(std::shared_ptr<base::Stream> stream, std::string cipher, uint64_t n) {
  // The parameters are taken by value, so the coroutine's frame keeps the stream alive across its
  // suspensions.
  Run run;
  auto conn = co_await ssh::NewClientConn(stream, "127.0.0.1", Config(cipher));
  if (!conn) {
    std::fprintf(stderr, "ssh: %s\n", conn.error().Message().c_str());
    co_return run;
  }
  ssh::Bytes noExtra;
  auto ch = co_await (*conn)->OpenChannel("corvane-connect", std::move(noExtra), 2 << 20, 32768);
  if (ch) {
    // Both clocks start here, after the handshake and the opening of the channel, so neither is in
    // the figures. If the channel was refused, run stays marked as failed.
    const double cpu = CpuSeconds(RUSAGE_SELF);
    run.seconds = co_await Pump(**ch, n);
    run.cpu = CpuSeconds(RUSAGE_SELF) - cpu;
  }
  (*conn)->Close();
  co_return run;
}

asio::awaitable<Run> OursOverWebSocket(std::string url, std::string cipher, uint64_t n) {
  net::HeaderList none;
  net::WebSocketOptions options;
  auto ws = co_await net::DialWebSocket(url, "", none, net::Clock::now() + 20s, options);
  if (!ws) {
    std::fprintf(stderr, "dial: %s\n", ws.error().Message().c_str());
    co_return Run{};
  }
  std::shared_ptr<base::Stream> stream = net::NewWebSocketConn(*ws);
  Run run = co_await OverStream(stream, cipher, n);
  stream->Close();
  co_return run;
}

asio::awaitable<Run> OursOverTcp(std::string port, std::string cipher, uint64_t n) {
  auto stream = co_await net::DialTcpStream("127.0.0.1", port);
  if (!stream) co_return Run{};
  Run run = co_await OverStream(*stream, cipher, n);
  (*stream)->Close();
  co_return run;
}

// Each run gets a fresh io_context, so no work is left over from the one before. After an
// exception, or when 600 seconds pass without a result, out keeps its defaults and counts as
// failed.
Run Drive(asio::awaitable<Run> task) {
  asio::io_context io;
  Run out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, Run r) {
    if (!e) out = r;
  });
  io.run_for(600s);
  return out;
}

// The child times its own echo and prints the seconds as its first line. Its CPU time comes from
// outside and spans its whole life, start-up and handshake included.
Run GoOverWebSocket(const std::string& url, const std::string& cipher, uint64_t n) {
  const double cpu = CpuSeconds(RUSAGE_CHILDREN);
  int out = -1;
  pid_t pid = Start({WSPEER_PATH, "-dial", url, "-ciphers", cipher, "-bytes", std::to_string(n)}, &out);
  const std::string line = ReadLine(out);
  close(out);
  benchchild::WaitChild(pid, std::chrono::seconds(60));
  Run run;
  // Must stay after WaitChild, since the child's time is added to RUSAGE_CHILDREN only when it has
  // been waited for.
  run.cpu = CpuSeconds(RUSAGE_CHILDREN) - cpu;
  if (std::from_chars(line.data(), line.data() + line.size(), run.seconds).ec != std::errc{}) run.seconds = -1;
  return run;
}

// Takes a copy, since it sorts. An even count averages the middle pair: 1, 2, 3, 10 gives 2.5. No
// values give 0, which the table and the ratios rely on when every run of a client failed.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// On a match it moves i onto the value, and the caller's loop then steps past it. A name with no
// value after it is no match, so it ends in the usage text.
bool Flag(int argc, char** argv, int& i, const char* name, std::string& value) {
  if (std::strcmp(argv[i], name) != 0 || i + 1 >= argc) return false;
  value = argv[++i];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a connection the peer has closed then returns an error instead of killing the
  // benchmark.
  signal(SIGPIPE, SIG_IGN);
  std::string cipher = "aes128-gcm@openssh.com", mibText = "128", repsText = "5";
  for (int i = 1; i < argc; ++i) {
    if (!Flag(argc, argv, i, "--cipher", cipher) && !Flag(argc, argv, i, "--mib", mibText) &&
        !Flag(argc, argv, i, "--reps", repsText)) {
      std::fprintf(stderr, "usage: ws_throughput [--mib N] [--reps N] [--cipher NAME]\n");
      return 2;
    }
  }
  // Text that does not parse leaves these at 0, which the check below turns away.
  int mib = 0, reps = 0;
  std::from_chars(mibText.data(), mibText.data() + mibText.size(), mib);
  std::from_chars(repsText.data(), repsText.data() + repsText.size(), reps);
  if (mib <= 0 || reps <= 0) {
    std::fprintf(stderr, "ws_throughput: --mib and --reps take positive numbers\n");
    return 2;
  }
  const uint64_t n = uint64_t(mib) << 20;

  int peerOut = -1;
  pid_t peer = Start({WSPEER_PATH, "-serve", "-ciphers", cipher}, &peerOut);
  // Blocks until the server reports its ports on one line, the TCP one first and the WebSocket one
  // after a space. The clients start only after that.
  const std::string ports = ReadLine(peerOut);
  const auto space = ports.find(' ');
  if (space == std::string::npos) {
    std::fprintf(stderr, "ws_throughput: the Go peer did not start\n");
    return 1;
  }
  const std::string tcpPort = ports.substr(0, space);
  const std::string url = "ws://127.0.0.1:" + ports.substr(space + 1) + "/ssh";

  // The index is shared by names, rate, cpu, failed, med and the order of runs below, and the
  // ratios at the end use it too.
  const char* names[] = {"ours over WS", "ours over TCP", "Go over WS"};
  std::vector<double> rate[3], cpu[3];
  int failed[3] = {0, 0, 0};
  std::printf("%d MiB echoed per run, %s, %d runs each\n", mib, cipher.c_str(), reps);
  for (int r = 0; r < reps; ++r) {
    // A braced list is evaluated from left to right, so the clients run one after another and
    // never compete. Taking turns in each round spreads a slow spell of the machine over all
    // three.
    const Run runs[3] = {Drive(OursOverWebSocket(url, cipher, n)), Drive(OursOverTcp(tcpPort, cipher, n)),
                         GoOverWebSocket(url, cipher, n)};
    std::printf("run %d:", r + 1);
    for (int k = 0; k < 3; ++k) {
      // A failed run enters neither median and is only counted. Otherwise 128 MiB in 0.5 seconds
      // adds a rate of 256.0.
      if (runs[k].seconds <= 0) {
        ++failed[k];
        std::printf("  %s failed", names[k]);
        continue;
      }
      rate[k].push_back(double(mib) / runs[k].seconds);
      cpu[k].push_back(runs[k].cpu);
      std::printf("  %s %.1f MiB/s", names[k], rate[k].back());
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  // The server is waited for only now, after the last run, so its CPU time never enters the
  // children's time measured for the Go client.
  kill(peer, SIGKILL);
  waitpid(peer, nullptr, 0);

  std::printf("\n%-14s %14s %14s %8s\n", "client", "median MiB/s", "median CPU s", "failed");
  double med[3];
  for (int k = 0; k < 3; ++k) {
    med[k] = Median(rate[k]);
    std::printf("%-14s %14.1f %14.2f %8d\n", names[k], med[k], Median(cpu[k]), failed[k]);
  }
  // A client with no good run has a median of 0; the ratio is then printed as 0.00 instead of
  // dividing by zero.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("\nours over WS / Go over WS    %.2f  (above 1: faster than the Go client)\n", ratio(med[0], med[2]));
  std::printf("ours over WS / ours over TCP %.2f  (the cost of the WebSocket layer)\n", ratio(med[0], med[1]));
  return 0;
}
