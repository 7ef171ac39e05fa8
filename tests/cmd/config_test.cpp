/*
 * Checks how YAML text becomes settings and where the settings file is looked for. Text that is
 * not a mapping is refused as a whole, but a single value that does not fit the requested type
 * gives an empty text, false or 0 rather than an error. The search tests cover the list of
 * directories, the list of file names and the lookup that combines them, the last one on real
 * files in a temporary directory.
 */
#include "config.h"

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace bridge {
namespace {

// Records a failure for unreadable text but still returns a usable Config, so a table of cases
// runs on to its end. The fallback relies on empty text being accepted.
Config Parse(const std::string& yaml) {
  auto c = Config::Parse(yaml);
  EXPECT_TRUE(c) << yaml << ": " << (c ? "" : c.error().Message());
  return c ? *c : Config::Parse("").value();
}

// Quotes or !!str keep the text as written, while a plain scalar is read as a value and printed
// again: 120.0 becomes "120" and 0x1F becomes "31". 120.0.6099.109 is no number and stays as it
// is. Lists, maps and null give an empty text.
TEST(ConfigText, PlainAndQuotedScalarsFollowYaml11) {
  struct Case {
    const char* yaml;
    const char* text;
  } cases[] = {
      {"version: 120.0", "120"},
      {"version: \"120.0\"", "120.0"},
      {"version: '120.0'", "120.0"},
      {"version: !!str 120.0", "120.0"},
      {"version: 120.0.6099.109", "120.0.6099.109"},
      {"version: 120", "120"},
      {"version: 1e20", "100000000000000000000"},
      {"version: 0.5", "0.5"},
      {"version: 1_000", "1000"},
      {"version: 0x1F", "31"},
      {"version: 18446744073709551615", "18446744073709551615"},
      {"version: yes", "true"},
      {"version: Off", "false"},
      {"version: \"yes\"", "yes"},
      {"version: ~", ""},
      {"version:", ""},
      {"version: [1, 2]", ""},
      {"version: {a: 1}", ""},
      {"version: latest", "latest"},
      {"version: .inf", "+Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.yaml).GetString("version"), c.text) << c.yaml;
}

TEST(ConfigText, KeysIgnoreCaseAndTheLastCollidingKeyWins) {
  // The first two keys differ only in case and so are one key. Lookups ignore case in the same
  // way.
  Config c = Parse("BrowserName: firefox\nbrowsername: edge\nVERBOSE: true\n");
  EXPECT_EQ(c.GetString("browserName"), "edge");
  EXPECT_EQ(c.GetString("BROWSERNAME"), "edge");
  EXPECT_TRUE(c.GetBool("verbose"));
  // A missing key reads the same as an empty value.
  EXPECT_EQ(c.GetString("missing"), "");
}

// Plain yes is a YAML 1.1 boolean, but quoted "yes" is text and not one of the accepted words.
// "True" is accepted and "tRUE" is not. 1.5 is false because only integers count as numbers here.
TEST(ConfigBool, TrueOnlyForBooleansNonZeroIntegersAndGoTrueTexts) {
  struct Case {
    const char* yaml;
    bool value;
  } cases[] = {
      {"verbose: yes", true},       {"verbose: \"yes\"", false}, {"verbose: true", true},  {"verbose: 1", true},
      {"verbose: 0", false},        {"verbose: \"1\"", true},    {"verbose: \"t\"", true}, {"verbose: \"True\"", true},
      {"verbose: \"tRUE\"", false}, {"verbose: no", false},      {"verbose: 1.5", false},  {"verbose:", false},
      {"verbose: [true]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.yaml).GetBool("verbose"), c.value) << c.yaml;
}

// A bare number has no unit, so 600 is 600 ns and not ten minutes. Fractions are cut off, 1.9 to
// 1, and negative values are kept. 9999999999h would be about 3.6e22 ns, too large for 64 bits,
// and gives 0, just as a written 0 does.
TEST(ConfigDuration, NumbersAreNanosecondsTextsAreDurations) {
  struct Case {
    const char* yaml;
    base::Nanos value;
  } cases[] = {
      {"sessionTimeout: 600", 600},
      {"sessionTimeout: \"600\"", 600},
      {"sessionTimeout: 90s", 90 * base::kSecond},
      {"sessionTimeout: 1h30m", 90 * base::kMinute},
      {"sessionTimeout: -10m", -10 * base::kMinute},
      {"sessionTimeout: -5", -5},
      {"sessionTimeout: 1.9", 1},
      {"sessionTimeout: 0", 0},
      // Unreadable or out of range: 0, which start-up turns into the default.
      {"sessionTimeout: .inf", 0},
      {"sessionTimeout: -.inf", 0},
      {"sessionTimeout: .nan", 0},
      {"sessionTimeout: 1e30", 0},
      {"sessionTimeout: 9999999999h", 0},
      {"sessionTimeout: 18446744073709551615", 0},
      {"sessionTimeout: soon", 0},
      {"sessionTimeout: 10 m", 0},
      {"sessionTimeout: true", 0},
      {"sessionTimeout: [1]", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.yaml).GetDuration("sessionTimeout"), c.value) << c.yaml;
}

TEST(ConfigParse, RejectsWhatIsNotAMappingOfYaml) {
  EXPECT_TRUE(Config::Parse(""));
  EXPECT_TRUE(Config::Parse("# only a comment\n"));
  // The first two are valid YAML but no mapping; the others do not parse. The length 4 passes the
  // raw bytes exactly. The 5000 open brackets check that deep nesting ends in an error and does
  // not exhaust the stack.
  for (std::string bad : {std::string("just text"), std::string("- a\n- b\n"), std::string("a: [1, 2\n"),
                          std::string("a: b: c\n"), std::string("\x01\x02\xff\xfe", 4), std::string(5000, '[')}) {
    // Cut to 20 characters so that the bracket case does not flood the output.
    EXPECT_FALSE(Config::Parse(bad)) << bad.substr(0, 20);
  }
}

TEST(ConfigSearch, DirectoriesAreAbsoluteCleanAndUnique) {
  if (base::kPathSeparator != '/') GTEST_SKIP() << "POSIX paths; Windows has a case of its own";
  const std::string cwd = std::filesystem::current_path().string();
  // The trailing slash must not show up in the results. The order is the search order: .corvane
  // under the home, the home, then the working directory.
  auto dirs = ConfigSearchDirs("/home/u/");
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[0], "/home/u/.corvane");
  EXPECT_EQ(dirs[1], "/home/u");
  EXPECT_EQ(dirs[2], cwd);
  // No home: the empty entry goes, "/.corvane" stays.
  dirs = ConfigSearchDirs("");
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], "/.corvane");
  // A home that is the working directory is searched once.
  EXPECT_EQ(ConfigSearchDirs(cwd).size(), 2u);
  auto names = ConfigCandidateNames();
  // The order is the priority: names with an extension come first, json at the front, and the bare
  // name is tried last.
  ASSERT_EQ(names.size(), 12u);
  EXPECT_EQ(names.front(), "corvane-cypressbridge.conf.json");
  EXPECT_EQ(names[2], "corvane-cypressbridge.conf.yaml");
  EXPECT_EQ(names.back(), "corvane-cypressbridge.conf");
}

// Windows: a home with a drive letter and backslashes, as %USERPROFILE% gives it.
TEST(ConfigSearch, WindowsHomeWithDriveLetter) {
  if (base::kPathSeparator != '\\') GTEST_SKIP() << "Windows paths";
  // The trailing backslash has to go, and the non-ASCII byte pair must come through unchanged.
  auto dirs = ConfigSearchDirs("C:\\Users\\J\xc3\xbcrgen\\");
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[0], "C:\\Users\\J\xc3\xbcrgen\\.corvane");
  EXPECT_EQ(dirs[1], "C:\\Users\\J\xc3\xbcrgen");
  EXPECT_EQ(dirs[2], std::filesystem::current_path().string());
}

TEST(ConfigSearch, FirstExistingCandidateThatIsNotADirectory) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("cfgsearch." + std::to_string(std::random_device{}()));
  // create_directory returns false for a directory that already exists, so the test never works in
  // one left by another run.
  ASSERT_TRUE(fs::create_directory(root));
  const std::string home = root.string();
  const std::string dot = base::JoinPath(home, ".corvane");
  // Empty files are enough, since the lookup goes by name and file type and not by content.
  auto touch = [](const std::string& p) { std::ofstream(fs::path(p)) << ""; };
  ASSERT_TRUE(fs::create_directory(dot));
  std::vector<std::string> dirs = {dot, home};
  // Both directories exist but hold no candidate yet, so nothing is found.
  EXPECT_FALSE(FindConfigFile(dirs));
  // A directory with a candidate's name is not taken.
  ASSERT_TRUE(fs::create_directory(base::JoinPath(dot, "corvane-cypressbridge.conf.json")));
  // From here on files are only added, each ranking above the one found before, so the order of
  // these steps matters. The bare name in the home directory is found first, then .yaml beats it
  // by name order.
  touch(base::JoinPath(home, "corvane-cypressbridge.conf"));
  EXPECT_EQ(FindConfigFile(dirs).value(), base::JoinPath(home, "corvane-cypressbridge.conf"));
  touch(base::JoinPath(home, "corvane-cypressbridge.conf.yaml"));
  EXPECT_EQ(FindConfigFile(dirs).value(), base::JoinPath(home, "corvane-cypressbridge.conf.yaml"));
  touch(base::JoinPath(dot, "corvane-cypressbridge.conf.ini"));
  // The directory counts before the name: a file in .corvane wins over both files in the home
  // directory.
  EXPECT_EQ(FindConfigFile(dirs).value(), base::JoinPath(dot, "corvane-cypressbridge.conf.ini"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace bridge
