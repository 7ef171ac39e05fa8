#include "base/gotext.h"

#include <cstdlib>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(DurationText, WritesGoNotation) {
  struct Case {
    Nanos d;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5\xc2\xb5s"},
      {1'500'000, "1.5ms"},
      {kSecond, "1s"},
      {45 * kSecond, "45s"},
      {90 * kSecond, "1m30s"},
      {6 * kMinute, "6m0s"},
      {kHour, "1h0m0s"},
      {kHour + 30 * kMinute, "1h30m0s"},
      {kSecond + 500'000'000, "1.5s"},
      {-45 * kSecond, "-45s"},
      {-1500, "-1.5\xc2\xb5s"},
      {std::numeric_limits<Nanos>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<Nanos>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.text) << c.d;
}

TEST(ParseDuration, ReadsGoNotation) {
  struct Case {
    const char* text;
    Nanos d;
  } cases[] = {
      {"0", 0},
      {"90s", 90 * kSecond},
      {"10m", 10 * kMinute},
      {"1h30m", 90 * kMinute},
      {"-1.5s", -1'500'000'000},
      {"+5ms", 5'000'000},
      {"1.5ns", 1},
      {"3us", 3000},
      {"3\xc2\xb5s", 3000},
      {".5s", 500'000'000},
      {"2562047h47m16.854775807s", std::numeric_limits<Nanos>::max()},
      {"-2562047h47m16.854775808s", std::numeric_limits<Nanos>::min()},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Message();
    EXPECT_EQ(*d, c.d) << c.text;
  }
}

TEST(ParseDuration, RejectsWhatGoRejects) {
  for (const char* text : {"", "-", "s", "10", "1x", "1.s.", "1h 30m", "9999999999h", "2562047h47m16.854775808s",
                           "99999999999999999999ns", ".s", "1e3s"}) {
    EXPECT_FALSE(ParseDuration(text)) << text;
  }
}

TEST(ByteSizeText, ThreeSignificantFiguresInDecimalUnits) {
  struct Case {
    int64_t n;
    const char* text;
  } cases[] = {
      {0, "0B"},
      {999, "999B"},
      {1000, "1KB"},
      {1234, "1.23KB"},
      {1500, "1.5KB"},
      {9999, "10KB"},
      {99949, "99.9KB"},
      {123456, "123KB"},
      {999499, "999KB"},
      {999500, "1MB"},
      {1048576, "1.05MB"},
      {12345678, "12.3MB"},
      {std::numeric_limits<int64_t>::max(), "9.22XB"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteSizeText(c.n), c.text) << c.n;
}

TEST(ParseInt, DecimalWithinSixtyFourBits) {
  EXPECT_EQ(ParseInt("40123").value(), 40123);
  EXPECT_EQ(ParseInt("-1").value(), -1);
  EXPECT_EQ(ParseInt("+7").value(), 7);
  EXPECT_EQ(ParseInt("9223372036854775807").value(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ParseInt("-9223372036854775808").value(), std::numeric_limits<int64_t>::min());
  for (const char* bad :
       {"", "-", "35001 ", " 1", "latest", "0x10", "1.0", "9223372036854775808", "99999999999999999999999"}) {
    EXPECT_FALSE(ParseInt(bad)) << bad;
  }
}

TEST(FormatFloat, ShortestFixedForm) {
  EXPECT_EQ(FormatFloat(120.0), "120");
  EXPECT_EQ(FormatFloat(0.5), "0.5");
  EXPECT_EQ(FormatFloat(1e20), "100000000000000000000");
  EXPECT_EQ(FormatFloat(0.1), "0.1");
  EXPECT_EQ(FormatFloat(-2.25), "-2.25");
}

TEST(CanonicalHeaderKey, UpperCasesWordStartsAfterHyphens) {
  EXPECT_EQ(CanonicalHeaderKey("corvane.user"), "Corvane.user");
  EXPECT_EQ(CanonicalHeaderKey("corvane.api-token"), "Corvane.api-Token");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x-1a"), "X-1a");
  // Not a header name: left alone.
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
  EXPECT_EQ(CanonicalHeaderKey("b\xc3\xa4"
                               "d"),
            "b\xc3\xa4"
            "d");
}

TEST(RedactURL, HidesOnlyThePassword) {
  EXPECT_EQ(RedactURL("http://user:secret@proxy:3128"), "http://user:xxxxx@proxy:3128");
  EXPECT_EQ(RedactURL("http://user@proxy:3128/x"), "http://user@proxy:3128/x");
  EXPECT_EQ(RedactURL("https://host/api/v1"), "https://host/api/v1");
  // Unparsable, yet the secret must not show.
  std::string odd = RedactURL("http://user:se cret@proxy:3128");
  EXPECT_EQ(odd.find("se cret"), std::string::npos) << odd;
}

// Go's utf8.ValidString gives the same answers.
TEST(ValidUTF8, AcceptsWhatGoAccepts) {
  struct Case {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain, with\ttab and \n", true},
      {std::string("nul\0", 4), true},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", true},
      {"bad \xff", false},
      {"lone continuation \x80", false},
      {"cut \xe2\x82", false},
      {"overlong \xc0\xaf", false},
      {"overlong \xe0\x80\xaf", false},
      {"surrogate \xed\xa0\x80", false},
      {"past U+10FFFF \xf4\x90\x80\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.valid) << EscapePeerText(c.in);
}

TEST(EscapePeerText, ControlsAndBadBytesEscapedPrintableKept) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text, tab\there: \"quoted\" \\ 100%", "plain text, tab\there: \"quoted\" \\ 100%"},
      {"bye\n2026/12/17 05:00:00 FORGED LINE", "bye\\n2026/12/17 05:00:00 FORGED LINE"},
      {"a\r\nb", "a\\r\\nb"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"\a\b\f\v", "\\a\\b\\f\\v"},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"bad \xff\xfe end", "bad \\xff\\xfe end"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"next line \xc2\x85", "next line \\u0085"},
      {"sep \xe2\x80\xa8 \xe2\x80\xa9", "sep \\u2028 \\u2029"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePeerText(c.in), c.out) << c.in;
}

// Expected texts are what Go 1.19's json.Marshal writes for the same strings.
TEST(GoJsonQuote, WritesWhatGoWrites) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {std::string("tab\there\nline\r\x00\x01\x08\x0c\x1f\x7f", 20),
       "\"tab\\there\\nline\\r\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"back\\slash", R"("back\\slash")"},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      {"bad \xff\xfe end", R"("bad \ufffd\ufffd end")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"sep \xe2\x80\xa8 \xe2\x80\xa9", R"("sep \u2028 \u2029")"},
      {"c1 \xc2\x85", "\"c1 \xc2\x85\""},
  };
  for (const auto& c : cases) EXPECT_EQ(GoJsonQuote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace base
