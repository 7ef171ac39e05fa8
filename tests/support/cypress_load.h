// A Cypress-like load through the bridge's tunnels, for the soak benchmark and the fault tests.
// Over the CDP tunnel, Cypress's debugging session: commands of 1 B to 64 KiB and their answers,
// and a screencast of JPEG-sized frames, against a stand-in for the remote browser. Over the
// proxy tunnel, the remote browser's page loads, downloads and uploads of 1 KiB to 1 MiB on
// new and kept-alive connections, against a stand-in for Cypress's proxy. Every byte is made
// from a seed and checked where it arrives; an exchange cut short is told apart from bytes that
// arrive wrong.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/blocking_io.h"

namespace cypressload {

using Clock = std::chrono::steady_clock;

// ---- Bytes from seeds.

inline uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The bytes [offset, offset + n) of the stream a seed makes.
inline void Fill(char* p, size_t n, uint64_t seed, uint64_t offset = 0) {
  for (size_t i = 0; i < n;) {
    const uint64_t at = offset + i;
    const uint64_t word = Mix(seed ^ Mix(at / 8));
    const size_t from = at % 8, take = std::min<size_t>(8 - from, n - i);
    std::memcpy(p + i, reinterpret_cast<const char*>(&word) + from, take);
    i += take;
  }
}

inline bool Matches(const char* p, size_t n, uint64_t seed, uint64_t offset = 0) {
  char want[4096];
  for (size_t done = 0; done < n;) {
    const size_t k = std::min(sizeof want, n - done);
    Fill(want, k, seed, offset + done);
    if (std::memcmp(want, p + done, k) != 0) return false;
    done += k;
  }
  return true;
}

// A size between lo and hi, spread evenly over the orders of magnitude, as message and page
// sizes are.
inline size_t SizeOf(uint64_t seed, size_t lo, size_t hi) {
  const double u = static_cast<double>(Mix(seed) >> 11) / static_cast<double>(1ull << 53);
  return std::clamp(static_cast<size_t>(static_cast<double>(lo) * std::pow(static_cast<double>(hi) / lo, u)), lo, hi);
}

// ---- What was seen.

struct Stream {
  std::atomic<uint64_t> done{0};     // exchanges completed and checked
  std::atomic<uint64_t> bytes{0};    // bytes checked where they arrived
  std::atomic<uint64_t> ended{0};    // exchanges or connections cut short: refused, reset or ended early
  std::atomic<uint64_t> corrupt{0};  // bytes that arrived wrong, or framing that makes no sense
};

struct Tally {
  Stream cdp;         // commands and their answers
  Stream screencast;  // frames
  Stream pages;       // page loads through the proxy tunnel

  void Corrupt(Stream& s, const std::string& what) {
    ++s.corrupt;
    std::lock_guard lock(mu_);
    if (first_.empty()) first_ = what;
  }
  std::string FirstCorruption() const {
    std::lock_guard lock(mu_);
    return first_;
  }
  uint64_t Corrupted() const { return cdp.corrupt + screencast.corrupt + pages.corrupt; }
  uint64_t BytesChecked() const { return cdp.bytes + screencast.bytes + pages.bytes; }
  std::string Summary() const {
    char line[512];
    std::snprintf(line, sizeof line,
                  "commands %llu (ended %llu), frames %llu, page loads %llu (ended %llu), %.1f MiB checked, "
                  "%llu corrupt%s%s",
                  ull(cdp.done), ull(cdp.ended), ull(screencast.done), ull(pages.done), ull(pages.ended),
                  static_cast<double>(BytesChecked()) / (1 << 20), ull(Corrupted()), Corrupted() ? ": " : "",
                  FirstCorruption().c_str());
    return line;
  }

 private:
  static unsigned long long ull(const std::atomic<uint64_t>& v) { return v.load(); }
  mutable std::mutex mu_;
  std::string first_;
};

// ---- Sockets.

// The open sockets of one side, so that stopping it ends every blocked read and write.
class Sockets {
 public:
  void Add(int fd) {
    std::lock_guard lock(mu_);
    if (stopped_) {
      ::shutdown(fd, SHUT_RDWR);
    }
    fds_.insert(fd);
  }
  void Close(int fd) {
    {
      std::lock_guard lock(mu_);
      fds_.erase(fd);
    }
    ::close(fd);
  }
  void ShutdownAll() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  void Reset() {
    std::lock_guard lock(mu_);
    stopped_ = false;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return fds_.size();
  }

