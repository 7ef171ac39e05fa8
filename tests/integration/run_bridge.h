// Runs the real bridge binary with a chosen environment and collects what it printed.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace bridge_test {

// The command line that starts the bridge with args. CORVANE_TEST_BRIDGE names another binary
// than the one this test was built with; CORVANE_TEST_LAUNCHER, words separated by blanks, goes
// before it, so that a bridge built for another machine runs under its emulator ("qemu-aarch64 -L
// /", "wine"). With qemu-user the emulator is the bridge's own process, so signals sent to it
// reach the bridge.
inline std::vector<std::string> BridgeCommand(const std::vector<std::string>& args) {
  std::vector<std::string> command;
  std::istringstream launcher(std::getenv("CORVANE_TEST_LAUNCHER") ? std::getenv("CORVANE_TEST_LAUNCHER") : "");
  for (std::string word; launcher >> word;) command.push_back(word);
  const char* bridge = std::getenv("CORVANE_TEST_BRIDGE");
  command.push_back(bridge && *bridge ? bridge : BRIDGE_BINARY);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// True in the Windows run, where the bridge is a Windows program under wine.
inline bool UnderWine() {
  const char* launcher = std::getenv("CORVANE_TEST_LAUNCHER");
  return launcher != nullptr && std::string(launcher).find("wine") != std::string::npos;
}

// The signal that ends a run. Under wine SIGINT, which wine delivers to a Windows program as
// CTRL_C_EVENT, the console event the bridge ends on there; SIGTERM would end the wine
// process at once (Windows has no such signal).
inline int EndSignal() {
  if (!UnderWine()) return SIGTERM;
  static bool told = false;
  if (!told) std::fprintf(stderr, "under wine the run is ended by SIGINT (CTRL_C_EVENT) instead of SIGTERM\n");
  told = true;
  return SIGINT;
}

// A path under home as the bridge writes it in its texts. Under wine the home is the Windows
// profile directory that tests/integration/wine-bridge.sh makes of it, C:\users\<user>, and
// the bridge's own path texts use backslashes.
inline std::string BridgePath(const std::string& home, const std::string& rel) {
  if (!UnderWine()) return home + rel;
  const char* user = std::getenv("USER");
  std::string out = std::string("C:\\users\\") + (user != nullptr && *user ? user : "root") + rel;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// A path the test gave the bridge as it comes back in a message about a directory: cleaned, so
// with backslashes under wine.
inline std::string BridgeSpelling(std::string path) {
  if (UnderWine()) {
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
  }
  return path;
}

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

// Runs the binary with exactly env as its environment, in cwd, to its end. A run that
// outlives the generous limit is killed, so a hang fails the test instead of stalling the suite.
inline Outcome RunBridge(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         const std::string& cwd = "", int limitSeconds = 30) {
  Process p(BridgeCommand(args), env, cwd);
  Outcome o;
  o.status = p.Wait(limitSeconds);
  o.out = p.Out();
  o.err = p.Err();
  return o;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines of a log without their stamps ("2026/03/04 08:36:11 ").
inline std::vector<std::string> LogLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadAll(path));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line.size() >= 20 ? line.substr(20) : line);
  return lines;
}

}  // namespace bridge_test
