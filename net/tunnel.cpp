/*
 * Builds the WebSocket URL of a tunnel from the service's address and a session id, and dials it,
 * optionally over a connection begun before the id is known. For that early start PreDialTunnel
 * builds the URL with an empty id, and its result goes to the four-argument DialTunnel once the
 * real URL exists. A null result is accepted there and leads to a fresh dial. Nothing is kept
 * between calls.
 */
#include "net/tunnel.h"

#include <cctype>

#include <boost/url/parse.hpp>

#include "base/text.h"

namespace net {

std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // High half first: '/' is 0x2F and becomes "%2F".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Result<std::string> TunnelUrl(std::string_view server, base::FormatString format, std::string_view sessionId) {
  auto parsed = boost::urls::parse_uri_reference(server);
  if (!parsed) return base::Fail(base::ErrorCodeText(parsed.error()));
  const auto& u = *parsed;
  std::string scheme = base::AsciiLower(u.scheme());
  // Only the four letters are replaced, so the "s" of "https" survives and gives "wss"; "ws" and
  // "wss" pass unchanged.
  if (auto at = scheme.find("http"); at != std::string::npos) scheme.replace(at, 4, "ws");

  std::string host(u.encoded_host_and_port());
  // Counts trailing digits, then looks for a colon before them: "example.com:8080" has four and
  // keeps its port, while "[::1]" ends in a bracket, has none and gets the default.
  size_t digits = 0;
  while (digits < host.size() && std::isdigit(static_cast<unsigned char>(host[host.size() - 1 - digits]))) ++digits;
  const bool hasPort = digits > 0 && digits < host.size() && host[host.size() - 1 - digits] == ':';
  if (!hasPort) host += scheme == "wss" ? ":443" : ":80";

  std::string text = scheme + "://" + host + std::string(u.encoded_path());
  if (u.has_query() && !u.encoded_query().empty()) {
    text += '?';
    text += std::string_view(u.encoded_query());
  }
  return base::Sprintf(format, text, EscapePathSegment(sessionId));
}

std::unique_ptr<PreDialed> PreDialTunnel(const asio::any_io_executor& ex, std::string_view server,
                                         base::FormatString format, std::string proxy) {
  auto url = TunnelUrl(server, format, "");
  if (!url) return nullptr;
  auto endpoint = TargetOf(*url);
  auto service = TargetOf(server);
  if (!endpoint || !service || endpoint->host != service->host || endpoint->port != service->port) return nullptr;
  // PreDial takes ws and wss only.
  return PreDial(ex, *url, std::move(proxy), Clock::now() + kTunnelDialTimeout, TlsConfig());
}

// Plain functions, not coroutines: see DialWebSocket.
asio::awaitable<base::Result<std::shared_ptr<WebSocket>>> DialTunnel(std::string url, std::string proxy,
                                                                     HeaderList headers) {
  return DialTunnel(std::move(url), std::move(proxy), std::move(headers), std::unique_ptr<PreDialed>());
}

asio::awaitable<base::Result<std::shared_ptr<WebSocket>>> DialTunnel(std::string url, std::string proxy,
                                                                     HeaderList headers,
                                                                     std::unique_ptr<PreDialed> preDialed) {
  // The TLS settings stay at their defaults, matching PreDialTunnel's: Take discards a connection
  // whose caFile differs.
  WebSocketOptions options;
  options.subprotocol = kTunnelSubprotocol;
  options.writeBufferBytes = kTunnelBufferBytes;
  // The time limit runs from this call, not from when the result is awaited.
  return DialWebSocket(std::move(url), std::move(proxy), std::move(headers), Clock::now() + kTunnelDialTimeout,
                       std::move(options), std::move(preDialed));
}

}  // namespace net
