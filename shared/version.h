#pragma once

namespace shared {

inline constexpr const char* BuildVersion = "1.0.20";
// Sent in the SSH identification string. The tunnels offer the same text as their WebSocket
// subprotocol, from net/'s own constant, since net/ does not depend on this layer.
inline constexpr const char* ProtocolVersion = "corvane-v0.1";

}  // namespace shared
