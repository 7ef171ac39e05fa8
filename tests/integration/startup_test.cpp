// The bridge's start-up as Cypress and users meet it: the real binary, a temporary home.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include <re2/re2.h>

#include "run_bridge.h"

namespace bridge_test {
namespace {

// Runs the bridge to its end for each check, with a configuration written into a temporary home,
// and judges exit status, both output streams and the log file. Failures before the log file is
// open appear on standard error behind a 20-character stamp; later ones go to the log. Answers to
// a version probe go to standard output. The log is appended to, so it gathers the lines of all
// runs within a test: checks look at its last lines or search the whole of it.
const std::string kProject = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Two separate arguments; the bridge logs them joined by one blank.
const std::string kChromeLaunch[] = {"--proxy-server=http://localhost:35001", "--remote-debugging-port=40123"};

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bridge-home.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + home_).c_str()); }

  // Returned by value, so a test can add or erase variables in its own copy before a run.
  std::map<std::string, std::string> Env() const { return {{"HOME", home_}, {"PATH", "/usr/bin:/bin"}}; }
  // Replaces an existing file. A directory within name must already exist, as a stream does not
  // create one.
  void WriteConfig(const std::string& yaml, const std::string& name = "corvane-cypressbridge.conf") const {
    std::ofstream(home_ + "/" + name) << yaml;
  }
  // The smallest configuration that passes the setting checks. The key does not have the form of a
  // UUID, so no corvane-user is needed. It ends with a newline so that tests can append further
  // lines.
  std::string BaseConfig() const { return "corvane-apikey: secret-key-123\ncorvane-project: " + kProject + "\n"; }
  // Gives the path, not the text; ReadAll or LogBodies fetch the content.
  std::string Log() const { return home_ + "/corvane_cypressbridge.log"; }
  std::vector<std::string> LogBodies() const { return LogLines(Log()); }
  // Compares whole lines without their stamps. A line from an earlier run in the same test counts
  // as well.
  bool Logged(const std::string& line) const {
    auto lines = LogBodies();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::string home_;
};

TEST_F(Startup, UsageAndVersionNeedNoConfiguration) {
  // No configuration has been written at this point, and none is in this test, so a status of 0
  // shows that usage and version come before the search for one.
  Outcome usage = RunBridge({}, Env());
  EXPECT_EQ(usage.status, 0);
  EXPECT_EQ(usage.err, "");
  EXPECT_TRUE(
      usage.out.starts_with("Starting the Cypress bridge as a a standalone application does not work. Please see "))
      << usage.out;
  EXPECT_TRUE(usage.out.ends_with(
      " for instructions on how to use the Cypress bridge.\nYou can use --bridgeversion to print out version "
      "information.\n\nVersion: 1.0.20\n\n"))
      << usage.out;

  Outcome version = RunBridge({"--bridgeversion", "x", "y"}, Env());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "corvane-cypressbridge 1.0.20\n");
  // Only the first argument counts; otherwise it is a browser line that needs a configuration.
  Outcome late = RunBridge({"x", "--bridgeversion"}, Env());
  EXPECT_EQ(late.status, 1);
  EXPECT_EQ(late.out, "");
  EXPECT_NE(late.err.find("Did not find config file"), std::string::npos);
  // The stream is not good when the file cannot be opened: a run that finds no configuration
  // leaves no log behind.
  EXPECT_FALSE(std::ifstream(Log()).good());
}

