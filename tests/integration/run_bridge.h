// Runs the real bridge binary with a chosen environment and collects what it printed.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace bridge_test {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

// Runs the binary with exactly env as its environment, in cwd, to its end. A run that
// outlives the generous limit is killed, so a hang fails the test instead of stalling the suite.
inline Outcome RunBridge(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         const std::string& cwd = "", int limitSeconds = 30) {
  Process p(BRIDGE_BINARY, args, env, cwd);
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
