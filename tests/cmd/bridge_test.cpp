#include "bridge.h"

#include <gtest/gtest.h>

#include "profile_fixture.h"

namespace bridge {
namespace {

const std::string kProject = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kChromeArgs =
    "--proxy-server=http://localhost:35001 --remote-debugging-port=40123 --user-data-dir=/u --disk-cache-dir=/c";

base::Result<PreparedRun> Prepare(const std::string& projectId, const std::string& args,
                                  shared::BrowserCapabilities browser = {"CHROME", "120", "WINDOWS_10_64"},
                                  const std::string& version = "v13", const std::string& user = "") {
  return PrepareRun(
      {
          .serverBase = "https://api.example/api/v1",
          .user = user,
          .apikey = "key",
          .projectId = projectId,
          .browser = browser,
          .browserArgs = args,
          .cypressVersion = ParseCypressVersion(version).value(),
      },
      43210);
}

TEST(PrepareRun, ChromeRecordsAndHeaders) {
  auto run = Prepare(kProject, kChromeArgs);
  ASSERT_TRUE(run) << run.error().Message();
  const auto& cc = run->cypressConfig;
  EXPECT_EQ(cc.CDPPort, 40123);
  EXPECT_EQ(cc.LocalProxyPort, 35001);
  EXPECT_EQ(cc.MarionettePort, -1);
  EXPECT_EQ(cc.FoxdriverPort, -2);
  EXPECT_EQ(cc.SatelliteProxyPort, 43210);
  EXPECT_EQ(cc.BrowserCLIArgs, "--proxy-server=http://localhost:43210 --remote-debugging-port=40123 ");
  EXPECT_EQ(cc.ProjectId, kProject);
  EXPECT_EQ(cc.SlotId, "");
  // Without a user only the token header is sent.
  ASSERT_TRUE(run->config.Headers);
  EXPECT_EQ(*run->config.Headers, (base::HeaderList{{"Corvane.api-Token", {"key"}}}));
  EXPECT_EQ(run->config.Proxy, "");

  auto withUser = Prepare(kProject, kChromeArgs, {"CHROME", "120", "W"}, "v13", "me@example.com");
  ASSERT_TRUE(withUser);
  EXPECT_EQ(*withUser->config.Headers,
            (base::HeaderList{{"Corvane.api-Token", {"key"}}, {"Corvane.user", {"me@example.com"}}}));
}

// Every setting lands in its own field: the texts differ, so a mix-up of two shows.
TEST(PrepareRun, EverySettingReachesItsField) {
  auto run = PrepareRun(
      {
          .serverBase = "https://api.example/api/v1",
          .user = "me@example.com",
          .apikey = "key",
          .projectId = kProject,
          .browser = {"EDGE", "121", "MAC"},
          .browserArgs = kChromeArgs,
          .verbose = true,
          .upstreamproxy = "http://proxy.example:3128",
          .cypressVersion = ParseCypressVersion("v14").value(),
      },
      43210);
  ASSERT_TRUE(run) << run.error().Message();
  const auto& config = run->config;
  EXPECT_EQ(config.Server, "https://api.example/api/v1");
  EXPECT_EQ(config.CorvaneUser, "me@example.com");
  EXPECT_EQ(config.CorvaneApikey, "key");
  EXPECT_TRUE(config.Verbose);
  EXPECT_EQ(config.Proxy, "http://proxy.example:3128");
  EXPECT_EQ(config.Fingerprint, "");
  EXPECT_EQ(config.Auth, "");
  const auto& browser = run->cypressConfig.Browser;
  EXPECT_EQ(browser.BrowserType, "EDGE");
  EXPECT_EQ(browser.BrowserVersion, "121");
  EXPECT_EQ(browser.Platform, "MAC");
  EXPECT_EQ(run->cypressConfig.ProjectId, kProject);
}

TEST(PrepareRun, ProjectIdFormsAreKeptAsConfigured) {
  for (std::string id : {std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"), "{" + kProject + "}",
                         "urn:uuid:" + kProject, std::string("0f8fad5bd9cb469fa16570867728950e")}) {
    auto run = Prepare(id, kChromeArgs);
    ASSERT_TRUE(run) << id;
    EXPECT_EQ(run->cypressConfig.ProjectId, id);
  }
  for (std::string id :
       {std::string("0f8fad5b_d9cb-469f-a165-70867728950e"), std::string("project"), std::string("")}) {
    auto run = Prepare(id, kChromeArgs);
    ASSERT_FALSE(run) << id;
    EXPECT_EQ(run.error().Message(), "You must specify a proper corvane project id");
  }
}

TEST(PrepareRun, LaunchErrors) {
  auto empty = Prepare(kProject, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(),
            "You must specify the cypress browser arguments. Note: cypress bridge is not a stand-alone tool but must "
            "be set as a browser in cypress (with --browser)");
  auto bad = Prepare(kProject, "--remote-debugging-port=1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "Unable to parse browser args: 'browserArgs does not contain a '--proxy-server' argument'. Note: cypress "
            "bridge is not a stand-alone tool but must be set as a browser in cypress (with --browser)");
  ASSERT_NE(bad.error().Cause(), nullptr);
  EXPECT_EQ(bad.error().Cause()->Message(), "browserArgs does not contain a '--proxy-server' argument");
}

TEST(PrepareRun, FirefoxPorts) {
  struct Case {
    const char* version;
    const char* userJs;
    int64_t marionette;
    int64_t foxdriver;
    int64_t localProxy;
  } cases[] = {
      {"v14", kEightLineProfile, 2828, 2827, 35001},
      {"v13", kEightLineProfile, 2828, 40125, 35001},
      {"v13",
       "user_pref(\"network.proxy.http_port\", 1);\nuser_pref(\"devtools.debugger.remote-port\", 0);\n"
       "user_pref(\"marionette.port\", 2828);\n",
       2828, 2828, 1},
      // A Marionette value that is no number counts as 0, without an error.
      {"v14", "user_pref(\"network.proxy.http_port\", 1);\nuser_pref(\"marionette.port\", \"x\");\n", 0, -1, 1},
      {"v14", "user_pref(\"network.proxy.http_port\", );\nuser_pref(\"marionette.port\", 7);\n", 7, 6, 0},
      // Far out of range: the neighbour wraps round, as in Go, instead of overflowing.
      {"v13",
       "user_pref(\"network.proxy.http_port\", 1);\nuser_pref(\"devtools.debugger.remote-port\", "
       "-9223372036854775808);\nuser_pref(\"marionette.port\", -5);\n",
       -5, INT64_MAX - 4, 1},
  };
  for (const auto& c : cases) {
    ProfileDir profile(c.userJs);
    auto run = Prepare(kProject, "--remote-debugging-port=40123 -profile " + profile.Path(), {"FIREFOX", "120", "W"},
                       c.version);
    ASSERT_TRUE(run) << c.userJs << run.error().Message();
    EXPECT_EQ(run->cypressConfig.CDPPort, 40123);
    EXPECT_EQ(run->cypressConfig.MarionettePort, c.marionette) << c.userJs;
    EXPECT_EQ(run->cypressConfig.FoxdriverPort, c.foxdriver) << c.userJs;
    EXPECT_EQ(run->cypressConfig.LocalProxyPort, c.localProxy) << c.userJs;
  }
}

TEST(PrepareRun, PortTextsThatAreNoNumbers) {
  struct Case {
    const char* userJs;
    const char* error;
  } cases[] = {
      {"user_pref(\"network.proxy.http_port\", 35001 );\nuser_pref(\"devtools.debugger.remote-port\", 2);\n"
       "user_pref(\"marionette.port\", 1);\n",
       "Not a valid port number '35001 '"},
      {"user_pref(\"network.proxy.http_port\", 1);\nuser_pref(\"devtools.debugger.remote-port\", x);\n"
       "user_pref(\"marionette.port\", 1);\n",
       "Not a valid port number 'x'"},
  };
  for (const auto& c : cases) {
    ProfileDir profile(c.userJs);
    auto run = Prepare(kProject, "--remote-debugging-port=1 -profile " + profile.Path(), {"FIREFOX", "1", "W"}, "v13");
    ASSERT_FALSE(run) << c.userJs;
    EXPECT_EQ(run.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace bridge