TEST_F(Startup, ConfigurationProblemsGoToStandardError) {
  // Ten characters of date, a blank, eight of time and a blank make 20, which is where the
  // substr(20) calls in these tests come from.
  const RE2 stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  Outcome missing = RunBridge({"--version"}, Env());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(RE2::PartialMatch(missing.err, stamp)) << missing.err;
  // The bridge builds these two paths itself, so BridgePath supplies the form they take on the
  // platform of the run.
  EXPECT_EQ(missing.err.substr(20), "Did not find config file. I have looked at '" +
                                        BridgePath(home_, "/corvane-cypressbridge.conf") + "' and '" +
                                        BridgePath(home_, "/.corvane/corvane-cypressbridge.conf") + "'\n");

  auto env = Env();
  // A path set this way replaces the search: the message names it alone, spelled as it was given.
  env["CORVANE_CYPRESSBRIDGE_CONFIGPATH"] = home_ + "/nope.yml";
  Outcome explicitMissing = RunBridge({"--version"}, env);
  EXPECT_EQ(explicitMissing.status, 1);
  EXPECT_EQ(explicitMissing.err.substr(20), "Did not find config file. I have looked at '" + home_ +
                                                "/nope.yml, as configured by the environment variable "
                                                "CORVANE_CYPRESSBRIDGE_CONFIGPATH\n");

  // Contents that must all end in the same message and status 1; a crash would give 128 plus the
  // signal instead. The garbage needs its explicit length of 6 because it begins with a NUL, where
  // a plain C string would end at once. The last two try the parser's limits with 100000 open
  // brackets and a value of 3 MiB.
  struct Bad {
    const char* name;
    std::string content;
  } bad[] = {
      {"garbage.conf", std::string("\x00\x01\xff\xfe{[", 6)},
      {"scalar.conf", "just some text"},
      {"broken.conf", "a: [1, 2\n"},
      {"deep.conf", std::string(100000, '[')},
      {"huge.conf", "a: " + std::string(3 << 20, 'x') + "\n"},
  };
  for (const auto& b : bad) {
    std::ofstream(home_ + "/" + b.name) << b.content;
    env["CORVANE_CYPRESSBRIDGE_CONFIGPATH"] = home_ + "/" + b.name;
    Outcome o = RunBridge({"--version"}, env);
    EXPECT_EQ(o.status, 1) << b.name;
    // substr throws when the start lies beyond the end. With min, an output of 5 characters gives
    // an empty string, and the check fails with the file's name.
    EXPECT_EQ(o.err.substr(std::min<size_t>(20, o.err.size())), "Could not read config file\n") << b.name;
  }
  // A directory in place of a file is reported like unreadable content.
  env["CORVANE_CYPRESSBRIDGE_CONFIGPATH"] = home_;
  EXPECT_EQ(RunBridge({"--version"}, env).err.substr(20), "Could not read config file\n");
}

TEST_F(Startup, SearchPrefersDotCorvaneThenExtensionOrder) {
  // Has to exist before WriteConfig can place a file in it further down.
  ASSERT_EQ(::mkdir((home_ + "/.corvane").c_str(), 0700), 0);
  WriteConfig(BaseConfig() + "version: 1\n", "corvane-cypressbridge.conf");
  WriteConfig(BaseConfig() + "version: 2\n", "corvane-cypressbridge.conf.yaml");
  // The version tells which file was read: 2 means that the .yaml name wins over the bare .conf in
  // the same directory.
  EXPECT_EQ(RunBridge({"--version"}, Env()).out, "Google Chrome 2.0.0\n");
  // Parsed as YAML whatever its extension says.
  WriteConfig(BaseConfig() + "version: 3\n", ".corvane/corvane-cypressbridge.conf.json");
  // Version 3 lies in .corvane and wins although both files in the home are still there.
  EXPECT_EQ(RunBridge({"--version"}, Env()).out, "Google Chrome 3.0.0\n");
  EXPECT_TRUE(Logged("Using config file " + BridgePath(home_, "/.corvane/corvane-cypressbridge.conf.json")));
}

