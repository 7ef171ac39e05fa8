// Test support: running a coroutine to completion under a deadline, the in-memory duplex
// pipe, and the Go service double as a child process.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/stream.h"
#include "ssh/event.h"

namespace sshtest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs task on io until it finishes; the limit only guards against a hang.
inline void RunTest(asio::io_context& io, asio::awaitable<void> task, std::chrono::seconds limit = 120s) {
  bool done = false;
  std::exception_ptr error;
  // The handler records any exception for rethrow on the caller's stack, then stops io, because
  // other coroutines still waiting on it would otherwise hold run_for until the limit.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
    io.stop();
  });
  // A context stopped by an earlier run would make run_for return at once, so the stopped state is
  // cleared first.
  io.restart();
  io.run_for(limit);
  if (error) std::rethrow_exception(error);
  if (!done) ADD_FAILURE() << "the test did not finish within " << limit.count() << "s";
}

// One direction of the pipe.
struct PipeHalf {
  explicit PipeHalf(const asio::any_io_executor& ex) : event(ex) {}
  std::deque<uint8_t> bytes;
  bool eof = false;
  ssh::Event event;
};

// halves[i] holds the bytes that side i reads, so a writer on side i appends to halves[1 - i];
// closed ends both directions at once.
struct PipeShared {
  explicit PipeShared(const asio::any_io_executor& ex) : halves{PipeHalf(ex), PipeHalf(ex)} {}
  PipeHalf halves[2];
  bool closed = false;
};

// One end of an in-memory duplex pipe. zeroReads makes every other read return 0 bytes,
// as the WebSocket adapter does for an empty message.
class PipeEnd final : public base::Stream {
 public:
  PipeEnd(std::shared_ptr<PipeShared> s, int side) : s_(std::move(s)), side_(side) {}

  asio::awaitable<base::IoResult> ReadSome(asio::mutable_buffer buf) override {
    // This copy keeps the shared state, and the reference into it, alive while the coroutine is
    // suspended, even if the PipeEnd goes away.
    auto s = s_;
    PipeHalf& in = s->halves[side_];
    // With zeroReads set, the first, third and fifth calls return 0 bytes without an error and
    // leave the queue untouched.
    if (zeroReads && (flip_ = !flip_)) co_return base::IoResult{{}, 0};
    while (true) {
      // Closed is tested before the queue, so Close discards unread bytes, while eof is tested
      // after it, so ShutdownWrite lets the reader drain them first.
      if (s->closed) co_return base::IoResult{asio::error::operation_aborted, 0};
      if (!in.bytes.empty()) {
        // With 10 bytes queued and a 4-byte buffer, successive reads return 4, 4 and 2.
        size_t n = std::min(buf.size(), in.bytes.size());
        std::copy_n(in.bytes.begin(), n, static_cast<uint8_t*>(buf.data()));
        in.bytes.erase(in.bytes.begin(), in.bytes.begin() + n);
        co_return base::IoResult{{}, n};
      }
      if (in.eof) co_return base::IoResult{asio::error::eof, 0};
      co_await in.event.Wait();
    }
  }

  asio::awaitable<base::IoResult> Write(asio::const_buffer buf) override {
    PipeHalf& out = s_->halves[1 - side_];
    if (s_->closed || out.eof) co_return base::IoResult{asio::error::broken_pipe, 0};
    auto* p = static_cast<const uint8_t*>(buf.data());
    // The whole buffer is queued without suspending, so a write here meets no back-pressure
    // however slow the reader is.
    out.bytes.insert(out.bytes.end(), p, p + buf.size());
    out.event.Notify();
    co_return base::IoResult{{}, buf.size()};
  }

  void ShutdownWrite() override {
    s_->halves[1 - side_].eof = true;
    s_->halves[1 - side_].event.Notify();
  }
  void Close() override {
    s_->closed = true;
    s_->halves[0].event.Notify();
    s_->halves[1].event.Notify();
  }
  std::string RemoteAddress() const override { return side_ == 0 ? "pipe:server" : "pipe:client"; }

  bool zeroReads = false;

 private:
  std::shared_ptr<PipeShared> s_;
  int side_;
  bool flip_ = false;
};

inline std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> NewPipe(const asio::any_io_executor& ex) {
  auto s = std::make_shared<PipeShared>(ex);
  return {std::make_shared<PipeEnd>(s, 0), std::make_shared<PipeEnd>(s, 1)};
}

// The Go service double, started with args; killed when this goes.
class Service {
 public:
  explicit Service(std::vector<std::string> args) {
    // An ignored signal stays ignored across execv, so this holds for the child as well as the
    // test process.
    signal(SIGPIPE, SIG_IGN);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      std::string path = CORVANE_SERVICE_PATH;
      argv.push_back(path.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      // Reached only if execv fails; _exit skips the exit handlers and stdio buffers copied from
      // the parent.
      _exit(127);
    }
    // With the parent's write end closed, the child's exit can show up as end of file in ReadLine.
    close(out[1]);
    out_ = out[0];
    // The order matters: the port is the first line of output, the fingerprint the second.
    port = ReadLine();
    std::string fp = ReadLine();
    if (fp.starts_with("hostkey-md5 ")) hostKeyMd5 = fp.substr(12);
    if (port.empty()) throw std::runtime_error("the service did not start");
  }
  ~Service() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  std::string port;
  std::string hostKeyMd5;

 private:
  // Reads one byte at a time so nothing past the newline is consumed. The one-second poll lets the
  // deadline be rechecked; at end of file or the deadline, whatever has arrived is returned,
  // possibly an empty string.
  std::string ReadLine() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char c;
      if (read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  pid_t pid_ = -1;
  int out_ = -1;
};

// Deterministic test data: byte i of stream seed.
inline void FillPattern(std::vector<uint8_t>& buf, uint64_t offset, uint32_t seed) {
  for (size_t i = 0; i < buf.size(); ++i) {
    // Only the sum offset + i counts, so a stream can be filled or checked in pieces: index 5 at
    // offset 100 equals index 105 at offset 0.
    uint64_t x = (offset + i) * 0x9E3779B97F4A7C15ull + seed;
    buf[i] = uint8_t(x >> 56 ^ x >> 13);
  }
}

}  // namespace sshtest
