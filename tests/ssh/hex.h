/*
 * Turns hex text into bytes and back for tests; input must be hex digits of either case, an odd
 * last digit is dropped, and output is lower case.
 */
#pragma once

#include <string>
#include <string_view>

#include "ssh/wire.h"

namespace sshtest {

inline ssh::Bytes Hex(std::string_view h) {
  ssh::Bytes out;
  // Setting bit 0x20 folds upper case onto lower, so B and b both give 11.
  auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(v(h[i]) << 4 | v(h[i + 1])));
  return out;
}

inline std::string ToHex(std::span<const uint8_t> b) {
  static const char k[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += k[x >> 4];
    s += k[x & 15];
  }
  return s;
}

}  // namespace sshtest
