/*
 * Encodes and decodes the field types of SSH messages. Reads go through Raw(), and after a failure
 * ok_ stays false and further reads give zero or empty, so a caller can read several fields and
 * check Ok() once. Writers append to buf_ and can be chained.
 */
#include "ssh/wire.h"

namespace ssh {

uint8_t WireReader::Byte() {
  auto b = Raw(1);
  return b.empty() ? 0 : b[0];
}

uint32_t WireReader::Uint32() {
  auto b = Raw(4);
  return b.empty() ? 0 : GetUint32(b.data());
}

uint64_t WireReader::Uint64() {
  uint64_t hi = Uint32();
  return hi << 32 | Uint32();
}

std::span<const uint8_t> WireReader::Raw(size_t n) {
  // Compared by subtraction, as pos_ + n could overflow; pos_ never passes the end.
  if (!ok_ || n > data_.size() - pos_) {
    ok_ = false;
    return {};
  }
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::span<const uint8_t> WireReader::Rest() { return Raw(Remaining()); }

std::span<const uint8_t> WireReader::String() {
  uint32_t n = Uint32();
  return Raw(n);
}

std::span<const uint8_t> WireReader::Mpint() {
  auto b = String();
  // A set top bit means a negative number, which is refused.
  if (!b.empty() && (b[0] & 0x80) != 0) {
    ok_ = false;
    return {};
  }
  while (!b.empty() && b[0] == 0) b = b.subspan(1);
  return b;
}

std::vector<std::string> WireReader::NameList() {
  std::vector<std::string> out;
  auto s = StringView();
  // An empty string is an empty list, not one empty name; "a,,b" gives three names, the middle one
  // empty.
  if (!ok_ || s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

WireWriter& WireWriter::Uint32(uint32_t v) {
  uint8_t b[4];
  PutUint32(b, v);
  buf_.insert(buf_.end(), b, b + 4);
  return *this;
}

WireWriter& WireWriter::Uint64(uint64_t v) {
  Uint32(uint32_t(v >> 32));
  return Uint32(uint32_t(v));
}

WireWriter& WireWriter::String(std::span<const uint8_t> s) {
  Uint32(uint32_t(s.size()));
  return Raw(s);
}

WireWriter& WireWriter::Mpint(std::span<const uint8_t> magnitude) {
  while (!magnitude.empty() && magnitude[0] == 0) magnitude = magnitude.subspan(1);
  // The zero byte keeps the number positive: 0x80 is written with length 2 as 00 80. Zero has
  // length 0.
  bool pad = !magnitude.empty() && (magnitude[0] & 0x80) != 0;
  Uint32(uint32_t(magnitude.size() + (pad ? 1 : 0)));
  if (pad) Byte(0);
  return Raw(magnitude);
}

WireWriter& WireWriter::NameList(const std::vector<std::string>& names) {
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += ',';
    joined += names[i];
  }
  // Names must not contain commas, or they are read back split.
  return String(joined);
}

WireWriter& WireWriter::Raw(std::span<const uint8_t> b) {
  buf_.insert(buf_.end(), b.begin(), b.end());
  return *this;
}

}  // namespace ssh
