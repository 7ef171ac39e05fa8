// Ports for test listeners. They come from below the kernel's ephemeral range: a port handed
// out by bind(0) is also what the next outgoing connection of a parallel test may take, and a
// listener opened on it a moment later then fails with "address in use".
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace testports {

constexpr int kLowest = 20000;
constexpr int kHighest = 32000;  // the ephemeral range starts at 32768 by default

inline bool Bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// A port that was free a moment ago; with pair, port - 1 was free as well.
inline int FreePort(bool pair = false) {
  static thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> in(kLowest + 1, kHighest);
  for (;;) {
    int port = in(pick);
    if (Bindable(port) && (!pair || Bindable(port - 1))) return port;
  }
}

// Something accepts connections on 127.0.0.1:port right now.
inline bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace testports
