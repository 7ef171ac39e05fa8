/*
 * Decodes one frame header in two phases: the size tests ask for more bytes until the header is
 * whole, then the protocol tests run in order and the first failure picks the error.
 */
#include "net/ws_frame.h"

namespace net {

WsHeaderParse ParseServerFrameHeader(std::span<const uint8_t> bytes) {
  namespace ws = boost::beast::websocket;
  if (bytes.size() < 2) return WsNeedBytes{2};
  const uint8_t b0 = bytes[0], b1 = bytes[1];
  const bool fin = (b0 & 0x80) != 0, masked = (b1 & 0x80) != 0;
  const uint8_t opcode = b0 & 0x0f;
  uint64_t len = b1 & 0x7f;
  // A 7-bit length of 126 puts two more length bytes in the header, so head is 4; 127 with a mask
  // gives the maximum, 14.
  const size_t head = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + (masked ? 4 : 0);
  if (bytes.size() < head) return WsNeedBytes{head};
  if (len == 126) {
    len = (uint64_t(bytes[2]) << 8) | bytes[3];
  } else if (len == 127) {
    len = 0;
    for (size_t i = 2; i < 10; ++i) len = (len << 8) | bytes[i];
  }
  // No extension was agreed, and a server never masks.
  if (b0 & 0x70) return WsFrameError{ws::error::bad_reserved_bits, 1002};
  if (masked) return WsFrameError{ws::error::bad_masked_frame, 1002};
  if (IsControlOpcode(opcode)) {
    // Control opcodes run from 8 to 15 here; only 8, 9 and 10 pass.
    if (opcode > kOpPong) return WsFrameError{ws::error::bad_opcode, 1002};
    if (!fin) return WsFrameError{ws::error::bad_control_fragment, 1002};
    if (len > 125) return WsFrameError{ws::error::bad_control_size, 1002};
  } else if (opcode != kOpContinuation && opcode != kOpText && opcode != kOpBinary) {
    return WsFrameError{ws::error::bad_opcode, 1002};
  }
  return WsFrameHeader{fin, opcode, len, head};
}

}  // namespace net
