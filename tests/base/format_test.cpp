#include "base/format.h"

#include <gtest/gtest.h>

#include "base/gotext.h"

namespace base {
namespace {

struct Counted {
  int* calls;
  std::string String() const {
    ++*calls;
    return "counted";
  }
};

TEST(Sprintf, OutsideTextIsNeverAFormat) {
  // A peer's text with directives goes through "%s" and stays as it is.
  EXPECT_EQ(Sprintf("got %s", std::string("100%s %d %n")), "got 100%s %d %n");
  EXPECT_EQ(Sprintf("%d/%s", 7, "x"), "7/x");
}

TEST(Sprintf, MismatchIsMarkedNotThrown) {
  std::string text = Sprintf("%d", "not a number");
  EXPECT_NE(text.find("BADFORMAT"), std::string::npos) << text;
  text = Sprintf("%s %s", "one");
  EXPECT_NE(text.find("BADFORMAT"), std::string::npos) << text;
}

TEST(Sprintf, StringersAreFormattedOnlyWhenUsed) {
  int calls = 0;
  EXPECT_EQ(Sprintf("[%s]", Counted{&calls}), "[counted]");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Sprintf("%s", ByteSize{1234}), "1.23KB");
}

TEST(Errorf, WrapKeepsTheCauseAndPrintsItsText) {
  Error inner("browserArgs does not contain a '-profile' argument");
  Error outer = Errorf("Unable to parse browser args: '%w'. Note", inner);
  EXPECT_EQ(outer.Message(),
            "Unable to parse browser args: 'browserArgs does not contain a '-profile' argument'. Note");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), inner.Message());
  // The cause's kind is found through the wrap.
  static constexpr ErrorKind kInner{"inner"};
  EXPECT_TRUE(Errorf("dialling: %w", Error(kInner, "refused")).Is(kInner));
  EXPECT_FALSE(outer.Is(kInner));
}

TEST(Errorf, WrapFindsItsArgumentAmongOthers) {
  Error inner("dial failed");
  Error e = Errorf("%s %*d %%w %w", "a", 3, 4, inner);
  EXPECT_EQ(e.Message(), "a   4 %w dial failed");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "dial failed");
  EXPECT_EQ(Errorf("no cause %s", inner).Cause(), nullptr);
}

}  // namespace
}  // namespace base
