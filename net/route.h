// Where a dial goes: the target a URL names, and the proxy that carries it there under the
// rules of the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace net {

// Where a dial goes: the host as written in the URL (brackets of IPv6 removed) and a port.
struct Target {
  std::string host;
  uint16_t port = 0;
  bool tls = false;

  // host:port as it goes on the wire, "[::1]:443" for IPv6.
  std::string HostPort() const;
};

// Reads scheme, host and port of a URL; the port defaults to 80 for http/ws and 443 for
// https/wss, the scheme in any letter case. Other schemes fail.
base::Result<Target> TargetOf(std::string_view url);

// Whose proxy rules a dial follows; both reach the proxy of an http, https (TLS to the proxy,
// verified as any server), socks5 or socks5h URL.
enum class ProxyRules {
  // Gorilla's WebSocket dialer, the tunnels': CONNECT through an HTTP proxy for every target;
  // a login goes along only when it has a password.
  kWebSocket,
  // Go's HTTP transport, the API requests': CONNECT for https targets only, while a plain
  // http target's requests go to the proxy itself, in absolute form; a login goes along
  // with or without a password.
  kHttpRequests,
};

// How the first hop is reached: directly, or the proxy of a proxy URL.
struct Proxy {
  enum Kind { kNone, kHttp, kSocks5 } kind = kNone;
  Target hop;  // tls: an https proxy
  std::string user, password;
  bool hasUser = false, hasPassword = false;

  // The Proxy-Authorization value an HTTP proxy gets under rules, or "" for none.
  std::string Authorization(ProxyRules rules) const;
};

// Reads a proxy URL; "" is a direct connection. The scheme in any letter case, the login up
// to the authority's last "@", as Go reads them. Errors never show the password.
base::Result<Proxy> ParseProxy(const std::string& proxyUrl);

}  // namespace net
