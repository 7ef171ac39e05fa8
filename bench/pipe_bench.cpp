// Throughput of shared::Pipe between two loopback TCP connections, beside socat doing the
// same copy in the same run. Prints the median of several rounds and the ratio.
//
//   pipe_bench [MiB per round = 256] [rounds = 5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/tcp_stream.h"
#include "bench/child.h"
#include "shared/pipe.h"

// Passed to posix_spawnp so that socat gets this process's environment.
extern char** environ;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Opens a loopback listener on a port the system picks: sin_port is 0 at bind, and getsockname
// reads the chosen number back into port. The caller owns the returned descriptor.
int Listen(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Tries 500 times with pauses of 10 ms, about 5 seconds, because socat starts in its own process
// and may not be listening yet. Ends the benchmark if no attempt succeeds.
int Connect(int port) {
  for (int i = 0; i < 500; ++i) {
    // Each attempt needs a new socket, since POSIX leaves a socket's state unspecified after a
    // failed connect.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "cannot connect to port %d\n", port);
  std::exit(1);
}

// Sends bytes through the forwarder at forwardPort to the sink behind it; seconds until the
// sink has seen all of them and the end of stream.
double Round(int sinkFd, int forwardPort, size_t bytes) {
  size_t received = 0;
  // The sink must read while this thread writes; otherwise the socket buffers on the way would
  // fill and the write below would block. It accepts one connection, so rounds sharing sinkFd must
  // not overlap.
  std::thread sink([&] {
    int c = ::accept(sinkFd, nullptr, nullptr);
    std::vector<char> buf(1 << 16);
    for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) received += static_cast<size_t>(n);
    ::close(c);
  });
  int out = Connect(forwardPort);
  std::vector<char> chunk(1 << 16, 'x');
  // Started after Connect, so its retries are not timed.
  const auto start = Clock::now();
  for (size_t sent = 0; sent < bytes;) {
    // write may take less than it was offered, so sent grows by its result, and the last chunk is
    // cut to the bytes still due.
    ssize_t n = ::write(out, chunk.data(), std::min(chunk.size(), bytes - sent));
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(out, SHUT_WR);
  // Waits for the end of stream to come through the forwarder, and orders the sink's last change
  // to received before it is read below.
  sink.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(out);
  if (received != bytes) std::fprintf(stderr, "lost bytes: %zu of %zu\n", received, bytes);
  return secs;
}

// Sorts its own copy, so the caller's order stays. v must not be empty; an even count gives the
// upper middle value, 3 for {1, 2, 3, 4}.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const size_t bytes = mib << 20;

  int sinkPort = 0;
  const int sinkFd = Listen(sinkPort);

  // Our forwarder: one network thread, accept, dial the sink, Pipe.
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const int pipePort = acceptor.local_endpoint().port();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Serves one connection at a time: the next accept waits until Pipe returns, which suits
        // rounds that run one after another.
        for (;;) {
          tcp::socket in = co_await acceptor.async_accept(asio::use_awaitable);
          tcp::socket out(io);
          co_await out.async_connect({asio::ip::address_v4::loopback(), static_cast<uint16_t>(sinkPort)},
                                     asio::use_awaitable);
          base::TcpStream a(std::move(in)), b(std::move(out));
          co_await shared::Pipe(a, b);
        }
      },
      asio::detached);
  std::thread net([&] { io.run(); });

  // socat, forking per connection like a forwarder would.
  int socatPort = 0;
  ::close(Listen(socatPort));
  // The listener above was opened only to learn a free port, and is closed again so that socat can
  // bind it.
  std::string listen = "TCP-LISTEN:" + std::to_string(socatPort) + ",bind=127.0.0.1,reuseaddr,fork";
  std::string target = "TCP:127.0.0.1:" + std::to_string(sinkPort);
  // The pointers refer into listen and target, which must therefore outlive the spawn call.
  char* sargv[] = {const_cast<char*>("socat"), const_cast<char*>(listen.c_str()), const_cast<char*>(target.c_str()),
                   nullptr};
  pid_t socat = -1;
  if (posix_spawnp(&socat, "socat", nullptr, nullptr, sargv, environ) != 0) {
    std::fprintf(stderr, "socat is missing (scripts/setup.sh)\n");
    return 1;
  }

  // The markers of Pipe go to standard output; the figures go to standard error.
  std::vector<double> ours, theirs;
  Round(sinkFd, pipePort, bytes / 8);  // warm-up
  // Also waits out socat's start-up, through the retries in Connect.
  Round(sinkFd, socatPort, bytes / 8);
  for (int i = 0; i < rounds; ++i) {
    // The two forwarders take turns, so that a drift in the machine's load falls on both.
    ours.push_back(Round(sinkFd, pipePort, bytes));
    theirs.push_back(Round(sinkFd, socatPort, bytes));
  }
  // MiB over median seconds: 256 MiB in 0.5 s gives 512 MiB/s.
  const double a = static_cast<double>(mib) / Median(ours), b = static_cast<double>(mib) / Median(theirs);
  std::fprintf(stderr, "\n%zu MiB per round, %d rounds, median:\n", mib, rounds);
  std::fprintf(stderr, "  shared::Pipe  %8.1f MiB/s\n", a);
  std::fprintf(stderr, "  socat         %8.1f MiB/s\n", b);
  std::fprintf(stderr, "  ratio Pipe/socat %.2f\n", a / b);

  benchchild::EndChild(socat);
  // The accept loop keeps work pending in io, so run would not return and the join would hang
  // without this stop.
  io.stop();
  net.join();
  return 0;
}
