// A temporary Firefox profile directory holding a user.js.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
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
  // In the system's temporary directory: on Windows a path with a drive letter and
  // backslashes, as Cypress gives it there. name is UTF-8.
  explicit ProfileDir(const std::string& userJs, const std::string& name = "ff-profile") {
    const std::string leaf = name + "." + std::to_string(std::random_device{}());
    const auto dir = std::filesystem::temp_directory_path() / std::u8string(leaf.begin(), leaf.end());
    std::filesystem::create_directory(dir);
    const std::u8string utf8 = dir.u8string();
    path_.assign(utf8.begin(), utf8.end());
    // Binary: the bytes as given, without Windows line ends.
    std::ofstream(dir / "user.js", std::ios::binary) << userJs;
  }
  ~ProfileDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace bridge
