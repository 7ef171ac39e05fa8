#include "base/uuid.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(IsUUID, AcceptsTheFourForms) {
  for (const char* ok : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                         "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                         "x0f8fad5b-d9cb-469f-a165-70867728950ey", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
                         "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    EXPECT_TRUE(IsUUID(ok)) << ok;
  }
  for (const char* bad : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b+d9cb-469f-a165-70867728950e",
                          "0f8fad5b-d9cb-469f-a165_70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g",
                          "urx:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5bd9cb469fa16570867728950"}) {
    EXPECT_FALSE(IsUUID(bad)) << bad;
  }
}

TEST(IsLowerCaseUUID, OnlyTheHyphenatedLowerCaseForm) {
  EXPECT_TRUE(IsLowerCaseUUID("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(IsLowerCaseUUID("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_FALSE(IsLowerCaseUUID("0f8fad5bd9cb469fa16570867728950e"));
  EXPECT_FALSE(IsLowerCaseUUID("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
}

}  // namespace
}  // namespace base