 private:
  std::mutex mu_;
  std::set<int> fds_;
  bool stopped_ = false;
};

// A connected socket to 127.0.0.1:port, with a minute's bound on each read and write; -1 if refused.
inline int Dial(int port) { return blockingio::Connect("127.0.0.1", port); }

using blockingio::ReadFull;
using blockingio::WriteAll;

// Sends n bytes of a seed's stream.
inline bool SendMade(int fd, size_t n, uint64_t seed) {
  char buf[16384];
  for (size_t done = 0; done < n;) {
    const size_t k = std::min(sizeof buf, n - done);
    Fill(buf, k, seed, done);
    if (!WriteAll(fd, buf, k)) return false;
    done += k;
  }
  return true;
}

enum class Got { kOk, kEnded, kWrong };

// Receives n bytes and checks them against a seed's stream; kWrong at the first wrong byte.
inline Got RecvMade(int fd, size_t n, uint64_t seed) {
  char buf[16384];
  for (size_t done = 0; done < n;) {
    const size_t k = std::min(sizeof buf, n - done);
    if (!ReadFull(fd, buf, k)) return Got::kEnded;
    if (!Matches(buf, k, seed, done)) return Got::kWrong;
    done += k;
  }
  return Got::kOk;
}

// Threads of one side; the finished ones are joined as new ones start, so that hours of
// connection churn hold no dead threads.
class Workers {
 public:
  ~Workers() { JoinAll(); }
  void Spawn(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (*it->second) {
        it->first.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.emplace_back(std::thread([fn = std::move(fn), done] {
                            fn();
                            *done = true;
                          }),
                          done);
  }
  void JoinAll() {
    std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
    }
    for (auto& t : all) t.first.join();
  }

 private:
  std::mutex mu_;
  std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads_;
};

// Accepts on 127.0.0.1 and hands each connection to a handler on a thread of its own. It can
// stop and listen again on the same port, as a proxy that restarts does.
class Server {
 public:
  using Handler = std::function<void(int fd)>;
  explicit Server(Handler handler) : handler_(std::move(handler)) {}
  ~Server() { Stop(); }

  // Listens on port (0: a free one); false if the port cannot be had.
  bool Listen(int port = 0) {
    Stop();
    sockets_.Reset();
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(listener_);
      listener_ = -1;
      return false;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this, one] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
          return;
        }
        timeval tv{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockets_.Add(fd);
        workers_.Spawn([this, fd] {
          handler_(fd);
          sockets_.Close(fd);
        });
      }
    });
    return true;
  }

  // Stops listening and ends every connection it has; Listen(Port()) starts it again.
  void Stop() {
    if (listener_ < 0) return;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    listener_ = -1;
    sockets_.ShutdownAll();
    workers_.JoinAll();
  }

  int Port() const { return port_; }
  // Connections accepted and not yet ended.
  size_t Open() { return sockets_.Count(); }

 private:
  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  Sockets sockets_;
  Workers workers_;
};

// ---- The CDP session. Each message is a head of 9 bytes (payload length and sequence number,
// both 32-bit little end first, and a kind) and a payload made from its kind, its sequence
// number and the session's salt, which the first message ('W') carries as its sequence number.

constexpr char kHello = 'W', kCommand = 'C', kAnswer = 'A', kFrame = 'S';
constexpr size_t kMaxMessage = 1 << 20;

inline uint64_t MessageSeed(uint32_t salt, char kind, uint32_t seq) {
  return Mix((uint64_t{salt} << 32) ^ (uint64_t(uint8_t(kind)) << 24) ^ seq);
}
inline size_t AnswerSize(uint32_t salt, uint32_t seq) { return SizeOf(MessageSeed(salt, 'a', seq), 1, 64 << 10); }
inline size_t CommandSize(uint32_t salt, uint32_t seq) { return SizeOf(MessageSeed(salt, 'c', seq), 1, 64 << 10); }
inline size_t FrameSize(uint32_t salt, uint32_t seq) {
  return SizeOf(MessageSeed(salt, 'f', seq), 20 << 10, 100 << 10);
}

inline bool SendMessage(int fd, char kind, uint32_t seq, size_t size, uint32_t salt) {
  char head[9];
  const uint32_t len = static_cast<uint32_t>(size);
  std::memcpy(head, &len, 4);
  std::memcpy(head + 4, &seq, 4);
  head[8] = kind;
  return WriteAll(fd, head, sizeof head) && SendMade(fd, size, MessageSeed(salt, kind, seq));
}