TEST_F(Startup, ProbeAnswers) {
  struct Case {
    std::string config;
    std::string answer;
  } cases[] = {
      {"", "Google Chrome 90.0.0\n"},
      {"version: 120.0\n", "Google Chrome 120.0.0\n"},
      {"browserName: Edge\nversion: 120\n", "Google Chrome 120.0.0.0\n"},
      {"browserName: FireFox\nversion: 120\n", "Mozilla Firefox 120.0.0.0\n"},
      {"browserName: firefox\nversion: 120\ncypressVersion: v14\n", "Mozilla Firefox 120.0\n"},
  };
  for (const auto& c : cases) {
    WriteConfig(BaseConfig() + c.config);
    Outcome o = RunBridge({"--version"}, Env());
    EXPECT_EQ(o.status, 0) << c.config;
    EXPECT_EQ(o.out, c.answer) << c.config;
    EXPECT_EQ(o.err, "");
  }
  // The log now holds all five runs, so its last four lines belong to the final Firefox case.
  auto lines = LogBodies();
  // Keeps the subtractions below from wrapping around when the log is too short.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[lines.size() - 4], "Using config file " + BridgePath(home_, "/corvane-cypressbridge.conf"));
  EXPECT_EQ(lines[lines.size() - 3], "Start parsing args --version");
  EXPECT_EQ(lines[lines.size() - 2], "Firefox");
  EXPECT_EQ(lines[lines.size() - 1], "Mozilla Firefox 120");
  // This line belongs to browser launches; a probe must not get that far.
  EXPECT_FALSE(Logged("firefox parsed"));
  EXPECT_FALSE(Logged("Closing log file"));
}

TEST_F(Startup, SettingChecksInOrderGoToTheLogFile) {
  // The checks run in the order key, user, project, browser, and each case fails at one of them.
  // The second also lacks a project, yet the user is what is asked for, which shows the order. An
  // empty key in the file gives way to the environment variable. A key in the form of a lower-case
  // UUID demands a user; the same key in capitals, or with more text after it, does not and fails
  // at the project instead.
  struct Case {
    std::string config;
    std::string apiKeyEnv;
    std::string fatal;
  } cases[] = {
      {"corvane-project: " + kProject + "\n", "",
       "Config file does not contain a 'corvane-apikey' entry and CORVANE_API_KEY environment variable is not set"},
      {"corvane-apikey: 0f8fad5b-d9cb-469f-a165-70867728950e\n", "",
       "The apikey you are using requires that you add a corvane-user (email) to the cypressbridge config"},
      {"corvane-apikey: \"\"\n", "0f8fad5b-d9cb-469f-a165-70867728950e",
       "The apikey you are using requires that you add a corvane-user (email) to the cypressbridge config"},
      {"corvane-apikey: 0F8FAD5B-D9CB-469F-A165-70867728950E\n", "",
       "Config file does not contain a 'corvane-project' entry"},
      // The whole key is looked at, past a NUL too.
      {"corvane-apikey: \"0f8fad5b-d9cb-469f-a165-70867728950e\\0tail\"\n", "",
       "Config file does not contain a 'corvane-project' entry"},
      {"corvane-project: " + kProject + "\nbrowserName: safari\n", "key-from-env", "Unknown browser"},
  };
  for (const auto& c : cases) {
    WriteConfig(c.config);
    auto env = Env();
    // Left unset when empty, so the first case tests a missing variable, not an empty one.
    if (!c.apiKeyEnv.empty()) env["CORVANE_API_KEY"] = c.apiKeyEnv;
    Outcome o = RunBridge({"--version"}, env);
    EXPECT_EQ(o.status, 1) << c.config;
    EXPECT_EQ(o.out, "") << c.config;
    EXPECT_EQ(o.err, "") << c.config;
    // Earlier cases have written to the same log, so the last line is the one of this run.
    EXPECT_EQ(LogBodies().back(), c.fatal) << c.config;
  }
}

TEST_F(Startup, UnsupportedCypressVersionIsReportedOnStandardOutput) {
  // The value must match exactly: a capital V or a missing v is refused just like v11. The refusal
  // goes to standard output with status 0, unlike the other setting errors.
  for (const char* version : {"v11", "V13", "13"}) {
    WriteConfig(BaseConfig() + "cypressVersion: " + version + "\n");
    Outcome o = RunBridge({"--version"}, Env());
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              std::string("Error: Invalid Cypress-Version: ") + version + ", should be one of 'v12', 'v13' or 'v14'\n");
    EXPECT_EQ(LogBodies().back(), "Closing log file");
  }
  WriteConfig(BaseConfig() + "cypressVersion: v15\n");
  EXPECT_EQ(RunBridge({"--version"}, Env()).out, "Google Chrome 90.0.0\n");
}

