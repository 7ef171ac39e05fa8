// Test support for the network tests: child processes (the Go peer, real proxies), free
// ports, a throwaway certificate authority, and running a coroutine to completion.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace testkit {

// A child process, ended (SIGTERM, then reaped) when this goes.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept : pid_(o.pid_), port_(o.port_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(port_, o.port_);
    return *this;
  }
  ~Child();

  // Starts argv. With readPort, waits (20 s at most) for a first stdout line holding the
  // port it listens on; otherwise waits until waitPort accepts connections. A tool that
  // cannot be started, or does not come up, fails the test.
  static Child Start(const std::vector<std::string>& argv, bool readPort, int waitPort = 0);

  int Port() const { return port_; }
  bool Running() const { return pid_ > 0; }

 private:
  int pid_ = -1;
  int port_ = 0;
};

// A port that was free a moment ago on 127.0.0.1.
int FreePort();
// Polls until 127.0.0.1:port accepts a connection; false after timeout.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

// A fresh directory under /tmp, removed with everything in it when this goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// A test CA and two server certificates signed by it: one for localhost and 127.0.0.1,
// one for other.example only. Made once per test binary with the openssl tool.
struct Certs {
  std::string ca, cert, key, otherCert, otherKey;
};
const Certs& TestCerts();

// A TLS front (socat) on a free port of 127.0.0.1 that hands each connection, decrypted, to
// 127.0.0.1:backendPort: with a proxy behind it, an https proxy.
Child StartTlsFront(int backendPort, const std::string& cert, const std::string& key);

// A stand-in HTTP proxy on 127.0.0.1: records the head of every request it gets, refuses
// CONNECT (403, as many proxies do for ports other than 443) and answers any other request
// itself (200, body "proxied"), one connection at a time.
class StandInProxy {
 public:
  StandInProxy();
  ~StandInProxy();
  StandInProxy(const StandInProxy&) = delete;
  StandInProxy& operator=(const StandInProxy&) = delete;

  int Port() const { return port_; }
  // The heads so far, request line and headers, each up to its blank line.
  std::vector<std::string> Heads() const;

 private:
  void Serve(int conn);

  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// Runs a shell command; true when it exits 0.
bool Shell(const std::string& cmd);

// Runs task on a fresh io_context until it completes; nothing when it has not completed
// within limit (a hang guard, not a speed check).
template <class T>
std::optional<T> Run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run_for(limit);
  return out;
}

}  // namespace testkit
