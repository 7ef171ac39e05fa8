// Throughput of an SSH channel through the Go service double, beside OpenSSH's "ssh -L"
// through the same server to the same loopback echo target and with the same cipher.
// Prints MiB/s (bytes echoed back, counted once) and the ratio; it asserts nothing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/tcp_stream.h"
#include "ssh/client.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// 256 MiB, a whole multiple of the 64 KiB buffer in Pump, so its writer sends exactly this many
// bytes in 4096 writes and the reader can compare for equality.
constexpr uint64_t kBytes = 256ull << 20;
// Operations given this token return their error code as the first tuple element instead of
// throwing, so a closed socket ends a loop and not the coroutine by exception.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Runs argv with its stdout on a pipe; stderr stays shared with this process. The caller owns the
// read end and has to reap the pid. A failed exec is not reported here: the child exits with 127
// and the pipe reads as empty.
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
    // Unlike exit, this skips the atexit handlers and stdio buffers inherited from the parent.
    _exit(127);
  }
  // While the parent held a write end, ReadLine would never see end of file from a child that
  // died.
  close(out[1]);
  *stdoutFd = out[0];
  return pid;
}

// Reads byte by byte so that nothing after the newline is taken from the pipe. End of file returns
// what came so far, which is empty if the child printed nothing.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Binding to port 0 lets the kernel choose; the acceptor closes on return, leaving the number for
// ssh to bind.
uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

asio::awaitable<void> EchoServer(tcp::acceptor& acceptor) {
  while (true) {
    auto [ec, sock] = co_await acceptor.async_accept(kNoThrow);
    if (ec) co_return;
    // The lambda captures nothing and takes the socket as a parameter, which lives in the
    // coroutine frame, so the temporary closure may go away while the session runs.
    asio::co_spawn(acceptor.get_executor(), [](tcp::socket s) -> asio::awaitable<void> {
      std::vector<uint8_t> buf(256 * 1024);
      while (true) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
        if (rec) break;
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kNoThrow);
        if (wec) break;
      }
      boost::system::error_code ignored;
      s.shutdown(tcp::socket::shutdown_send, ignored);
    }(std::move(sock)), asio::detached);
  }
}

// Writes kBytes while reading the echo; seconds until the last byte came back.
asio::awaitable<double> Pump(base::Stream& s) {
  auto start = std::chrono::steady_clock::now();
  auto writer = [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(64 * 1024, 'x');
    for (uint64_t sent = 0; sent < kBytes; sent += buf.size()) {
      auto [ec, n] = co_await s.Write(asio::buffer(buf));
      if (ec) co_return;
    }
    s.ShutdownWrite();
  };
  // Stops at the byte count, without waiting for the end of the stream, so closing costs are not
  // timed.
  auto reader = [&]() -> asio::awaitable<uint64_t> {
    std::vector<uint8_t> buf(64 * 1024);
    uint64_t got = 0;
    while (got < kBytes) {
      auto [ec, n] = co_await s.ReadSome(asio::buffer(buf));
      if (ec) break;
      got += n;
    }
    co_return got;
  };
  // Both directions must run at once: with nobody reading the echo, the server would block on its
  // own write, stop reading, and stall the writer. The void side adds nothing to the result.
  uint64_t got = co_await (writer() && reader());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A short echo gives -1, which main prints as 0.0.
  co_return got == kBytes ? secs : -1;
}

asio::awaitable<double> Ours(const std::string& port, uint16_t echoPort, const std::string& cipher) {
  auto stream = co_await base::TcpStream::Dial("127.0.0.1", port);
  if (!stream) co_return -1;
  ssh::ClientConfig cfg;
  cfg.clientVersion = "SSH-corvane-v0.1-client";
  cfg.ciphers = {cipher};
  cfg.hostKeyCallback = [](const std::string&, const std::string&, const ssh::PublicKey&) -> base::Result<void> {
    return {};
  };
  auto conn = co_await ssh::NewClientConn(*stream, "127.0.0.1", cfg);
  if (!conn) co_return -1;
  // The payload of a direct-tcpip open (RFC 4254): target host and port, then originator address
  // and port.
  ssh::Bytes extra = ssh::Writer().String("127.0.0.1").Uint32(echoPort).String("127.0.0.1").Uint32(0).Take();
  auto ch = co_await (*conn)->OpenChannel("direct-tcpip", extra, 2 << 20, 32768);
  if (!ch) co_return -1;
  double secs = co_await Pump(**ch);
  (*conn)->Close();
  co_return secs;
}

// Retries for about 10 seconds (200 waits of 50 ms), since ssh listens only once it has logged in.
// Pump starts its clock after the connection, so this wait is not measured.
asio::awaitable<double> Baseline(uint16_t localPort) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 200; ++i) {
    auto stream = co_await base::TcpStream::Dial("127.0.0.1", std::to_string(localPort));
    if (stream) co_return co_await Pump(**stream);
    t.expires_after(50ms);
    co_await t.async_wait(kNoThrow);
  }
  co_return -1;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  int svcOut = -1;
  pid_t svc = Start({CORVANE_SERVICE_PATH, "-noauth"}, &svcOut);
  // Blocks until the double has printed its port, so nothing dials before then.
  std::string port = ReadLine(svcOut);
  if (port.empty()) {
    std::fprintf(stderr, "the service double did not start\n");
    return 1;
  }
  std::printf("%-32s %12s %12s %8s\n", "cipher (256 MiB echoed)", "ours MiB/s", "ssh -L MiB/s", "ratio");
  for (std::string cipher : {"chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com"}) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    uint16_t echoPort = acceptor.local_endpoint().port();
    asio::co_spawn(io, EchoServer(acceptor), asio::detached);

    double ours = -1, base = -1;
    // Named, so that the closure outlives the coroutine that refers to its captures.
    auto run = [&]() -> asio::awaitable<void> {
      // Finishes before ssh is started, so the two transfers do not compete for the processor.
      ours = co_await Ours(port, echoPort, cipher);
      uint16_t local = FreePort();
      int sshOut = -1;
      pid_t ssh = Start({"ssh", "-N", "-c", cipher, "-p", port, "-L",
                         std::to_string(local) + ":127.0.0.1:" + std::to_string(echoPort), "-o",
                         "PreferredAuthentications=none", "-o", "StrictHostKeyChecking=no", "-o",
                         "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "ExitOnForwardFailure=yes",
                         "corvane@127.0.0.1"},
                        &sshOut);
      base = co_await Baseline(local);
      // With -N ssh runs until it is told to stop.
      kill(ssh, SIGTERM);
      waitpid(ssh, nullptr, 0);
      close(sshOut);
      // Ends EchoServer's pending accept; otherwise the context would keep work and run_for would
      // last its full 300 seconds.
      acceptor.close();
    };
    asio::co_spawn(io, run(), asio::detached);
    io.run_for(300s);
    // For example, 2 seconds give 256 / 2 = 128 MiB/s.
    auto mib = [](double s) { return s > 0 ? double(kBytes >> 20) / s : 0.0; };
    std::printf("%-32s %12.1f %12.1f %8.2f\n", cipher.c_str(), mib(ours), mib(base),
                base > 0 && ours > 0 ? mib(ours) / mib(base) : 0.0);
  }
  kill(svc, SIGKILL);
  waitpid(svc, nullptr, 0);
  return 0;
}
