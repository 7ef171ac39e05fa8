#include "shared/logger.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace shared {
namespace {

// Keeps every Write apart, so a test sees how many writes a line took.
class Capture final : public base::Writer {
 public:
  void Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(data);
  }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

// The line without its stamp, after checking the stamp's form.
std::string Body(const std::string& line) {
  static const RE2 stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(RE2::PartialMatch(line, stamp)) << line;
  return line.size() >= 20 ? line.substr(20) : line;
}

TEST(Logger, LineIsStampPrefixMessageAndOneLineFeed) {
  auto out = std::make_shared<Capture>();
  Logger l = NewLogger(out, "client");
  l.Info = true;
  l.Infof("Session %s", "finished");
  l.Infof("CDP connection disconnected\n");
  auto w = out->Writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(Body(w[0]), "client: Session finished\n");
  EXPECT_EQ(Body(w[1]), "client: CDP connection disconnected\n");
}

TEST(Logger, SwitchesAreIndependentAndOffByDefault) {
  auto out = std::make_shared<Capture>();
  Logger l = NewLogger(out, "p");
  l.Infof("a");
  l.Debugf("b");
  EXPECT_TRUE(out->Writes().empty());
  l.Debug = true;
  l.Infof("info");
  l.Debugf("debug");
  auto w = out->Writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(Body(w[0]), "p: debug\n");
}

TEST(Logger, DisabledLevelDoesNotFormatItsArguments) {
  struct Costly {
    int* calls;
    std::string String() const {
      ++*calls;
      return "x";
    }
  };
  int calls = 0;
  auto out = std::make_shared<Capture>();
  Logger l = NewLogger(out, "p");
  l.Info = true;
  l.Debugf("%s", Costly{&calls});
  EXPECT_EQ(calls, 0);
  l.Infof("%s", Costly{&calls});
  EXPECT_EQ(calls, 1);
}

TEST(Logger, ForkExtendsPrefixAndCopiesSwitchesAtThatMoment) {
  auto out = std::make_shared<Capture>();
  Logger client = NewLogger(out, "client");
  client.Info = true;
  Logger logic = client.Fork("cypresslogic");
  Logger conn = logic.Fork("shared-conn#%d", 3);
  EXPECT_EQ(conn.Prefix(), "client: cypresslogic: shared-conn#3");
  client.Info = false;
  client.Debug = true;
  EXPECT_TRUE(conn.Info);
  EXPECT_FALSE(conn.Debug);
  EXPECT_EQ(NewLogger(out, "a:").Fork("b").Prefix(), "a:: b");
}

TEST(Logger, ErrorfWritesNothingAndCarriesPrefixAndCause) {
  auto out = std::make_shared<Capture>();
  Logger l = NewLogger(out, "client: cypresslogic");
  l.Info = l.Debug = true;
  base::Error cause("dial tcp: connection refused");
  base::Error e = l.Errorf("Error starting proxy tunnel: %w", cause);
  EXPECT_EQ(e.Message(), "client: cypresslogic: Error starting proxy tunnel: dial tcp: connection refused");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), cause.Message());
  EXPECT_TRUE(out->Writes().empty());
}

TEST(Logger, OutsideTextWithPercentSignsIsLoggedVerbatim) {
  auto out = std::make_shared<Capture>();
  Logger l = NewLogger(out, "p");
  l.Info = true;
  l.Infof("Connecting to: %s", std::string("wss://h/x?a=%s%d%n%w"));
  EXPECT_EQ(Body(out->Writes().at(0)), "p: Connecting to: wss://h/x?a=%s%d%n%w\n");
}

TEST(Logger, ConcurrentLinesStayWholeOneWriteEach) {
  auto out = std::make_shared<Capture>();
  Logger parent = NewLogger(out, "p");
  parent.Info = true;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Logger l = parent.Fork("t%d", t);
      for (int i = 0; i < 200; ++i) l.Infof("line %d of %d", i, t);
    });
  }
  for (auto& t : threads) t.join();
  auto w = out->Writes();
  ASSERT_EQ(w.size(), 800u);
  // Each line whole: its thread number appears twice, unmixed with another thread's text.
  static const RE2 whole(R"(p: t(\d): line \d+ of (\d)\n)");
  for (const auto& line : w) {
    std::string a, b;
    EXPECT_TRUE(RE2::FullMatch(Body(line), whole, &a, &b)) << line;
    EXPECT_EQ(a, b) << line;
  }
}

}  // namespace
}  // namespace shared
