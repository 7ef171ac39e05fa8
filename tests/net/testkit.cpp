/*
 * Provides the outside pieces that network tests talk to: child processes, scratch directories,
 * certificates made with the openssl tool, and a small HTTP proxy running in a thread.
 * Child::Start learns a port either from the child's stdout or by polling one chosen beforehand,
 * and the TLS front uses the second way. Set-up problems are mostly reported through ADD_FAILURE
 * while the caller still gets an object back, so a test can run on after one. The proxy thread and
 * the test share the list of recorded request heads under a mutex.
 */
#include "tests/net/testkit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "tests/support/ports.h"

extern char** environ;

namespace testkit {

Child::~Child() {
  // pid_ is -1 in a Child that was moved from or never started, and kill with -1 would signal
  // every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Allows about 2 s (100 times 20 ms) for a clean exit before SIGKILL. The blocking waitpid after
  // that reaps the child, so no zombie stays behind.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

Child Child::Start(const std::vector<std::string>& argv, bool readPort, int waitPort) {
  Child c;
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call; the list must end with a null
  // pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (readPort) {
    if (::pipe(out) != 0) ADD_FAILURE() << "pipe failed";
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
  }
  pid_t pid = -1;
  // Returns the error number itself and does not promise to set errno, hence strerror(rc) below.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copy of the write end. Otherwise a child that dies early would cause
  // no end of file, and the loop below would wait its full 20 s.
  if (readPort) ::close(out[1]);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc) << " (is it installed? scripts/setup.sh)";
    if (readPort) ::close(out[0]);
    return c;
  }
  c.pid_ = pid;
  if (readPort) {
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The line may arrive in pieces, so it is gathered until a newline. The 200 ms poll lets the
    // deadline be checked while the child is silent.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[64];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // "41873\n" gives 41873; no output, or text that is not a number, gives 0 and is reported as a
    // failure.
    c.port_ = std::atoi(line.c_str());
    if (c.port_ <= 0) ADD_FAILURE() << argv[0] << " did not print its port";
  } else if (waitPort > 0) {
    c.port_ = waitPort;
    if (!WaitForPort(waitPort, std::chrono::seconds(20)))
      ADD_FAILURE() << argv[0] << " does not listen on " << waitPort;
  }
  return c;
}

int FreePort() { return testports::FreePort(); }

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (testports::Listening(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TempDir::TempDir() {
  // An array and not a pointer to a literal, because mkdtemp writes the final name over the X's.
  char tmpl[] = "/tmp/corvane-test-XXXXXX";
  const char* p = ::mkdtemp(tmpl);
  path_ = p ? p : "/tmp";
  ::chmod(path_.c_str(), 0755);  // proxies may drop to another user
}

TempDir::~TempDir() {
  std::error_code ec;
  // path_ is /tmp itself when mkdtemp failed, and that must not be removed. The error_code
  // overload keeps file system errors from throwing out of the destructor.
  if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

// The temporary stream is closed at the end of the statement, so a process started next finds the
// whole text.
void TempDir::Write(const std::string& name, const std::string& text) const { std::ofstream(File(name)) << text; }

bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

Child StartTlsFront(int backendPort, const std::string& cert, const std::string& key) {
  const int port = FreePort();
  // Without fork socat would serve one connection and exit, and the probe that waits for the port
  // could use that one up. verify=0 means clients need no certificate.
  return Child::Start({"socat",
                       "OPENSSL-LISTEN:" + std::to_string(port) +
                           ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + cert + ",key=" + key,
                       "TCP:127.0.0.1:" + std::to_string(backendPort)},
                      false, port);
}

StandInProxy::StandInProxy() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // addr has port 0, so the kernel picks a free one at bind, and getsockname then tells which. On
  // failure no thread is started and port_ stays 0.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "stand-in proxy: cannot listen";
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR) continue;
        return;  // shut down
      }
      Serve(conn);
      ::close(conn);
    }
  });
}

StandInProxy::~StandInProxy() {
  // The order matters: shutdown makes the blocked accept fail, join waits for the thread, and only
  // then is the descriptor closed, so the thread cannot call accept on a number that has been
  // reused.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> StandInProxy::Heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

void StandInProxy::Serve(int conn) {
  timeval limit{10, 0};  // a client that stalls cannot hold the test
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string in;
  char buf[4096];
  size_t end = std::string::npos;
  // The blank line can be split across two reads, so the search covers everything received so far.
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
  std::string head = in.substr(0, end + 4);
  {
    // Recorded before the answer is sent, so a client that has its answer will find its request in
    // Heads().
    std::lock_guard lock(mu_);
    heads_.push_back(head);
  }
  std::string answer;
  if (head.rfind("CONNECT ", 0) == 0) {
    answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  } else {
    // The body is read before the answer, so that closing with unread bytes cannot reset it.
    size_t want = 0;
    const std::string lower = base::AsciiLower(head);
    if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      // 17 is the length of "\r\ncontent-length:", and strtoul skips the space after it. The
      // search runs on a lower-case copy because header names may come in any case.
      want = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    }
    // Part of the body may have come with the head: 130 bytes read with a head of 120 leave 10
    // already here.
    size_t have = in.size() - head.size();
    while (have < want) {
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) return;
      have += static_cast<size_t>(n);
    }
    answer = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied";
  }
  for (size_t off = 0; off < answer.size();) {
    // send may take only part of the answer, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test binary.
    const ssize_t n = ::send(conn, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

const Certs& TestCerts() {
  // Function statics, so the first call does the work and later calls share it. dir comes before
  // certs because making them needs it, and its files last until the program exits.
  static TempDir dir;
  static Certs certs = [] {
    Certs c{dir.File("ca.crt"), dir.File("srv.crt"), dir.File("srv.key"), dir.File("other.crt"), dir.File("other.key")};
    const std::string d = dir.Path();
    // -nodes leaves the keys unencrypted, so the servers can load them without a passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    bool ok =
        Shell("cd " + d + " && openssl req -x509" + ec +
              "-keyout ca.key -out ca.crt -subj /CN=corvane-test-ca -days 2 2>/dev/null") &&
        Shell("cd " + d +
              " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > srv.ext && printf "
              "'subjectAltName=DNS:other.example\\n' > other.ext") &&
        Shell("cd " + d + " && openssl req" + ec + "-keyout srv.key -out srv.csr -subj /CN=localhost 2>/dev/null") &&
        Shell("cd " + d +
              " && openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 2 "
              "-extfile srv.ext 2>/dev/null") &&
        Shell("cd " + d + " && openssl req" + ec +
              "-keyout other.key -out other.csr -subj /CN=other.example 2>/dev/null") &&
        Shell("cd " + d +
              " && openssl x509 -req -in other.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out other.crt -days 2 "
              "-extfile other.ext 2>/dev/null");
    if (!ok) ADD_FAILURE() << "openssl could not make the test certificates";
    return c;
  }();
  return certs;
}

}  // namespace testkit
