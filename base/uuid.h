#pragma once

#include <string_view>

namespace base {

// The UUID forms the service accepts, hex digits in either case: 32 digits; the 36-character
// form with hyphens; that form inside any two enclosing characters (braces are meant);
// "urn:uuid:" in any case followed by the 36-character form.
bool IsUUID(std::string_view text);

// Exactly the 36-character form in lower-case hex.
bool IsLowerCaseUUID(std::string_view text);

}  // namespace base
