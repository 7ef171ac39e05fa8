// A child process for integration tests: its standard output and error are collected, it
// can be signalled, and every wait has a deadline so that a hang fails instead of stalling.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bridge_test {

class Process {
 public:
  Process(const std::string& path, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::string& cwd = "")
      : Process(Command(path, args), env, cwd) {}

  // argv[0] without a slash is looked up in PATH, as a launcher such as qemu-aarch64 or wine is.
  Process(const std::vector<std::string>& command, const std::map<std::string, std::string>& env,
          const std::string& cwd = "") {
    int outPipe[2], errPipe[2];
    EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> argStore = command;
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, argStore.at(0).c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    EXPECT_EQ(rc, 0) << argStore.at(0);
    if (rc != 0) pid_ = -1;
    fds_[0] = outPipe[0];
    fds_[1] = errPipe[0];
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      Wait(10);
    }
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Reads output until stdout holds text (true) or the deadline passes (false).
  bool WaitForOutput(const std::string& text, int seconds = 20) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (out_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !Pump(200)) {
        return out_.find(text) != std::string::npos;
      }
    }
    return true;
  }

  void Signal(int signo) { ::kill(pid_, signo); }

  // Collects output until the process ends; returns its status (128 + signal if killed).
  int Wait(int seconds = 30) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (Pump(200)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "process did not end within " << seconds << " s";
        ::kill(pid_, SIGKILL);
        break;
      }
    }
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
  }

  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }
  pid_t Pid() const { return pid_; }

 private:
  static std::vector<std::string> Command(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> command = {path};
    command.insert(command.end(), args.begin(), args.end());
    return command;
  }

  // One round of reading; false once both pipes are closed.
  bool Pump(int timeoutMs) {
    pollfd p[2];
    int n = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] >= 0) p[n++] = {fds_[i], POLLIN, 0};
    }
    if (n == 0) return false;
    if (::poll(p, n, timeoutMs) <= 0) return true;
    for (int i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      char buf[65536];
      ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      int which = p[i].fd == fds_[0] ? 0 : 1;
      if (got <= 0) {
        ::close(fds_[which]);
        fds_[which] = -1;
        continue;
      }
      (which == 0 ? out_ : err_).append(buf, static_cast<size_t>(got));
    }
    return true;
  }

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  int status_ = -1;
  std::string out_;
  std::string err_;
};

}  // namespace bridge_test
