// The header of a WebSocket frame from the server, read from the bytes at hand with no I/O
// and no state, so that it can be tested and fuzzed on its own. The checks that need the
// message around the frame (continuation order, size cap) are the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include <boost/beast/websocket/error.hpp>

namespace net {

constexpr uint8_t kOpContinuation = 0x0, kOpText = 0x1, kOpBinary = 0x2, kOpClose = 0x8, kOpPing = 0x9, kOpPong = 0xa;

inline bool IsControlOpcode(uint8_t opcode) { return opcode >= 8; }

// The header is this many bytes (2 to 14), more than are at hand.
struct WsNeedBytes {
  size_t total;
  bool operator==(const WsNeedBytes&) const = default;
};

struct WsFrameHeader {
  bool fin;
  uint8_t opcode;
  uint64_t payloadLength;
  size_t headerLength;  // the payload starts here
  bool operator==(const WsFrameHeader&) const = default;
};

// A frame that breaks the protocol, and the status code of the close message that says so.
struct WsFrameError {
  boost::beast::websocket::error error;
  uint16_t closeCode;
  bool operator==(const WsFrameError&) const = default;
};

using WsHeaderParse = std::variant<WsNeedBytes, WsFrameHeader, WsFrameError>;

// Reads the frame header at the start of bytes. A header is judged only once it is whole,
// so a stream that ends inside one fails as a cut stream, not as a broken frame.
WsHeaderParse ParseServerFrameHeader(std::span<const uint8_t> bytes);

}  // namespace net
