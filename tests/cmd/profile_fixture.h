// A temporary Firefox profile directory holding a user.js.
#pragma once

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace bridge {

inline const char* kEightLineProfile =
    "user_pref(\"network.proxy.type\", 1);\n"
    "user_pref(\"network.proxy.http\", \"localhost\");\n"
    "user_pref(\"network.proxy.http_port\", 35001);\n"
    "user_pref(\"devtools.debugger.remote-port\", 40125);\n"
    "user_pref(\"marionette.port\", 2828);\n"
    "user_pref(\"browser.download.dir\", \"/tmp/cy/downloads\");\n"
    "user_pref(\"browser.cache.disk.enable\", false);\n"
    "user_pref(\"network.proxy.ssl_port\", 35001);\n";

class ProfileDir {
 public:
  explicit ProfileDir(const std::string& userJs) {
    char tmpl[] = "/tmp/ff-profile.XXXXXX";
    path_ = ::mkdtemp(tmpl);
    std::ofstream(path_ + "/user.js") << userJs;
  }
  ~ProfileDir() { std::system(("rm -rf " + path_).c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace bridge
