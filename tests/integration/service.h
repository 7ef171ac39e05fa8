// The service double as a child process: its HTTP API and tunnel endpoints on one port, and
// the log of what it saw.
#pragma once

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_bridge.h"

namespace bridge_test {

struct Event {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  int Count(const std::string& name) const {
    return static_cast<int>(std::count_if(headers.begin(), headers.end(), [&](auto& h) { return h.first == name; }));
  }
  std::string Header(const std::string& name) const {
    for (auto& h : headers) {
      if (h.first == name) return h.second;
    }
    return "";
  }
};

// The service double with its HTTP API on a port of its own.
class Service {
 public:
  explicit Service(const std::string& dir, std::vector<std::string> flags = {}) : events_(dir + "/events.jsonl") {
    flags.insert(flags.begin(), {"-api", "-events", events_});
    proc_ = std::make_unique<Process>(SERVICE_BINARY, flags, std::map<std::string, std::string>{});
    EXPECT_TRUE(proc_->WaitForOutput("\n", 20)) << proc_->Err();
    port_ = proc_->Out().substr(0, proc_->Out().find('\n'));
  }
  std::string Base() const { return "http://127.0.0.1:" + port_ + "/api/v1"; }

  // Everything the double noted, HTTP requests and tunnel events alike.
  std::vector<nlohmann::json> Notes(const std::string& kind = "") const {
    std::vector<nlohmann::json> out;
    std::istringstream in(ReadAll(events_));
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && (kind.empty() || j.value("kind", "") == kind)) out.push_back(j);
    }
    return out;
  }

  // Waits until the double has noted count things of this kind.
  bool WaitForNotes(const std::string& kind, size_t count = 1, int seconds = 30) const {
    for (int i = 0; i < seconds * 20; ++i) {
      if (Notes(kind).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::vector<Event> Events(const std::string& method = "") const {
    std::vector<Event> out;
    std::istringstream in(ReadAll(events_));
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line);
      if (j.value("kind", "") != "http") continue;
      Event e{j["method"], j["path"], {}, j["body"]};
      for (auto& h : j["headers"]) e.headers.emplace_back(h[0], h[1]);
      if (method.empty() || e.method == method) out.push_back(e);
    }
    return out;
  }

 private:
  std::string events_;
  std::unique_ptr<Process> proc_;
  std::string port_;
};

}  // namespace bridge_test
