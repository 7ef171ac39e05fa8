// Runs the real bridge binary with a chosen environment and collects what it printed.
#pragma once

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