struct Head {
  uint32_t len = 0, seq = 0;
  char kind = 0;
};
inline bool RecvHead(int fd, Head& h) {
  char head[9];
  if (!ReadFull(fd, head, sizeof head)) return false;
  std::memcpy(&h.len, head, 4);
  std::memcpy(&h.seq, head + 4, 4);
  h.kind = head[8];
  return true;
}

// The remote browser's debugging endpoint, behind the CDP tunnel (the double's -cdp-target):
// it checks each command and answers it, and once a session has said hello it sends screencast
// frames at framesPerSecond.
class Browser {
 public:
  Browser(Tally& tally, int framesPerSecond)
      : tally_(tally), fps_(framesPerSecond), server_([this](int fd) { Serve(fd); }) {
    server_.Listen();
  }
  int Port() const { return server_.Port(); }

 private:
  void Serve(int fd) {
    Head hello;
    if (!RecvHead(fd, hello)) return;
    if (hello.kind != kHello || hello.len != 0) {
      tally_.Corrupt(tally_.cdp, "the browser's first message was no hello");
      return;
    }
    const uint32_t salt = hello.seq;
    std::mutex writing;
    std::atomic<bool> over{false};
    std::thread cast([&] {
      auto next = Clock::now();
      for (uint32_t seq = 0; !over; ++seq) {
        next += std::chrono::milliseconds(1000 / std::max(1, fps_));
        std::this_thread::sleep_until(next);
        std::lock_guard lock(writing);
        if (over || !SendMessage(fd, kFrame, seq, FrameSize(salt, seq), salt)) break;
      }
      ::shutdown(fd, SHUT_RDWR);
    });
    for (uint32_t want = 0;; ++want) {
      Head h;
      if (!RecvHead(fd, h)) break;
      if (h.kind != kCommand || h.seq != want || h.len != CommandSize(salt, want)) {
        tally_.Corrupt(tally_.cdp, "the browser got a command out of order or of the wrong size");
        break;
      }
      const Got got = RecvMade(fd, h.len, MessageSeed(salt, kCommand, h.seq));
      if (got == Got::kWrong) tally_.Corrupt(tally_.cdp, "a command arrived with wrong bytes");
      if (got != Got::kOk) break;
      std::lock_guard lock(writing);
      if (!SendMessage(fd, kAnswer, h.seq, AnswerSize(salt, h.seq), salt)) break;
    }
    over = true;
    ::shutdown(fd, SHUT_RDWR);
    cast.join();
  }

  Tally& tally_;
  int fps_;
  Server server_;
};

