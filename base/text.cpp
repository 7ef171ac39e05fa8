/*
 * Changes letter case by byte arithmetic on a copy of the text, and encodes Base64 through
 * OpenSSL.
 */
#include "base/text.h"

#include <openssl/evp.h>

namespace base {
namespace {
// Plain range tests: std::isupper would depend on the locale and is undefined for negative char
// values.
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (IsUpper(c)) c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (IsLower(c)) c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string LowerFirstLetter(std::string text) {
  // "Connection refused" is changed, "SSL routines" is kept, and a lone capital is lowered.
  if (!text.empty() && IsUpper(text[0]) && (text.size() < 2 || !IsUpper(text[1])))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string Base64(std::string_view data) {
  // EVP_EncodeBlock writes a terminating NUL after the 4 bytes per 3 of input.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  // The count leaves out the NUL: 4 input bytes get 4 * 2 + 1 = 9 bytes of room and keep 8.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace base
