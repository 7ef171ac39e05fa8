// What data held for local clients that stopped reading costs the bridge, by RSS: a target
// behind the double that writes to every connection for as long as it takes bytes, local
// clients of the bridge that never read, and the count of the bytes the bridge holds then.
// Shared by the test that bounds the cost and by tunnel_bench, which prints it.
//
// The bytes held are what the double sent on the channels (its channel-end notes) less what
// the kernel holds between the bridge and the clients (the bridge's send queues and the
// clients' receive queues): the bridge's window bounds them per channel, but it may grant
// some of it back before its reader stalls, so the count is taken rather than assumed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace heldmemory {

using Clock = std::chrono::steady_clock;

// A listener on 127.0.0.1 that writes to each connection it accepts until the connection ends.
class Flood {
 public:
  Flood() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard<std::mutex> lock(mu_);
        conns_.push_back(c);
        writers_.emplace_back([c] {
          static const std::vector<char> zeros(64 << 10);
          while (::send(c, zeros.data(), zeros.size(), MSG_NOSIGNAL) > 0) {
          }
        });
      }
    });
  }
  ~Flood() {
    ::shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(fd_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& w : writers_) w.join();
    for (int c : conns_) ::close(c);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // 0 when the listener could not be opened.
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> writers_;
  std::thread acceptor_;
};

inline long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Local clients of port that read nothing. Their receive buffers are made small before they
// connect, so that the kernel takes less of what the bridge would otherwise hold.
class StalledClients {
 public:
  StalledClients(int port, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        continue;
      }
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      fds_.push_back(fd);
      ports_.push_back(ntohs(a.sin_port));
    }
    port_ = port;
  }
  ~StalledClients() {
    for (int fd : fds_) ::close(fd);
  }
  StalledClients(const StalledClients&) = delete;
  StalledClients& operator=(const StalledClients&) = delete;

  size_t Connected() const { return fds_.size(); }

  // Bytes in the kernel between the bridge and these clients: the bridge's send queues (from
  // /proc/net/tcp, the bridge being on this machine) and the clients' receive queues.
  int64_t KernelBytes() const {
    int64_t total = 0;
    for (int fd : fds_) {
      int n = 0;
      if (::ioctl(fd, FIONREAD, &n) == 0) total += n;
    }
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      // "sl local rem st tx_queue:rx_queue ...", addresses and queues in hex.
      std::istringstream f(line);
      std::string sl, local, remote, state, queues;
      if (!(f >> sl >> local >> remote >> state >> queues)) continue;
      const long localPort = std::strtol(local.c_str() + local.find(':') + 1, nullptr, 16);
      const long remotePort = std::strtol(remote.c_str() + remote.find(':') + 1, nullptr, 16);
      if (localPort != port_) continue;
      for (int p : ports_) {
        if (p == remotePort) total += std::strtoll(queues.c_str(), nullptr, 16);
      }
    }
    return total;
  }

  // Waits until nothing moves: the bridge's RSS and the kernel's queues unchanged for quiet,
  // sampled every quarter second. False if that did not happen before limit.
  bool WaitUntilStill(pid_t bridge, std::chrono::seconds limit, std::chrono::seconds quiet = std::chrono::seconds(3)) {
    const auto deadline = Clock::now() + limit;
    long rss = -2;
    int64_t kernel = -1;
    auto since = Clock::now();
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      const long r = RssKiB(bridge);
      const int64_t k = KernelBytes();
      if (r < 0) return false;
      if (r != rss || k != kernel) {
        rss = r;
        kernel = k;
        since = Clock::now();
      } else if (Clock::now() - since >= quiet) {
        return true;
      }
    }
    return false;
  }

 private:
  int port_ = 0;
  std::vector<int> fds_;
  std::vector<int> ports_;
};

// The bytes the double sent the bridge on the debugging channels, once channels of them have
// ended (the double notes each end); -1 if they did not end within seconds.
inline int64_t SentByDouble(const std::string& events, size_t channels, int seconds = 30) {
  for (int i = 0; i < seconds * 20; ++i) {
    std::ifstream in(events);
    int64_t sent = 0;
    size_t ended = 0;
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || j.value("kind", "") != "channel-end" || j.value("endpoint", "") != "cdptunnel") continue;
      sent += j.value("sent", int64_t(0));
      ++ended;
    }
    if (ended >= channels) return sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

}  // namespace heldmemory
