// The frame-header parse on its own, against a reading of RFC 6455 (5.2) written apart from
// it: a frame header is 2 bytes, then 2 or 8 more for a length of 126 or 127 (big-endian),
// then 4 for a masking key; a client that agreed no extension refuses reserved bits, a
// masked frame from the server, opcodes 3-7 and 11-15, and a control frame that is
// fragmented or carries more than 125 bytes. Every verdict, for every prefix of the input,
// must be the one that reading gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <variant>

#include "net/ws_frame.h"

namespace {

namespace ws = boost::beast::websocket;

[[noreturn]] void Broken(const char* what, size_t size) {
  std::fprintf(stderr, "%s (%zu bytes at hand)\n", what, size);
  std::abort();
}

// The header length as the RFC's figure lays it out.
size_t HeaderLength(uint8_t lengthByte, bool masked) {
  size_t n = 2;
  if ((lengthByte & 0x7f) == 126) n += 2;
  if ((lengthByte & 0x7f) == 127) n += 8;
  if (masked) n += 4;
  return n;
}

uint64_t BigEndian(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (uint8_t byte : b) v = v * 256 + byte;
  return v;
}

// The first rule the header breaks, in the order the client checks them; none if it is sound.
std::optional<ws::error> FirstFault(uint8_t b0, uint8_t b1, uint64_t length) {
  const bool fin = b0 >> 7, rsv = (b0 >> 4) & 7, masked = b1 >> 7;
  const unsigned opcode = b0 & 15;
  if (rsv) return ws::error::bad_reserved_bits;
  if (masked) return ws::error::bad_masked_frame;
  switch (opcode) {
    case 0:
    case 1:
    case 2: return std::nullopt;
    case 8:
    case 9:
    case 10:
      if (!fin) return ws::error::bad_control_fragment;
      if (length > 125) return ws::error::bad_control_size;
      return std::nullopt;
    default: return ws::error::bad_opcode;
  }
}

void Check(std::span<const uint8_t> in) {
  const auto got = net::ParseServerFrameHeader(in);
  if (in.size() < 2) {
    const auto* need = std::get_if<net::WsNeedBytes>(&got);
    if (!need || need->total != 2) Broken("fewer than 2 bytes must ask for 2", in.size());
    return;
  }
  const size_t head = HeaderLength(in[1], in[1] & 0x80);
  if (in.size() < head) {
    const auto* need = std::get_if<net::WsNeedBytes>(&got);
    if (!need) Broken("a header cut short must ask for more", in.size());
    if (need->total != head) Broken("asks for other than the header's length", in.size());
    if (need->total <= in.size() || need->total > 14) Broken("asks for bytes it has, or past 14", in.size());
    return;
  }
  const size_t extra = head - 2 - ((in[1] & 0x80) ? 4 : 0);
  const uint64_t length = extra == 0 ? (in[1] & 0x7f) : BigEndian(in.subspan(2, extra));
  if (const auto fault = FirstFault(in[0], in[1], length)) {
    const auto* bad = std::get_if<net::WsFrameError>(&got);
    if (!bad) Broken("a broken header passes", in.size());
    if (bad->error != *fault) Broken("a broken header fails with another error", in.size());
    if (bad->closeCode != 1002) Broken("a broken header is not a protocol error (1002)", in.size());
    return;
  }
  const auto* h = std::get_if<net::WsFrameHeader>(&got);
  if (!h) Broken("a sound header fails or asks for more", in.size());
  if (h->headerLength != head) Broken("header length", in.size());
  if (h->payloadLength != length) Broken("payload length", in.size());
  if (h->fin != bool(in[0] & 0x80)) Broken("FIN", in.size());
  if (h->opcode != (in[0] & 0x0f)) Broken("opcode", in.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every prefix: the parse sees a header arrive a byte at a time as well as whole.
  const std::span<const uint8_t> in(data, size);
  for (size_t n = 0; n <= std::min<size_t>(size, 16); ++n) Check(in.first(n));
  if (size > 16) Check(in);
  return 0;
}
