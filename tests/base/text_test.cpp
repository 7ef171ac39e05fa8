#include "base/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, CaseFoldingTouchesOnlyAsciiLetters) {
  // "Ä" and "é" in UTF-8, '@' and '[' next to the capitals, '`' and '{' next to the small letters.
  EXPECT_EQ(base::AsciiLower("CHROME-Edge_09 @[`{ \xc3\x84\xc3\xa9"), "chrome-edge_09 @[`{ \xc3\x84\xc3\xa9");
  EXPECT_EQ(base::AsciiUpper("firefox-Edge_09 @[`{ \xc3\xa4\xc3\x89"), "FIREFOX-EDGE_09 @[`{ \xc3\xa4\xc3\x89");
  EXPECT_EQ(base::AsciiLower(""), "");
}

TEST(Text, LowerFirstLetterLeavesAcronyms) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Connection refused", "connection refused"},
      {"SSL routines failed", "SSL routines failed"},
      {"A", "a"},
      {"already lower", "already lower"},
      {"", ""},
      {"\xc3\x84rger", "\xc3\x84rger"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::LowerFirstLetter(c.in), c.out) << c.in;
}

TEST(Text, Base64OfTheStandardVectors) {
  const struct {
    std::string_view in, out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string_view("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) EXPECT_EQ(base::Base64(c.in), c.out) << c.in;
}

}  // namespace
