// Byte-wise text helpers: ASCII only, so that no locale and no multi-byte letter changes what
// a scheme, a header name or a configuration key means.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Letters A-Z and a-z changed; every other byte, UTF-8 included, kept.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

// Go's error texts begin in lower case ("connection refused"), unless they begin with an
// acronym ("SSL routines"), whose second letter is a capital too.
std::string LowerFirstLetter(std::string text);

// Standard Base64 with padding.
std::string Base64(std::string_view data);

}  // namespace base
