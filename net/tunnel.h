// How a tunnel reaches its endpoint on the service: the endpoint's URL and the dial, which
// takes its arguments by value, so nothing of the caller's is borrowed across it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"
#include "net/websocket.h"

namespace net {

// Offered as the WebSocket subprotocol on every tunnel (the same text as the SSH version).
inline constexpr const char* kTunnelSubprotocol = "corvane-v0.1";
// One bound over the whole tunnel dial: resolve, connect, proxy, TLS and upgrade.
inline constexpr auto kTunnelDialTimeout = std::chrono::seconds(45);
// Frame size of the tunnels' WebSocket writes.
inline constexpr size_t kTunnelBufferBytes = 1024;

// Fills format (two "%s": the service URL, then the session id) after turning server's
// http/https into ws/wss and giving its host a port. The session id goes in as one path
// segment: anything but letters, digits and "-_.~" is percent-encoded. A server that does
// not parse gives the parser's error.
base::Result<std::string> TunnelUrl(std::string_view server, base::FormatString format, std::string_view sessionId);

// Dials a tunnel endpoint with the tunnels' settings, through proxy when it is not empty
// (never the proxy environment variables). The error is the dial's own. As with
// DialWebSocket, pass headers as a named object, not "{}".
asio::awaitable<base::Result<std::shared_ptr<WebSocket>>> DialTunnel(std::string url, std::string proxy,
                                                                     HeaderList headers);

// Starts dialling the tunnel endpoint of format (see TunnelUrl) on ex ahead of the session id
// that its upgrade needs, with the tunnels' settings and bound: only when the endpoint has the
// service's own host and port, which the session's creation reaches anyway, and a ws or wss
// URL. Nothing otherwise.
std::unique_ptr<PreDialed> PreDialTunnel(const asio::any_io_executor& ex, std::string_view server,
                                         base::FormatString format, std::string proxy);

// DialTunnel over preDialed's connection (see DialWebSocket), within the same bound.
asio::awaitable<base::Result<std::shared_ptr<WebSocket>>> DialTunnel(std::string url, std::string proxy,
                                                                     HeaderList headers,
                                                                     std::unique_ptr<PreDialed> preDialed);

// Percent-encodes s as one path segment.
std::string EscapePathSegment(std::string_view s);

}  // namespace net
