#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(CleanPath, FollowsGoRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},       {"/", "/"},        {"a/b/", "a/b"},   {"//a//b", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"}, {"../a/..", ".."}, {"a/../..", ".."}, {"./", "."},        {"/tmp/a/b/c.log", "/tmp/a/b/c.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(DirOf, TakesEverythingBeforeTheLastSlash) {
  EXPECT_EQ(DirOf("bridge.log"), ".");
  EXPECT_EQ(DirOf("/x.log"), "/");
  EXPECT_EQ(DirOf("/tmp/a/b/c.log"), "/tmp/a/b");
  EXPECT_EQ(DirOf("logs//b.log"), "logs");
}

TEST(AbsPath, RelativeAgainstWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(AbsPath(".").value(), CleanPath(cwd));
  EXPECT_EQ(AbsPath("/x/../y").value(), "/y");
}

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/readfile.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

TEST_F(ReadFileTest, RefusesWhatIsNotASmallRegularFile) {
  std::string file = dir_ + "/f";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "hello", 5), 5);
  ::close(fd);
  EXPECT_EQ(ReadFile(file, 5).value(), "hello");
  EXPECT_EQ(ReadFile(file, 4).error().Message(), "read " + file + ": file too large");
  EXPECT_EQ(ReadFile(dir_ + "/missing", 10).error().Message(), "open " + dir_ + "/missing: no such file or directory");
  EXPECT_EQ(ReadFile(dir_, 10).error().Message(), "read " + dir_ + ": is a directory");
  // A FIFO without a writer would block a plain read for ever.
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(ReadFile(fifo, 10));
  EXPECT_FALSE(ReadFile("/dev/zero", 10));
}

}  // namespace
}  // namespace base
