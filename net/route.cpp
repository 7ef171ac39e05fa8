#include "net/route.h"

#include <algorithm>
#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>

#include "base/format.h"
#include "base/text.h"

namespace net {

namespace {

std::string HostOf(const boost::urls::url_view& u) {
  if (u.host_type() == boost::urls::host_type::ipv6) return u.host_ipv6_address().to_string();
  return u.host();
}

base::Result<uint16_t> PortOf(const boost::urls::url_view& u, uint16_t fallback) {
  if (!u.has_port() || u.port().empty()) return fallback;
  unsigned v = 0;
  auto p = u.port();
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || end != p.data() + p.size() || v > 65535) {
    return base::Fail(base::Errorf("invalid port \"%s\"", std::string(p)));
  }
  return static_cast<uint16_t>(v);
}

// Go's URL parser ends the user information at the authority's last "@", so a password may
// hold a raw "@"; the URL grammar ends it at the first. Earlier ones are escaped to agree.
std::string EscapeInnerAts(const std::string& url) {
  const size_t start = url.find("://");
  if (start == std::string::npos) return url;
  const size_t from = start + 3;
  const size_t end = std::min(url.find_first_of("/?#", from), url.size());
  const size_t last = url.rfind('@', end - 1);
  if (last == std::string::npos || last < from) return url;
  std::string out = url;
  for (size_t i = last; i-- > from;) {
    if (out[i] == '@') out.replace(i, 1, "%40");
  }
  return out;
}

}  // namespace

std::string Target::HostPort() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

base::Result<Target> TargetOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return base::Fail(base::Errorf("invalid URL: %s", base::ErrorCodeText(parsed.error())));
  const auto& u = *parsed;
  Target t;
  uint16_t defaultPort = 0;
  // scheme_id ignores case: "HTTPS://h" is https, as Go's URL parser reads it.
  switch (u.scheme_id()) {
    case boost::urls::scheme::http:
    case boost::urls::scheme::ws: defaultPort = 80; break;
    case boost::urls::scheme::https:
    case boost::urls::scheme::wss:
      defaultPort = 443;
      t.tls = true;
      break;
    default: return base::Fail(base::Errorf("unsupported URL scheme \"%s\"", std::string(u.scheme())));
  }
  t.host = HostOf(u);
  if (t.host.empty()) return base::Fail("invalid URL: no host");
  auto port = PortOf(u, defaultPort);
  if (!port) return base::Fail(port.error());
  t.port = *port;
  return t;
}

std::string Proxy::Authorization(ProxyRules rules) const {
  // Go's transport sends a login without a password too; gorilla's dialer does not.
  const bool login = rules == ProxyRules::kHttpRequests ? hasUser : hasPassword;
  return login ? "Basic " + base::Base64(user + ":" + password) : "";
}

base::Result<Proxy> ParseProxy(const std::string& proxyUrl) {
  Proxy p;
  if (proxyUrl.empty()) return p;
  const std::string text = EscapeInnerAts(proxyUrl);  // parsed views point into it
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return base::Fail(base::Errorf("invalid proxy URL: %s", base::ErrorCodeText(parsed.error())));
  const auto& u = *parsed;
  const std::string scheme = base::AsciiLower(u.scheme());
  uint16_t defaultPort = 0;
  if (scheme == "http" || scheme == "https") {
    p.kind = Proxy::kHttp;
    p.hop.tls = scheme == "https";
    defaultPort = p.hop.tls ? 443 : 80;
  } else if (scheme == "socks5" || scheme == "socks5h") {
    // Both leave the name to the proxy: the target's host goes out as written.
    p.kind = Proxy::kSocks5;
    defaultPort = 1080;
  } else {
    return base::Fail(base::Errorf("proxy: unknown scheme: %s", scheme));
  }
  p.hop.host = HostOf(u);
  if (p.hop.host.empty()) return base::Fail("invalid proxy URL: no host");
  auto port = PortOf(u, defaultPort);
  if (!port) return base::Fail(base::Errorf("invalid proxy URL: %s", port.error()));
  p.hop.port = *port;
  if (u.has_userinfo()) {
    p.hasUser = true;
    p.user = u.user();
    p.hasPassword = u.has_password();
    p.password = u.password();
  }
  return p;
}

}  // namespace net
