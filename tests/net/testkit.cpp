#include "tests/net/testkit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/ports.h"

extern char** environ;

namespace testkit {

Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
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
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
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
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[64];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    c.port_ = std::atoi(line.c_str());
    if (c.port_ <= 0) ADD_FAILURE() << argv[0] << " did not print its port";
  } else if (waitPort > 0) {
    c.port_ = waitPort;
    if (!WaitForPort(waitPort, std::chrono::seconds(20))) ADD_FAILURE() << argv[0] << " does not listen on " << waitPort;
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
  char tmpl[] = "/tmp/corvane-test-XXXXXX";
  const char* p = ::mkdtemp(tmpl);
  path_ = p ? p : "/tmp";
  ::chmod(path_.c_str(), 0755);  // proxies may drop to another user
}

TempDir::~TempDir() {
  std::error_code ec;
  if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& text) const {
  std::ofstream(File(name)) << text;
}

bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

const Certs& TestCerts() {
  static TempDir dir;
  static Certs certs = [] {
    Certs c{dir.File("ca.crt"), dir.File("srv.crt"), dir.File("srv.key"), dir.File("other.crt"), dir.File("other.key")};
    const std::string d = dir.Path();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    bool ok = Shell("cd " + d + " && openssl req -x509" + ec + "-keyout ca.key -out ca.crt -subj /CN=corvane-test-ca -days 2 2>/dev/null") &&
              Shell("cd " + d + " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > srv.ext && printf 'subjectAltName=DNS:other.example\\n' > other.ext") &&
              Shell("cd " + d + " && openssl req" + ec + "-keyout srv.key -out srv.csr -subj /CN=localhost 2>/dev/null") &&
              Shell("cd " + d + " && openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 2 -extfile srv.ext 2>/dev/null") &&
              Shell("cd " + d + " && openssl req" + ec + "-keyout other.key -out other.csr -subj /CN=other.example 2>/dev/null") &&
              Shell("cd " + d + " && openssl x509 -req -in other.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out other.crt -days 2 -extfile other.ext 2>/dev/null");
    if (!ok) ADD_FAILURE() << "openssl could not make the test certificates";
    return c;
  }();
  return certs;
}

}  // namespace testkit
