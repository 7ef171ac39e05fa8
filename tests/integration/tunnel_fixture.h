// What the end-to-end tunnel tests share: the bridge's home, configuration and log.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "net_helpers.h"
#include "run_bridge.h"
#include "service.h"

namespace bridge_test {

inline const std::string kProject = "0f8fad5b-d9cb-469f-a165-70867728950e";

inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The real bridge against the double, Cypress played by the test: a home with the bridge's
// configuration, its environment and its log.
class TunnelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bridge-tunnels.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    cdpPort_ = FreePort();
  }
  void TearDown() override { std::system(("rm -rf " + home_).c_str()); }

  std::map<std::string, std::string> Env() const { return {{"HOME", home_}, {"PATH", "/usr/bin:/bin"}}; }
  void WriteConfig(const Service& service, const std::string& extra = "") const {
    std::ofstream(home_ + "/corvane-cypressbridge.conf")
        << "corvane-apikey: secret-key-123\ncorvane-project: " << kProject << "\ncorvane-baseuri: " << service.Base()
        << "\nverbose: true\n"
        << extra;
  }
  std::vector<std::string> ChromeLaunch(int cypressProxyPort) const {
    return {"--proxy-server=http://localhost:" + std::to_string(cypressProxyPort),
            "--remote-debugging-port=" + std::to_string(cdpPort_), "--headless=new"};
  }
  std::string Log() const { return ReadAll(home_ + "/corvane_cypressbridge.log"); }
  // How often text appears in the log.
  size_t LogCount(const std::string& text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  bool LogHas(const std::string& text, int seconds = 30) const {
    for (int i = 0; i < seconds * 20; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The port at which the double plays the remote browser's proxy: the bridge's choice, unless
  // that port was taken on this machine.
  static int SatellitePort(const Service& service) {
    auto listening = service.Notes("proxy-listening");
    if (listening.empty()) return -1;
    return listening[0]["port"];
  }

  std::string home_;
  int cdpPort_ = 0;
};

}  // namespace bridge_test