// Cypress's debugging session through the bridge's CDP port: commands at commandsPerSecond (0:
// back to back) on one connection, their answers and the screencast checked. A connection that
// ends is counted and dialled again a second later.
class CdpSession {
 public:
  CdpSession(Tally& tally, int port, int commandsPerSecond)
      : tally_(tally), port_(port), rate_(commandsPerSecond), thread_([this] { Run(); }) {}
  ~CdpSession() { Stop(); }
  void Stop() {
    stop_ = true;
    sockets_.ShutdownAll();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::mt19937 pick(std::random_device{}());
    while (!stop_) {
      const int fd = Dial(port_);
      if (fd < 0) {
        ++tally_.cdp.ended;
        Pause();
        continue;
      }
      sockets_.Add(fd);
      const uint32_t salt = static_cast<uint32_t>(pick());
      std::atomic<uint32_t> sent{0};
      std::atomic<bool> readerDone{false};
      bool cut = false;
      std::thread reader([&] {
        cut = !Read(fd, salt, sent);
        readerDone = true;
        ::shutdown(fd, SHUT_RDWR);
      });
      if (SendMessage(fd, kHello, salt, 0, salt)) {
        auto next = Clock::now();
        for (uint32_t seq = 0; !stop_ && !readerDone; ++seq) {
          if (rate_ > 0) {
            next += std::chrono::microseconds(1000000 / rate_);
            std::this_thread::sleep_until(next);
          } else {
            // Back to back, but never more than a few commands ahead of their answers.
            while (!stop_ && !readerDone && seq > answered_ + 8)
              std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          // Counted before it goes: its answer may come before the send returns.
          sent = seq + 1;
          if (!SendMessage(fd, kCommand, seq, CommandSize(salt, seq), salt)) break;
        }
      }
      ::shutdown(fd, SHUT_RDWR);
      reader.join();
      sockets_.Close(fd);
      if (cut && !stop_) {
        ++tally_.cdp.ended;
        Pause();
      }
    }
  }

  // Reads answers and frames until the connection ends; false if it ended before we ended it.
  bool Read(int fd, uint32_t salt, std::atomic<uint32_t>& sent) {
    uint32_t answer = 0, frame = 0;
    answered_ = 0;
    for (;;) {
      Head h;
      if (!RecvHead(fd, h)) return stop_.load();
      Stream& s = h.kind == kFrame ? tally_.screencast : tally_.cdp;
      bool inOrder = false;
      if (h.kind == kAnswer) inOrder = h.seq == answer && h.seq < sent && h.len == AnswerSize(salt, h.seq);
      if (h.kind == kFrame) inOrder = h.seq == frame && h.len == FrameSize(salt, h.seq);
      if (!inOrder) {
        tally_.Corrupt(s, "Cypress got a message out of order or of the wrong size");
        return true;
      }
      const Got got = RecvMade(fd, h.len, MessageSeed(salt, h.kind, h.seq));
      if (got == Got::kWrong) {
        tally_.Corrupt(
            s, h.kind == kFrame ? "a screencast frame arrived with wrong bytes" : "an answer arrived with wrong bytes");
        return true;
      }
      if (got == Got::kEnded) return stop_.load();
      s.bytes += h.len + 9;
      ++s.done;
      if (h.kind == kAnswer) {
        ++answer;
        answered_ = answer;
        // The command it answers was checked by the browser.
        tally_.cdp.bytes += CommandSize(salt, h.seq) + 9;
      } else {
        ++frame;
      }
    }
  }

  void Pause() {
    for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  Tally& tally_;
  int port_;
  int rate_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> answered_{0};
  Sockets sockets_;
  std::thread thread_;
};

// ---- Page loads. A request names what it wants in its path: "GET /d/<size>/<seed>" a body of
// size bytes made from seed; "POST /u/<size>/<seed>" carries such a body, which the proxy checks
// and answers with "ok" (or "bad", status 400). "Connection: close" ends the connection after it.

// A buffered reader of HTTP heads over a socket.
class HttpReader {
 public:
  explicit HttpReader(int fd) : fd_(fd) {}
  // The head up to its blank line; false on end of stream, or a head of more than 16 KiB.
  bool Head(std::string& head) {
    for (;;) {
      const auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        return true;
      }
      if (buf_.size() > 16384 || !Fill()) return false;
    }
  }
  // Body bytes checked against a seed's stream.
  Got Body(size_t n, uint64_t seed) {
    size_t done = std::min(n, buf_.size());
    if (!Matches(buf_.data(), done, seed)) return Got::kWrong;
    buf_.erase(0, done);
    char chunk[16384];
    while (done < n) {
      const ssize_t r = ::recv(fd_, chunk, std::min(sizeof chunk, n - done), 0);
      if (r <= 0) return Got::kEnded;
      if (!Matches(chunk, static_cast<size_t>(r), seed, done)) return Got::kWrong;
      done += static_cast<size_t>(r);
    }
    return Got::kOk;
  }
  bool Exact(const std::string& want) {
    while (buf_.size() < want.size()) {
      if (!Fill()) return false;
    }
    const bool ok = buf_.compare(0, want.size(), want) == 0;
    buf_.erase(0, want.size());
    return ok;
  }

 private:
  bool Fill() {
    char chunk[16384];
    const ssize_t r = ::recv(fd_, chunk, sizeof chunk, 0);
    if (r <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(r));
    return true;
  }
  int fd_;
  std::string buf_;
};

inline size_t ContentLength(const std::string& head) {
  const auto at = head.find("\r\nContent-Length: ");
  return at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 18, nullptr, 10);
}

// Cypress's local proxy, which the proxy tunnel dials: it serves and checks page loads.
class CypressProxy {
 public:
  explicit CypressProxy(Tally& tally) : tally_(tally), server_([this](int fd) { Serve(fd); }) { server_.Listen(); }
  int Port() const { return server_.Port(); }
  // Cypress's proxy going away and coming back on the same port.
  void Stop() { server_.Stop(); }
  bool Restart() { return server_.Listen(server_.Port()); }
  size_t Open() { return server_.Open(); }

 private:
  void Serve(int fd) {
    HttpReader in(fd);
    for (std::string head; in.Head(head);) {
      char method[8] = {0}, what = 0;
      unsigned long long size = 0, seed = 0;
      if (std::sscanf(head.c_str(), "%7s /%c/%llu/%llu HTTP/1.1\r\n", method, &what, &size, &seed) != 4 ||
          size > (64u << 20)) {
        tally_.Corrupt(tally_.pages, "Cypress's proxy got a request it cannot read");
        return;
      }
      std::string answer;
      bool sent = false;
      if (what == 'd') {
        answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
        sent = WriteAll(fd, answer.data(), answer.size()) && SendMade(fd, size, seed);
      } else {
        const Got got = ContentLength(head) == size ? in.Body(size, seed) : Got::kWrong;
        if (got == Got::kEnded) return;
        if (got == Got::kWrong) tally_.Corrupt(tally_.pages, "an upload arrived with wrong bytes");
        answer = got == Got::kOk ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                                 : "HTTP/1.1 400 Bad Request\r\nContent-Length: 3\r\n\r\nbad";
        sent = WriteAll(fd, answer.data(), answer.size());
      }
      if (!sent || head.find("\r\nConnection: close\r\n") != std::string::npos) return;
    }
  }

