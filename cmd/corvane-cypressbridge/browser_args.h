// Translation of the browser command line that Cypress launches us with into the command
// line for the remote browser, and the local ports the tunnels must serve.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shared/config.h"

namespace bridge {

// "v12", "v13", "v14" or "v15"; only ParseCypressVersion makes one.
class CypressVersion {
 public:
  const std::string& Text() const { return text_; }
  bool operator==(std::string_view other) const { return text_ == other; }

 private:
  friend base::Result<CypressVersion> ParseCypressVersion(std::string_view s);
  explicit CypressVersion(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

base::Result<CypressVersion> ParseCypressVersion(std::string_view s);

struct TranslatedArgs {
  std::string newArgs;
  std::string debuggingPort;
  std::string proxyPort;
  std::string foxdriverPort = "-1";
  std::string marionettePort = "-1";
};

base::Result<TranslatedArgs> processBrowserArgsForBrowser(std::string_view args, int64_t newProxyPort,
                                                          const shared::BrowserCapabilities& browser,
                                                          const CypressVersion& cypressVersion);
base::Result<TranslatedArgs> processChromeBrowserArgs(std::string_view args, int64_t newProxyPort,
                                                      std::string_view browserVersion);
base::Result<TranslatedArgs> processFirefoxBrowserArgs(std::string_view args, int64_t newProxyPort,
                                                       const CypressVersion& cypressVersion);

// Replaces needle where it stands as a whole number: not preceded or followed by a digit.
std::string ReplaceWholeNumber(std::string_view text, std::string_view needle, std::string_view replacement);

}  // namespace bridge
