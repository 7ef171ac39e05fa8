// Any command line, and any user.js behind a Firefox profile, through the translation.
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "browser_args.h"

namespace {
const std::string& ProfileDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/browser-args-fuzz.XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // The first line is the command line, the rest the profile's user.js.
  size_t split = input.find('\n');
  std::string args = input.substr(0, split);
  std::string userJs = split == std::string::npos ? "" : input.substr(split + 1);
  std::ofstream(ProfileDir() + "/user.js", std::ios::trunc) << userJs;

  const auto v13 = bridge::ParseCypressVersion("v13").value();
  for (const char* type : {"CHROME", "FIREFOX"}) {
    shared::BrowserCapabilities browser{type, args.substr(0, 8), "W"};
    (void)bridge::processBrowserArgsForBrowser(args, 43210, browser, v13);
  }
  (void)bridge::processFirefoxBrowserArgs(args + " -profile " + ProfileDir(), 43210, v13);
  return 0;
}