TEST_F(Startup, LogFileIsAppendedAndItsDirectoryCreated) {
  // Written before the bridge runs; it must still be the first line afterwards.
  std::ofstream(Log()) << "earlier line\n";
  WriteConfig(BaseConfig());
  ASSERT_EQ(RunBridge({"--version"}, Env()).status, 0);
  auto text = ReadAll(Log());
  EXPECT_TRUE(text.starts_with("earlier line\n")) << text;

  WriteConfig(BaseConfig() + "logfile: " + home_ + "/a/b/c.log\n");
  // The bridge inherits this mask; its file and directories must honour it.
  mode_t old = ::umask(027);
  Outcome created = RunBridge({"--version"}, Env());
  ::umask(old);
  // The old mask is back before this check, because a failed ASSERT leaves the test and would
  // otherwise pass 027 on to the tests that follow.
  ASSERT_EQ(created.status, 0);
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/a/b/c.log").c_str(), &st), 0);
  // The mask takes bits away: 0666 without 027 is 0640 for the file, and 0777 without 027 is 0750
  // for the directory.
  EXPECT_EQ(st.st_mode & 0777, 0640u) << std::oct << (st.st_mode & 0777);
  ASSERT_EQ(::stat((home_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u) << std::oct << (st.st_mode & 0777);

  // A bare name lands in the working directory.
  WriteConfig(BaseConfig() + "logfile: bridge.log\n");
  auto env = Env();
  env["CORVANE_CYPRESSBRIDGE_CONFIGPATH"] = home_ + "/corvane-cypressbridge.conf";
  // Starts in home_/a, which the run before created along with the log path.
  ASSERT_EQ(RunBridge({"--version"}, env, home_ + "/a").status, 0);
  EXPECT_EQ(LogLines(home_ + "/a/bridge.log").at(1), "Start parsing args --version");
}

TEST_F(Startup, LogFileProblemsGoToStandardError) {
  // The home itself is a directory, so it cannot be opened as a log file.
  WriteConfig(BaseConfig() + "logfile: " + home_ + "\n");
  Outcome dir = RunBridge({"--version"}, Env());
  EXPECT_EQ(dir.status, 1);
  EXPECT_EQ(dir.err.substr(20), "Could not create logfileopen " + home_ + ": is a directory\n");

  // A regular file stands where a directory is needed, so creating file/sub fails, and that
  // directory is what the message must name.
  std::ofstream(home_ + "/file") << "x";
  WriteConfig(BaseConfig() + "logfile: " + home_ + "/file/sub/x.log\n");
  Outcome blocked = RunBridge({"--version"}, Env());
  EXPECT_NE(blocked.status, 0);
  EXPECT_EQ(blocked.out, "");
  EXPECT_NE(blocked.err.find(BridgeSpelling(home_ + "/file/sub")), std::string::npos) << blocked.err;

  // A NUL in the name (YAML can quote one) is refused, not cut short to another file.
  for (const std::string& cut : {home_ + "/n.log", home_ + "/sub"}) {
    // The doubled backslash reaches YAML as \0, which it turns into a NUL inside the name.
    WriteConfig(BaseConfig() + "logfile: \"" + cut + "\\0/x.log\"\n");
    Outcome nul = RunBridge({"--version"}, Env());
    EXPECT_NE(nul.status, 0) << cut;
    EXPECT_NE(nul.err.find("invalid argument"), std::string::npos) << nul.err;
    struct stat st {};
    // Had the name been cut at the NUL, n.log or sub would now exist.
    EXPECT_NE(::stat(cut.c_str(), &st), 0) << cut;
  }

  // Skipping leaves the test here; the checks above have already run.
  if (UnderWine()) GTEST_SKIP() << "the rest needs a run without a home: wine always sets USERPROFILE";
  auto env = Env();
  env.erase("HOME");
  // With no home to search, the configuration is named outright, so that the missing home is what
  // the run fails on.
  env["CORVANE_CYPRESSBRIDGE_CONFIGPATH"] = home_ + "/c.yml";
  std::ofstream(home_ + "/c.yml") << BaseConfig();
  Outcome noHome = RunBridge({"--version"}, env);
  EXPECT_EQ(noHome.status, 1);
  EXPECT_EQ(noHome.err.substr(20), "Could not get user home directory\n");
}

TEST_F(Startup, BrowserLaunchReachesTheBridgeRun) {
  WriteConfig(BaseConfig() + "sessionTimeout: 90s\n");
  std::vector<std::string> launch(std::begin(kChromeLaunch), std::end(kChromeLaunch));
  Outcome o = RunBridge(launch, Env());
  // 90 s is printed in minutes and seconds, as 1m30s.
  EXPECT_EQ(o.out, "Duration Cypressbridge:  1m30s\n");
  EXPECT_EQ(o.status, 1);
  std::string joined = kChromeLaunch[0] + " " + kChromeLaunch[1];
  auto lines = LogBodies();
  // The home is fresh, so these are the lines of this one run: configuration file, arguments,
  // session request, browser arguments and the fatal error.
  ASSERT_EQ(lines.size(), 5u) << ReadAll(Log());
  EXPECT_EQ(lines[1], "Start parsing args " + joined);
  // The user is empty because none is configured; browser, platform and version are the defaults.
  EXPECT_EQ(lines[2], "Requesting Cypress session for user [] in project [" + kProject +
                          "] with [browser: CHROME], [platform: WINDOWS_10_64], [version: 90]");
  EXPECT_EQ(lines[3], "BrowserArgs: " + joined);
  EXPECT_TRUE(lines[4].starts_with("corvane cypressbridge has crashed: ")) << lines[4];
  // The key never shows.
  EXPECT_EQ(ReadAll(Log()).find("secret-key-123"), std::string::npos);
  EXPECT_EQ(o.out.find("secret-key-123"), std::string::npos);
}

TEST_F(Startup, LaunchErrorsOfTheBridgeRunAreFatal) {
  // Two arguments make a browser launch even when the first is --version. The first and third
  // cases share their arguments, so the project id is seen to be checked before them. A single
  // empty argument is a launch without browser arguments, whereas no argument at all prints the
  // usage.
  struct Case {
    std::string config;
    std::vector<std::string> args;
    std::string fatal;
  } cases[] = {
      {"corvane-apikey: k\ncorvane-project: not-a-uuid\n",
       {"--version", "--foo"},
       "corvane cypressbridge has crashed: You must specify a proper corvane project id"},
      {BaseConfig(),
       {""},
       "corvane cypressbridge has crashed: You must specify the cypress browser arguments. Note: cypress bridge is "
       "not a stand-alone tool but must be set as a browser in cypress (with --browser)"},
      {BaseConfig(),
       {"--version", "--foo"},
       "corvane cypressbridge has crashed: Unable to parse browser args: 'browserArgs does not contain a "
       "'--remote-debugging-port' argument'. Note: cypress bridge is not a stand-alone tool but must be set as a "
       "browser in cypress (with --browser)"},
  };
  for (const auto& c : cases) {
    // A timeout of 0 counts as not set: the duration printed is the default of 6m0s.
    WriteConfig(c.config + "sessionTimeout: 0\n");
    Outcome o = RunBridge(c.args, Env());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Duration Cypressbridge:  6m0s\n");
    EXPECT_EQ(LogBodies().back(), c.fatal);
  }
  WriteConfig(BaseConfig() + "browserName: firefox\n");
  // The outcome is not looked at; the log lines tell which browser was chosen.
  RunBridge({"--remote-debugging-port=1"}, Env());
  EXPECT_TRUE(Logged("Firefox"));
  EXPECT_TRUE(Logged("firefox parsed"));
  // Any case of the name selects the browser, which the service gets in upper case.
  WriteConfig(BaseConfig() + "browserName: FireFox\n");
  RunBridge({"--remote-debugging-port=1"}, Env());
  EXPECT_TRUE(Logged("Requesting Cypress session for user [] in project [" + kProject +
                     "] with [browser: FIREFOX], [platform: WINDOWS_10_64], [version: 90]"))
      << ReadAll(Log());
  EXPECT_TRUE(Logged("firefox parsed"));
}

}  // namespace
}  // namespace bridge_test
