/*
 * Checks the shape of UUID text, first by length and then byte by byte; version and variant digits
 * are not examined. Both public checks share IsHyphenated.
 */
#include "base/uuid.h"

#include <strings.h>

namespace base {
namespace {

bool IsHex(char c, bool lowerOnly) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lowerOnly && c >= 'A' && c <= 'F');
}

bool IsHyphenated(std::string_view s, bool lowerOnly) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // The hyphens leave groups of 8, 4, 4, 4 and 12 digits.
    bool hyphenAt = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphenAt ? s[i] != '-' : !IsHex(s[i], lowerOnly)) return false;
  }
  return true;
}

}  // namespace

bool IsUUID(std::string_view s) {
  switch (s.size()) {
    case 32:
      for (char c : s) {
        if (!IsHex(c, false)) return false;
      }
      return true;
    case 36: return IsHyphenated(s, false);
    case 38: return IsHyphenated(s.substr(1, 36), false);
    // The size is 45 here, so comparing 9 bytes stays inside the view.
    case 45: return ::strncasecmp(s.data(), "urn:uuid:", 9) == 0 && IsHyphenated(s.substr(9), false);
    default: return false;
  }
}

bool IsLowerCaseUUID(std::string_view s) { return IsHyphenated(s, true); }

}  // namespace base
