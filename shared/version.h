#pragma once

namespace shared {

inline constexpr const char* BuildVersion = "1.0.20";
// Sent in the SSH identification string and offered as the WebSocket subprotocol.
inline constexpr const char* ProtocolVersion = "corvane-v0.1";

}  // namespace shared
