// Windows paths: drive letters, both separators, shares, and names outside ASCII, as UTF-8.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/fs.h"
#include "base/writer.h"

namespace base {
namespace {

namespace stdfs = std::filesystem;

std::string Utf8(const stdfs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}
stdfs::path FromUtf8(const std::string& s) { return stdfs::path(std::u8string(s.begin(), s.end())); }

TEST(WindowsPaths, CleanDirAndJoinFollowGoRules) {
  const struct {
    const char* in;
    const char* clean;
    const char* dir;
  } cases[] = {
      {"C:\\Users\\u\\corvane_cypressbridge.log", "C:\\Users\\u\\corvane_cypressbridge.log", "C:\\Users\\u"},
      {"C:/Users//u/./logs/../b.log", "C:\\Users\\u\\b.log", "C:\\Users\\u"},
      {"C:\\x.log", "C:\\x.log", "C:\\"},
      {"C:", "C:.", "C:."},
      {"x.log", "x.log", "."},
      {"\\\\server\\share\\a\\..\\b.log", "\\\\server\\share\\b.log", "\\\\server\\share\\"},
      {"", ".", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(DirOf(c.in), c.dir) << c.in;
  }
  EXPECT_EQ(JoinPath("C:\\Users\\u", ".corvane"), "C:\\Users\\u\\.corvane");
  EXPECT_EQ(JoinPath("C:\\", "x"), "C:\\x");
  EXPECT_EQ(AbsPath("D:\\a\\..\\b").value(), "D:\\b");
  EXPECT_EQ(AbsPath(".").value(), Utf8(stdfs::current_path()));
}

TEST(WindowsHome, IsTheUserProfileDirectory) {
  const std::string home = HomeDir();
  ASSERT_FALSE(home.empty()) << "USERPROFILE is not set";
  EXPECT_EQ(home, Getenv("USERPROFILE"));
  EXPECT_EQ(home.substr(1, 2), ":\\") << home;
  EXPECT_TRUE(stdfs::is_directory(FromUtf8(home))) << home;
  EXPECT_EQ(Getenv("CORVANE_SURELY_UNSET_VARIABLE"), "");
}

class WindowsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A name outside ASCII: the wide calls must see the same file the test made.
    const std::string leaf = "fs-test J\xc3\xbcrgen " + std::to_string(std::random_device{}());
    dir_ = Utf8(stdfs::temp_directory_path() / FromUtf8(leaf));
    ASSERT_TRUE(stdfs::create_directory(FromUtf8(dir_)));
  }
  void TearDown() override {
    std::error_code ignored;
    stdfs::remove_all(FromUtf8(dir_), ignored);
  }
  std::string dir_;
};

TEST_F(WindowsFiles, ReadFileRefusesWhatIsNotASmallRegularFile) {
  const std::string file = JoinPath(dir_, "user.js");
  std::ofstream(FromUtf8(file), std::ios::binary) << "hello";
  EXPECT_EQ(ReadFile(file, 5).value(), "hello");
  // Forward slashes after a drive letter name the same file.
  EXPECT_EQ(ReadFile(dir_ + "/user.js", 5).value(), "hello");
  EXPECT_EQ(ReadFile(file, 4).error().Message(), "read " + file + ": file too large");
  const std::string missing = JoinPath(dir_, "missing");
  EXPECT_EQ(ReadFile(missing, 10).error().Message(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(ReadFile(JoinPath(missing, "user.js"), 10).error().Message(),
            "open " + JoinPath(missing, "user.js") + ": no such file or directory");
  EXPECT_EQ(ReadFile(dir_, 10).error().Message(), "read " + dir_ + ": is a directory");
  // A device would never end or block.
  EXPECT_FALSE(ReadFile("NUL", 10));
  EXPECT_FALSE(ReadFile("CON", 10));
  EXPECT_FALSE(ReadFile(std::string("a\0b", 3), 10));
  EXPECT_TRUE(IsNonDirectory(file));
  EXPECT_FALSE(IsNonDirectory(dir_));
  EXPECT_TRUE(PathMissing(missing));
  EXPECT_TRUE(PathMissing(JoinPath(missing, "deeper")));
  EXPECT_FALSE(PathMissing(file));
}

TEST_F(WindowsFiles, LogFileMadeWithItsDirectoriesAppendsAndStaysReadable) {
  const std::string log = dir_ + "\\a/b\\corvane_cypressbridge.log";
  ASSERT_TRUE(MakeDirAll(DirOf(log)));
  EXPECT_TRUE(stdfs::is_directory(FromUtf8(dir_) / "a" / "b"));
  ASSERT_TRUE(MakeDirAll(DirOf(log)));  // again: nothing to do
  auto fd = OpenAppend(log);
  ASSERT_TRUE(fd) << fd.error().Message();
  FdWriter(*fd).Write("first line\n");
  {
    // Another program reads the log while the bridge writes it.
    std::ifstream reader(FromUtf8(log), std::ios::binary);
    ASSERT_TRUE(reader.good());
    FdWriter(*fd).Write("second line\n");
    std::string text((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "first line\nsecond line\n");
  }
  CloseFile(*fd);
  // A second run appends.
  fd = OpenAppend(log);
  ASSERT_TRUE(fd);
  FdWriter(*fd).Write("third line\n");
  CloseFile(*fd);
  EXPECT_EQ(ReadFile(log, 100).value(), "first line\nsecond line\nthird line\n");
  // A file where a directory must go: the error names the part that failed.
  const std::string blocked = JoinPath(dir_, "plain");
  std::ofstream(FromUtf8(blocked)) << "x";
  auto made = MakeDirAll(JoinPath(blocked, "sub"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message().rfind("mkdir " + JoinPath(blocked, "sub") + ": ", 0), 0u) << made.error().Message();
}

}  // namespace
}  // namespace base