  Tally& tally_;
  Server server_;
};

// The remote browser loading pages through its proxy, the double's end of the proxy tunnel: a
// new connection every churn period with one to three loads, and keptAlive connections that
// load one page after another, pausing pause between (zero: back to back).
class PageLoads {
 public:
  PageLoads(Tally& tally, int port, std::chrono::milliseconds churn, int keptAlive, std::chrono::milliseconds pause,
            size_t largest = 1 << 20)
      : tally_(tally), port_(port), churn_(churn), pause_(pause), largest_(largest) {
    for (int i = 0; i < keptAlive; ++i) threads_.emplace_back([this] { KeptAlive(); });
    threads_.emplace_back([this] { Churn(); });
  }
  ~PageLoads() { Stop(); }
  void Stop() {
    stop_ = true;
    sockets_.ShutdownAll();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    workers_.JoinAll();
  }

 private:
  void Churn() {
    auto next = Clock::now();
    while (!stop_) {
      next += churn_;
      while (!stop_ && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (stop_) break;
      workers_.Spawn([this] {
        const int fd = Dial(port_);
        if (fd < 0) {
          ++tally_.pages.ended;
          return;
        }
        sockets_.Add(fd);
        std::mt19937_64 pick(std::random_device{}());
        const int loads = 1 + static_cast<int>(pick() % 3);
        for (int i = 0; i < loads && !stop_ && Load(fd, pick(), i + 1 == loads); ++i) {
        }
        sockets_.Close(fd);
      });
    }
  }

  void KeptAlive() {
    std::mt19937_64 pick(std::random_device{}());
    while (!stop_) {
      const int fd = Dial(port_);
      if (fd < 0) {
        ++tally_.pages.ended;
        Pause(std::chrono::milliseconds(1000));
        continue;
      }
      sockets_.Add(fd);
      while (!stop_ && Load(fd, pick(), false)) Pause(pause_);
      sockets_.Close(fd);
      Pause(std::chrono::milliseconds(200));
    }
  }

  // One page load; false once the connection is of no more use.
  bool Load(int fd, uint64_t seed, bool last) {
    const bool upload = seed % 4 == 0;
    const size_t size = SizeOf(seed, 1 << 10, largest_);
    std::string request = std::string(upload ? "POST /u/" : "GET /d/") + std::to_string(size) + "/" +
                          std::to_string(seed) + " HTTP/1.1\r\nHost: cypress.test\r\n";
    if (upload) request += "Content-Length: " + std::to_string(size) + "\r\n";
    if (last) request += "Connection: close\r\n";
    request += "\r\n";
    if (!WriteAll(fd, request.data(), request.size()) || (upload && !SendMade(fd, size, seed))) return Cut();
    HttpReader in(fd);
    std::string head;
    if (!in.Head(head)) return Cut();
    const size_t length = upload ? 2 : size;
    if (head.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || ContentLength(head) != length) {
      tally_.Corrupt(tally_.pages, "a page load got a wrong answer: " + head.substr(0, head.find('\r')));
      return false;
    }
    const Got got = upload ? (in.Exact("ok") ? Got::kOk : Got::kWrong) : in.Body(size, seed);
    if (got == Got::kEnded) return Cut();
    if (got == Got::kWrong) {
      tally_.Corrupt(tally_.pages, "a page arrived with wrong bytes");
      return false;
    }
    tally_.pages.bytes += size;
    ++tally_.pages.done;
    return true;
  }

  bool Cut() {
    if (!stop_) ++tally_.pages.ended;
    return false;
  }

  void Pause(std::chrono::milliseconds d) {
    for (auto until = Clock::now() + d; !stop_ && Clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  Tally& tally_;
  int port_;
  std::chrono::milliseconds churn_, pause_;
  size_t largest_;
  std::atomic<bool> stop_{false};
  Sockets sockets_;
  Workers workers_;
  std::vector<std::thread> threads_;
};

}  // namespace cypressload
