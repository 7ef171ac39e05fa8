// A throwaway OpenSSH sshd on loopback for benchmarks, and `ssh -L` through it: the baseline
// the bridge's own client and tunnels are measured against. Needs root (sshd's privilege
// separation, and a local account that logs in with a password).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/child.h"
#include "tests/support/ports.h"

namespace benchsshd {

inline const char* kUser = "corvane-bench";
inline const char* kPassword = "corvane-bench-password";

using testports::Listening;

inline bool WaitListening(int port, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (Listening(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A loopback port nobody listens on right now.
inline int UnusedPort() { return testports::FreePort(); }

// In a forked child: becomes argv, or ends with 127.
[[noreturn]] inline void Exec(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& errFile = "/dev/null") {
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // A benchmark that dies leaves no sshd or ssh behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) ::dup2(fd, 2);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    Exec(argv);
  }
  return pid;
}

// Ends a child (killed if it does not end on SIGTERM) and returns its CPU seconds (user +
// system), or -1.
inline double Reap(pid_t pid) { return benchchild::EndChild(pid).cpu; }

class Sshd {
 public:
  // Why it could not start, empty when it runs.
  std::string problem;
  int port = 0;

  Sshd() {
    if (::geteuid() != 0) {
      problem = "sshd needs root";
      return;
    }
    char tmpl[] = "/tmp/corvane-bench-sshd-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      problem = "no temporary directory";
      return;
    }
    dir_ = tmpl;
    ::chmod(tmpl, 0755);         // sshd reads the authorized keys as the account
    ::mkdir("/run/sshd", 0755);  // the privilege separation directory sshd insists on
    // The account exists only for this benchmark; creating it again is harmless.
    std::string account = std::string("id -u ") + kUser + " >/dev/null 2>&1 || useradd -M -d /nonexistent -s /bin/sh " +
                          kUser + "; echo '" + kUser + ":" + kPassword + "' | chpasswd";
    std::string keys = "ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/host && ssh-keygen -q -t ed25519 -N '' -f " +
                       dir_ + "/client && cp " + dir_ + "/client.pub " + dir_ + "/authorized";
    if (std::system(account.c_str()) != 0 || std::system(keys.c_str()) != 0) {
      problem = "cannot prepare the account or the keys";
      return;
    }
    port = UnusedPort();
    pid_ = Spawn({"/usr/sbin/sshd",
                  "-D",
                  "-e",
                  "-f",
                  "/dev/null",
                  "-h",
                  dir_ + "/host",
                  "-o",
                  "ListenAddress=127.0.0.1:" + std::to_string(port),
                  "-o",
                  "PidFile=none",
                  "-o",
                  "UsePAM=no",
                  "-o",
                  "PasswordAuthentication=yes",
                  "-o",
                  "StrictModes=no",
                  "-o",
                  "AuthorizedKeysFile=" + dir_ + "/authorized",
                  "-o",
                  "AllowTcpForwarding=yes",
                  "-o",
                  "MaxStartups=1000",
                  "-o",
                  "MaxSessions=1000",
                  "-o",
                  "Ciphers=chacha20-poly1305@openssh.com,aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes128-ctr,"
                  "aes256-ctr",
                  "-o",
                  "LogLevel=ERROR"},
                 dir_ + "/sshd.log");
    if (!WaitListening(port)) problem = "sshd did not start; see " + dir_ + "/sshd.log";
  }
  ~Sshd() {
    Reap(pid_);
    if (!dir_.empty() && !getenv("KEEP")) std::system(("rm -rf " + dir_).c_str());
  }
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  // Starts `ssh -N -L localPort:127.0.0.1:target` with the given cipher; 0 when it did not come up.
  pid_t Forward(int localPort, int target, const std::string& cipher) const {
    return Ssh("-L", localPort, target, cipher);
  }
  // Starts `ssh -N -R listenPort:127.0.0.1:target`: sshd listens, the ssh client dials the target.
  pid_t Reverse(int listenPort, int target, const std::string& cipher) const {
    return Ssh("-R", listenPort, target, cipher);
  }
  // Starts the same `ssh -L` to this sshd at host (as the caller's network reaches it), without
  // waiting for the forward: for timing its start-up.
  pid_t StartForward(int localPort, int target, const std::string& cipher, const std::string& host) const {
    return Spawn(SshArgs("-L", localPort, target, cipher, host), dir_ + "/ssh-L.log");
  }

 private:
  pid_t Ssh(const char* direction, int listenPort, int target, const std::string& cipher) const {
    pid_t pid = Spawn(SshArgs(direction, listenPort, target, cipher, "127.0.0.1"), dir_ + "/ssh" + direction + ".log");
    if (!WaitListening(listenPort)) {
      Reap(pid);
      return 0;
    }
    return pid;
  }

  std::vector<std::string> SshArgs(const char* direction, int listenPort, int target, const std::string& cipher,
                                   const std::string& host) const {
    return {"ssh",
            "-N",
            "-T",
            "-q",
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "UserKnownHostsFile=/dev/null",
            "-o",
            "BatchMode=yes",
            "-o",
            "ExitOnForwardFailure=yes",
            "-i",
            dir_ + "/client",
            "-c",
            cipher,
            "-p",
            std::to_string(port),
            direction,
            std::to_string(listenPort) + ":127.0.0.1:" + std::to_string(target),
            std::string(kUser) + "@" + host};
  }

  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace benchsshd
