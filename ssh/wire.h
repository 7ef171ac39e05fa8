// The one bounds-checked reader and writer: every byte of an SSH message is parsed or
// produced through these.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ssh {

// Largest packet accepted; RFC 4253 section 6.1 asks for at least 35000 bytes, and peers
// (Go, OpenSSH) send at most 256 KiB.
inline constexpr uint32_t kMaxPacket = 256 * 1024;
// Bound on a packet's payload this client produces.
inline constexpr uint32_t kMaxPayloadOut = 64 * 1024;

using Bytes = std::vector<uint8_t>;

inline std::string_view AsView(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline std::span<const uint8_t> AsSpan(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads from a borrowed buffer. A read past the end sets the sticky failure flag and yields
// zero values, so a message is parsed straight through and checked once with Ok().
class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> data) : data_(data) {}
  explicit WireReader(std::string_view data) : data_(AsSpan(data)) {}

  uint8_t Byte();
  bool Bool() { return Byte() != 0; }
  uint32_t Uint32();
  uint64_t Uint64();
  // A length-prefixed string, borrowed from the buffer.
  std::span<const uint8_t> String();
  std::string_view StringView() { return AsView(String()); }
  std::string StringCopy() { return std::string(StringView()); }
  // An mpint as its big-endian magnitude without leading zeros; negative values fail.
  std::span<const uint8_t> Mpint();
  std::vector<std::string> NameList();
  std::span<const uint8_t> Raw(size_t n);
  std::span<const uint8_t> Rest();

  bool Ok() const { return ok_; }
  bool Empty() const { return pos_ == data_.size(); }
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class WireWriter {
 public:
  WireWriter() = default;
  explicit WireWriter(uint8_t msgType) { Byte(msgType); }

  WireWriter& Byte(uint8_t v) {
    buf_.push_back(v);
    return *this;
  }
  WireWriter& Bool(bool v) { return Byte(v ? 1 : 0); }
  WireWriter& Uint32(uint32_t v);
  WireWriter& Uint64(uint64_t v);
  WireWriter& String(std::span<const uint8_t> s);
  WireWriter& String(std::string_view s) { return String(AsSpan(s)); }
  // Writes a non-negative integer given as big-endian magnitude (leading zeros allowed).
  WireWriter& Mpint(std::span<const uint8_t> magnitude);
  WireWriter& NameList(const std::vector<std::string>& names);
  WireWriter& Raw(std::span<const uint8_t> b);
  WireWriter& Raw(std::string_view b) { return Raw(AsSpan(b)); }

  const Bytes& Data() const& { return buf_; }
  Bytes Take() { return std::move(buf_); }

 private:
  Bytes buf_;
};

inline void PutUint32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline uint32_t GetUint32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace ssh
