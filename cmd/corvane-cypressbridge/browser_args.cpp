/*
 * Reads local ports out of a browser launch with regular expressions, then edits a copy of the
 * same text so that its proxy port becomes newProxyPort and settings tied to this machine drop
 * out. processBrowserArgsForBrowser picks the Chrome or the Firefox path from the browser type.
 * Chrome carries what is needed in its arguments; Firefox also needs user.js from the profile
 * directory, and the edited profile travels inside the new arguments as Base64. Ports are captured
 * before the text that holds them is rewritten, and a required one that is missing ends the
 * translation with an error.
 */
#include "browser_args.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include "base/format.h"
#include "base/fs.h"
#include "base/gotext.h"
#include "base/text.h"

namespace bridge {
namespace {

constexpr const char* kNoDebuggingPort = "browserArgs does not contain a '--remote-debugging-port' argument";
// user.js of a Cypress profile is a few kilobytes; this only keeps a wrong path from eating memory.
constexpr size_t kMaxProfileBytes = 16 << 20;

// Latin-1, so that "." steps over any byte but a line feed, as it steps over any character
// in text that is not valid UTF-8; leftmost-first like every RE2 default.
RE2::Options PatternOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  // With logging off, a malformed pattern goes unreported: it simply matches nothing.
  o.set_log_errors(false);
  return o;
}

// Finds the pattern anywhere in the text and hands back its first group. The pattern must have a
// group, since RE2 refuses a match with more outputs than groups.
bool Search(std::string_view text, const char* pattern, std::string* capture) {
  RE2 re(pattern, PatternOptions());
  return RE2::PartialMatch(text, re, capture);
}

void ReplaceAll(std::string& text, const char* pattern, std::string_view replacement) {
  RE2 re(pattern, PatternOptions());
  // The replacement is literal; RE2 would read backslashes in it as group references.
  std::string escaped;
  for (char c : replacement) {
    if (c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  RE2::GlobalReplace(&text, re, escaped);
}

std::string TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The first dotted part of a version as a number; anything unreadable counts as 0.
int64_t MajorVersion(std::string_view version) {
  // "109.0.5414" gives 109. Without a dot, find returns npos and substr takes the whole text. A
  // word such as "latest" gives 0, so Chrome keeps its --headless flag.
  auto major = base::ParseInt(version.substr(0, version.find('.')));
  return major ? *major : 0;
}

}  // namespace

base::Result<CypressVersion> ParseCypressVersion(std::string_view s) {
  if (s == "v12" || s == "v13" || s == "v14" || s == "v15") return CypressVersion(std::string(s));
  return base::Fail(base::Sprintf("Invalid Cypress-Version: %s, should be one of 'v12', 'v13' or 'v14'", s));
}

base::Result<TranslatedArgs> processBrowserArgsForBrowser(std::string_view args, int64_t newProxyPort,
                                                          const shared::BrowserCapabilities& browser,
                                                          const CypressVersion& cypressVersion) {
  if (browser.BrowserType == "CHROME" || browser.BrowserType == "EDGE") {
    return processChromeBrowserArgs(args, newProxyPort, browser.BrowserVersion);
  }
  if (browser.BrowserType == "FIREFOX") return processFirefoxBrowserArgs(args, newProxyPort, cypressVersion);
  return base::Fail(kNoDebuggingPort);
}

base::Result<TranslatedArgs> processChromeBrowserArgs(std::string_view args, int64_t newProxyPort,
                                                      std::string_view browserVersion) {
  TranslatedArgs out;
  if (!Search(args, R"(--remote-debugging-port=(\d+))", &out.debuggingPort)) return base::Fail(kNoDebuggingPort);
  // One pattern serves both the capture and the replacement. With newProxyPort 23456,
  // localhost:51234 is reported as "51234" and rewritten to localhost:23456.
  constexpr const char* kProxy = R"(--proxy-server=http://localhost:(\d+))";
  if (!Search(args, kProxy, &out.proxyPort)) {
    return base::Fail("browserArgs does not contain a '--proxy-server' argument");
  }
  std::string rewritten(args);
  ReplaceAll(rewritten, kProxy, base::Sprintf("--proxy-server=http://localhost:%d", newProxyPort));
  // Both directories are local to this machine; the remote browser makes its own.
  ReplaceAll(rewritten, R"(--user-data-dir=(.+)\s--disk-cache-dir=(.+))", "");
  // From 110 on, the remote side decides how the browser runs headless.
  if (MajorVersion(browserVersion) > 109) ReplaceAll(rewritten, "--headless", "");
  out.newArgs = std::move(rewritten);
  return out;
}

base::Result<TranslatedArgs> processFirefoxBrowserArgs(std::string_view args, int64_t newProxyPort,
                                                       const CypressVersion& cypressVersion) {
  TranslatedArgs out;
  // v12 requires "=" before the number; the other versions take any single byte there, so both
  // "port=9222" and "port 9222" give "9222".
  const char* debugging =
      cypressVersion == "v12" ? R"(--remote-debugging-port=(\d+))" : R"(--remote-debugging-port.(\d+))";
  if (!Search(args, debugging, &out.debuggingPort)) return base::Fail(kNoDebuggingPort);

  std::string profileCapture;
  // The capture runs to the end of the line, so whatever follows the flag counts as part of the
  // path.
  if (!Search(args, "-profile(.*)", &profileCapture)) {
    return base::Fail("browserArgs does not contain a '-profile' argument");
  }
  std::string rewritten(args);
  ReplaceAll(rewritten, "-profile(.*)", "");
  const std::string profilePath = TrimSpace(profileCapture);

  auto profile = base::ReadFile(profilePath + "/user.js", kMaxProfileBytes);
  if (!profile) {
    return base::Fail(base::Sprintf("browserArgs does contain an invalid profilePath: '%s'", profile.error()));
  }
  const std::string& content = *profile;

  // A line ending in http_port", 51234); gives "51234". The group accepts any text, even none;
  // PrepareRun later checks that it is a number.
  if (!Search(content, R"(http_port\"\,\s(.*)\);)", &out.proxyPort)) {
    return base::Fail("browserArgs does not contain a valid http_proxy port");
  }
  // v14 and v15 keep the default "-1", from which PrepareRun derives the port: Marionette on 2828
  // gives 2827.
  if (cypressVersion == "v12" || cypressVersion == "v13") {
    if (!Search(content, R"(devtools.debugger.remote-port\"\,\s(.*)\);)", &out.foxdriverPort)) {
      return base::Fail("browserArgs does not contain a valid foxdriver port");
    }
  }
  if (!Search(content, R"(marionette.port\"\,\s(.*)\);)", &out.marionettePort)) {
    return base::Fail("browserArgs does not contain a valid marionette port");
  }

  ReplaceAll(rewritten, "-headless", "");

  // Each removal pattern starts with the line feed before the preference, so no blank line stays
  // behind, and a preference on the very first line is not matched.
  std::string profileContent = content;
  // Downloads and the disk cache point at this machine's directories.
  ReplaceAll(profileContent,
             "\nuser_pref\\(\"browser.helperApps.*\\);|\nuser_pref\\(\"browser.download.*\\);|"
             "\nuser_pref\\(\"browser.cache.disk.*\\);",
             "");
  // Covers the whole profile, not just http_port, so other preferences that name the same local
  // port change with it.
  profileContent = ReplaceWholeNumber(profileContent, out.proxyPort, std::to_string(newProxyPort));

  // A colon is not in the Base64 alphabet, so "END:" cannot occur inside the encoded profile.
  out.newArgs = rewritten + " --tempArgBEGIN:" + base::Base64(profileContent) + "END:" + cypressVersion.Text();
  return out;
}

std::string ReplaceWholeNumber(std::string_view text, std::string_view needle, std::string_view replacement) {
  // An empty needle matches with length zero, so pos could stop advancing and the loop would not
  // end.
  if (needle.empty()) return std::string(text);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t hit = text.find(needle, pos);
    while (hit != std::string_view::npos) {
      // With needle "8080" and replacement "23456", "18080 8080" becomes "18080 23456": the hit at
      // index 1 follows a digit and is passed over, the one at index 6 stands alone.
      bool before = hit > 0 && digit(text[hit - 1]);
      bool after = hit + needle.size() < text.size() && digit(text[hit + needle.size()]);
      if (!before && !after) break;
      hit = text.find(needle, hit + 1);
    }
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos)).append(replacement);
    pos = hit + needle.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace bridge
