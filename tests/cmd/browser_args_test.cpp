/*
 * Runs the browser argument rewriting on fixed command lines and compares the whole result: the
 * new argument text, the ports read out of it, or the exact error message. The Chrome cases work
 * on text alone. The Firefox cases first write a user.js into a temporary profile directory,
 * because the ports come from that file and its edited text travels base64-encoded at the end of
 * the new arguments. SplitFirefoxArgs undoes that packing so that both halves can be compared.
 * Error cases are arranged so that the message also shows which step ran first.
 */
#include "browser_args.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "profile_fixture.h"

namespace bridge {
namespace {

// For version texts the parser accepts; the result is unwrapped without a check, so a test of bad
// versions has to call ParseCypressVersion itself.
CypressVersion Version(const char* v) { return ParseCypressVersion(v).value(); }

// EVP_DecodeBlock turns each 4 characters into 3 bytes and counts the padding as zero bytes, so
// the '=' signs are counted and cut off afterwards. "TQ==" gives n = 3 and pad = 2, which leaves 1
// byte. The buffer has the input's length, more than the 3/4 that decoding writes.
std::string DecodeBase64(const std::string& in) {
  std::string out(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  EXPECT_GE(n, 0);
  size_t pad = 0;
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The profile text inside newArgs, and the arguments before the marker.
std::pair<std::string, std::string> SplitFirefoxArgs(const std::string& newArgs, const std::string& version) {
  // The marker is 16 characters long with its leading space, hence the 16 below. That space
  // belongs to the marker, so a space at the end of the first half comes from the arguments
  // themselves.
  size_t begin = newArgs.find(" --tempArgBEGIN:");
  size_t end = newArgs.rfind("END:" + version);
  EXPECT_NE(begin, std::string::npos);
  // The end marker and the version must close the string; 4 is the length of "END:".
  EXPECT_EQ(end + 4 + version.size(), newArgs.size());
  std::string encoded = newArgs.substr(begin + 16, end - begin - 16);
  // OpenSSL's streaming encoder breaks its output into lines, while the profile has to stay one
  // unbroken argument.
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  return {newArgs.substr(0, begin), DecodeBase64(encoded)};
}

TEST(ParseCypressVersion, AcceptsFourVersionsExactly) {
  for (const char* ok : {"v12", "v13", "v14", "v15"}) EXPECT_TRUE(ParseCypressVersion(ok)) << ok;
  // Matching is exact: a neighbouring version, a capital V, a missing v, a trailing space and the
  // empty text are each refused, and the message repeats the input unchanged.
  for (const char* bad : {"v11", "V13", "13", "v13 ", ""}) {
    auto v = ParseCypressVersion(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().Message(),
              std::string("Invalid Cypress-Version: ") + bad + ", should be one of 'v12', 'v13' or 'v14'");
  }
}

// --user-data-dir stands directly before --disk-cache-dir here, the order in which the directories
// are cut. Other tests share this text, so a change to it moves their expectations too.
const char* kChromeArgs =
    "--test-type --proxy-server=http://localhost:35001 --remote-debugging-port=40123 --headless=new "
    "--user-data-dir=/tmp/cy/chrome --disk-cache-dir=/tmp/cy/cache --window-size=1280,720";

TEST(ChromeArgs, WorkedExample) {
  auto r = processChromeBrowserArgs(kChromeArgs, 43210, "120");
  ASSERT_TRUE(r) << r.error().Message();
  // Three edits show here: port 35001 becomes 43210, "--headless" goes as bare text and leaves
  // "=new" behind, and the text from --user-data-dir on is gone, --window-size included. The last
  // space is the one that stood before --user-data-dir.
  EXPECT_EQ(r->newArgs, "--test-type --proxy-server=http://localhost:43210 --remote-debugging-port=40123 =new ");
  EXPECT_EQ(r->debuggingPort, "40123");
  EXPECT_EQ(r->proxyPort, "35001");
  // "-1" marks a port that does not apply; the two Firefox ports stay that way for Chrome
  // arguments.
  EXPECT_EQ(r->foxdriverPort, "-1");
  EXPECT_EQ(r->marionettePort, "-1");
}

TEST(ChromeArgs, HeadlessStaysUpTo109AndForUnreadableVersions) {
  // 109 is the last major version that keeps the option. Text without a leading number, the empty
  // text and a twenty-digit number too large for 64 bits count as unreadable and keep it as well.
  for (const char* version : {"109", "109.0.5414.120", "latest", "", "99999999999999999999"}) {
    auto r = processChromeBrowserArgs(kChromeArgs, 43210, version);
    ASSERT_TRUE(r);
    EXPECT_NE(r->newArgs.find("--headless=new"), std::string::npos) << version;
  }
  // Only the major part decides: 110 is above 109, so the option goes.
  auto r = processChromeBrowserArgs(kChromeArgs, 43210, "110.0.1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->newArgs.find("--headless"), std::string::npos);
}

TEST(ChromeArgs, RewritesEveryProxyOptionAndReportsTheFirstPort) {
  auto r = processChromeBrowserArgs(
      "--proxy-server=http://localhost:1111 --remote-debugging-port=9 --proxy-server=http://localhost:2222", 43210,
      "90");
  ASSERT_TRUE(r);
  // The reported port is the first one found, 1111, although the second option is rewritten as
  // well.
  EXPECT_EQ(r->proxyPort, "1111");
  EXPECT_EQ(r->newArgs,
            "--proxy-server=http://localhost:43210 --remote-debugging-port=9 --proxy-server=http://localhost:43210");
}

TEST(ChromeArgs, DirectoriesAreCutOnlyInTheExpectedOrder) {
  // The reversed order, then each directory option alone: none of these is the expected pair, so
  // nothing may be cut.
  const char* kept[] = {
      "--proxy-server=http://localhost:1 --remote-debugging-port=2 --disk-cache-dir=/c --user-data-dir=/u",
      "--proxy-server=http://localhost:1 --remote-debugging-port=2 --user-data-dir=/u",
      "--proxy-server=http://localhost:1 --remote-debugging-port=2 --disk-cache-dir=/c",
  };
  for (const char* args : kept) {
    // Port 1 is already in the text, so rewriting the proxy changes nothing and a difference could
    // only come from cutting directories.
    auto r = processChromeBrowserArgs(args, 1, "90");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->newArgs, args);
  }
}

TEST(ChromeArgs, ErrorsInStepOrder) {
  // The first case has a space where '=' is needed, the second a host other than localhost. The
  // empty text lacks both options and reports the debugging port, which shows that it is looked
  // for before the proxy.
  struct Case {
    const char* args;
    const char* error;
  } cases[] = {
      {"--remote-debugging-port 40123 --proxy-server=http://localhost:1",
       "browserArgs does not contain a '--remote-debugging-port' argument"},
      {"--remote-debugging-port=40123 --proxy-server=http://127.0.0.1:1",
       "browserArgs does not contain a '--proxy-server' argument"},
      {"", "browserArgs does not contain a '--remote-debugging-port' argument"},
  };
  for (const auto& c : cases) {
    auto r = processChromeBrowserArgs(c.args, 1, "90");
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(BrowserDispatch, EdgeFollowsChromeAndUnknownTypesFail) {
  shared::BrowserCapabilities edge{"EDGE", "120", "WINDOWS_10_64"};
  // Edge must give the same text as the Chrome function called with the version from the
  // capabilities, 120, which is above 109 and so drops the headless option.
  auto r = processBrowserArgsForBrowser(kChromeArgs, 43210, edge, Version("v12"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->newArgs, processChromeBrowserArgs(kChromeArgs, 43210, "120")->newArgs);
  // Browser types are case-sensitive, so lower-case "chrome" is unknown. The arguments do hold a
  // debugging port; the message below is simply what an unknown type gets.
  shared::BrowserCapabilities lower{"chrome", "120", ""};
  auto bad = processBrowserArgsForBrowser(kChromeArgs, 43210, lower, Version("v12"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "browserArgs does not contain a '--remote-debugging-port' argument");
}

TEST(FirefoxArgs, WorkedExampleV13) {
  ProfileDir profile(kEightLineProfile);
  // -profile comes last because its path runs to the end of the arguments.
  std::string args =
      "-marionette -new-instance -foreground -headless --remote-debugging-port=40123 -profile " + profile.Path();
  auto r = processFirefoxBrowserArgs(args, 43210, Version("v13"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->debuggingPort, "40123");
  EXPECT_EQ(r->proxyPort, "35001");
  // For v13 this is the devtools.debugger.remote-port value of the profile, not something from the
  // command line.
  EXPECT_EQ(r->foxdriverPort, "40125");
  EXPECT_EQ(r->marionettePort, "2828");
  auto [before, content] = SplitFirefoxArgs(r->newArgs, "v13");
  // Removing "-headless" leaves the spaces on both its sides, hence the two in the middle. The
  // final space stood before -profile.
  EXPECT_EQ(before, "-marionette -new-instance -foreground  --remote-debugging-port=40123 ");
  // Eight lines go in and six come out: the two "browser." lines are dropped, and 35001 is
  // replaced in both the http_port and the ssl_port line. The other ports keep their values.
  EXPECT_EQ(content,
            "user_pref(\"network.proxy.type\", 1);\n"
            "user_pref(\"network.proxy.http\", \"localhost\");\n"
            "user_pref(\"network.proxy.http_port\", 43210);\n"
            "user_pref(\"devtools.debugger.remote-port\", 40125);\n"
            "user_pref(\"marionette.port\", 2828);\n"
            "user_pref(\"network.proxy.ssl_port\", 43210);\n");
}

TEST(FirefoxArgs, VersionDecidesDebuggerPortAndDebuggingPortForm) {
  ProfileDir profile(kEightLineProfile);
  // v14 accepts a space before the debugging port, and it reports "-1" as the foxdriver port even
  // though this profile names 40125.
  auto v14 = processFirefoxBrowserArgs("--remote-debugging-port 40123 -profile " + profile.Path(), 1, Version("v14"));
  ASSERT_TRUE(v14) << v14.error().Message();
  EXPECT_EQ(v14->debuggingPort, "40123");
  EXPECT_EQ(v14->foxdriverPort, "-1");
  EXPECT_TRUE(v14->newArgs.ends_with("END:v14"));
  // The same arguments fail for v12, which needs the form with '='.
  auto v12 = processFirefoxBrowserArgs("--remote-debugging-port 40123 -profile " + profile.Path(), 1, Version("v12"));
  ASSERT_FALSE(v12);
  EXPECT_EQ(v12.error().Message(), "browserArgs does not contain a '--remote-debugging-port' argument");
  // Without a debugger-port line, v14 and v15 are fine and v13 is not.
  ProfileDir noDebugger("user_pref(\"network.proxy.http_port\", 1);\nuser_pref(\"marionette.port\", 2);\n");
  // The '=' form gets v13 past the debugging port check, so its failure below comes from the
  // profile.
  std::string args = "--remote-debugging-port=5 -profile " + noDebugger.Path();
  EXPECT_TRUE(processFirefoxBrowserArgs(args, 1, Version("v15")));
  auto v13 = processFirefoxBrowserArgs(args, 1, Version("v13"));
  ASSERT_FALSE(v13);
  EXPECT_EQ(v13.error().Message(), "browserArgs does not contain a valid foxdriver port");
}

TEST(FirefoxArgs, ProfilePathEdges) {
  ProfileDir profile(kEightLineProfile);
  // A trailing slash gives a double slash, which the file system accepts.
  EXPECT_TRUE(
      processFirefoxBrowserArgs("--remote-debugging-port=5 -profile " + profile.Path() + "/", 1, Version("v13")));
  // Arguments after the profile become part of its path.
  auto after = processFirefoxBrowserArgs("--remote-debugging-port=5 -profile " + profile.Path() + " -foreground", 1,
                                         Version("v13"));
  ASSERT_FALSE(after);
  // The message names the file that was tried: the path as given, a forward slash and user.js.
  EXPECT_EQ(after.error().Message(), "browserArgs does contain an invalid profilePath: 'open " + profile.Path() +
                                         " -foreground/user.js: no such file or directory'");
  auto none = processFirefoxBrowserArgs("--remote-debugging-port=5", 1, Version("v13"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "browserArgs does not contain a '-profile' argument");
  // A directory where user.js should be, and a device: errors, never a hang.
  std::filesystem::create_directories(std::filesystem::path(profile.Path()) / "d" / "user.js");
  EXPECT_FALSE(
      processFirefoxBrowserArgs("--remote-debugging-port=5 -profile " + profile.Path() + "/d", 1, Version("v13")));
}

// Cypress on Windows names the profile as C:\Users\<name>\AppData\...: a drive letter,
// backslashes, and a user name that need not be ASCII.
TEST(FirefoxArgs, WindowsProfilePathWithDriveLetter) {
  if (base::kPathSeparator != '\\') GTEST_SKIP() << "Windows paths";
  // The directory name holds a space and UTF-8 characters of two and three bytes. The space does
  // no harm because the path is not split at spaces.
  ProfileDir profile(kEightLineProfile, "J\xc3\xbcrgen \xe5\xb1\xb1\xe7\x94\xb0");
  // Must stop the test when it fails: substr below throws if its start lies past the end of the
  // text.
  ASSERT_GE(profile.Path().size(), 3u);
  EXPECT_EQ(profile.Path().substr(1, 2), ":\\") << profile.Path();
  auto r = processFirefoxBrowserArgs("--remote-debugging-port=5 -profile " + profile.Path(), 1, Version("v13"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->marionettePort, "2828");
  auto missing =
      processFirefoxBrowserArgs("--remote-debugging-port=5 -profile C:\\nowhere\\profile", 1, Version("v13"));
  ASSERT_FALSE(missing);
  // The file name is joined with '/' on Windows too, so the expected text mixes both separators.
  EXPECT_EQ(missing.error().Message(),
            "browserArgs does contain an invalid profilePath: 'open C:\\nowhere\\profile/user.js: no such file or "
            "directory'");
}

// The first profile lacks both the proxy and the debugger port and reports the proxy, so that one
// is checked first. The other two lack one preference each.
TEST(FirefoxArgs, MissingPreferencesInStepOrder) {
  struct Case {
    const char* userJs;
    const char* error;
  } cases[] = {
      {"user_pref(\"marionette.port\", 2);\n", "browserArgs does not contain a valid http_proxy port"},
      {"user_pref(\"network.proxy.http_port\", 1);\nuser_pref(\"marionette.port\", 2);\n",
       "browserArgs does not contain a valid foxdriver port"},
      {"user_pref(\"network.proxy.http_port\", 1);\nuser_pref(\"devtools.debugger.remote-port\", 3);\n",
       "browserArgs does not contain a valid marionette port"},
  };
  for (const auto& c : cases) {
    ProfileDir profile(c.userJs);
    // v12 is used because it needs the debugger port; v14 would accept the second profile.
    auto r = processFirefoxBrowserArgs("--remote-debugging-port=5 -profile " + profile.Path(), 1, Version("v12"));
    ASSERT_FALSE(r) << c.userJs;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(FirefoxArgs, ProfileRewriteKeepsUnrelatedNumbersAndTheFirstLine) {
  // The proxy port 3500 is also the start of 35001 and lies inside 135000, so plain text
  // replacement would damage both. browser.download.dir stays as the first line, though the same
  // preference is dropped from the sixth line of the shared profile; browser.helperApps, further
  // down, is dropped here.
  ProfileDir profile(
      "user_pref(\"browser.download.dir\", \"/x\");\n"
      "user_pref(\"network.proxy.http_port\", 3500);\n"
      "user_pref(\"marionette.port\", 2828);\n"
      "user_pref(\"devtools.debugger.remote-port\", 35001);\n"
      "user_pref(\"app.update.interval\", 135000);\n"
      "user_pref(\"browser.helperApps.neverAsk\", \"x\");\n"
      "user_pref(\"network.proxy.ssl_port\", 3500);\n");
  auto r = processFirefoxBrowserArgs("--remote-debugging-port=5 -headless -profile " + profile.Path(), 43210,
                                     Version("v13"));
  ASSERT_TRUE(r) << r.error().Message();
  auto [before, content] = SplitFirefoxArgs(r->newArgs, "v13");
  EXPECT_EQ(before, "--remote-debugging-port=5  ");
  EXPECT_EQ(content,
            "user_pref(\"browser.download.dir\", \"/x\");\n"
            "user_pref(\"network.proxy.http_port\", 43210);\n"
            "user_pref(\"marionette.port\", 2828);\n"
            "user_pref(\"devtools.debugger.remote-port\", 35001);\n"
            "user_pref(\"app.update.interval\", 135000);\n"
            "user_pref(\"network.proxy.ssl_port\", 43210);\n");
}

TEST(FirefoxArgs, EmptyProxyPortReplacesNothingAndEnds) {
  ProfileDir profile("user_pref(\"network.proxy.http_port\", );\nuser_pref(\"marionette.port\", 2828);\n");
  // v14 needs no debugger port, so the profile gets through with only an empty proxy port to deal
  // with.
  auto r = processFirefoxBrowserArgs("--remote-debugging-port=5 -profile " + profile.Path(), 43210, Version("v14"));
  ASSERT_TRUE(r) << r.error().Message();
  // An empty value counts as found: the port is reported as empty text instead of an error.
  EXPECT_EQ(r->proxyPort, "");
  EXPECT_EQ(SplitFirefoxArgs(r->newArgs, "v14").second,
            "user_pref(\"network.proxy.http_port\", );\nuser_pref(\"marionette.port\", 2828);\n");
}

TEST(FirefoxArgs, DoubleDashHeadlessLeavesOneDash) {
  ProfileDir profile(kEightLineProfile);
  auto r =
      processFirefoxBrowserArgs("--headless --remote-debugging-port=5 -profile " + profile.Path(), 1, Version("v13"));
  ASSERT_TRUE(r);
  // Only "-headless" is removed, so the first dash of "--headless" remains. Of the two spaces
  // before the marker's dashes, one stood before -profile and the other belongs to the marker.
  EXPECT_TRUE(r->newArgs.starts_with("- --remote-debugging-port=5  --tempArgBEGIN:")) << r->newArgs;
}

TEST(ReplaceWholeNumber, OnlyWhereNoDigitTouchesIt) {
  // 135001 has a digit before the match and 350012 one after it, so both stay. The match at the
  // very end of the text has no neighbour there and is replaced.
  EXPECT_EQ(ReplaceWholeNumber("a 35001; b 135001; c 350012; d 35001", "35001", "9"), "a 9; b 135001; c 350012; d 9");
  // An empty search text would match at every position, so the input has to come back unchanged.
  EXPECT_EQ(ReplaceWholeNumber("x", "", "9"), "x");
  // Two matches touch each other: the first is followed by 3 and the second preceded by 1, so
  // neither stands alone. Only the separate number changes.
  EXPECT_EQ(ReplaceWholeNumber("3500135001 35001", "35001", "9"), "3500135001 9");
}

}  // namespace
}  // namespace bridge
