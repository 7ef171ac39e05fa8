#include "net/dial.h"

#include "base/format.h"
#include "net/http_connect.h"
#include "net/socks5.h"
#include "net/tcp_dial.h"

namespace net {

asio::awaitable<base::Result<Dialed>> Dial(CoalescingStream& stream, const Target& target, const std::string& proxyUrl,
                                           const TlsConfig& tls, ProxyRules rules) {
  auto proxy = ParseProxy(proxyUrl);
  if (!proxy) co_return base::Fail(proxy.error());
  const Target& hop = proxy->kind == Proxy::kNone ? target : proxy->hop;
  // Every step up to the target's TLS names the first hop in its errors.
  const std::string hopText = proxy->kind == Proxy::kNone ? "dial tcp " + hop.HostPort() : "proxy " + hop.HostPort();
  auto onHop = [&hopText](const base::Error& e) { return base::Fail(base::Errorf("%s: %s", hopText, e.Message())); };

  auto socket = co_await DialTcp(hop.host, std::to_string(hop.port));
  if (!socket) co_return onHop(socket.error());
  stream.Adopt(std::move(*socket));

  // One set of certificate checks for the proxy and the target, made when first needed.
  std::shared_ptr<asio::ssl::context> ctx;
  auto context = [&]() -> base::Result<void> {
    if (ctx) return {};
    auto made = NewTlsContext(tls);
    if (!made) return base::Fail(made.error());
    ctx = std::move(*made);
    return {};
  };

  if (proxy->hop.tls) {
    if (auto made = context(); !made) co_return base::Fail(made.error());
    auto r = co_await TlsHandshake(stream.AddProxyTls(ctx), proxy->hop.host);
    if (!r) co_return base::Fail(base::Errorf("%s: %w", hopText, r.error()));
  }

  Dialed dialed;
  const std::string authorization = proxy->Authorization(rules);
  if (proxy->kind == Proxy::kHttp && !target.tls && rules == ProxyRules::kHttpRequests) {
    // Many proxies allow CONNECT only to port 443; a plain request they forward anywhere.
    dialed.absoluteForm = true;
    dialed.proxyAuthorization = authorization;
  } else if (proxy->kind == Proxy::kHttp) {
    auto r = co_await HttpConnect(stream.FirstHop(), target, authorization);
    if (!r) co_return onHop(r.error());
  } else if (proxy->kind == Proxy::kSocks5) {
    auto r = co_await Socks5Connect(stream.FirstHop(), target, *proxy);
    if (!r) co_return onHop(r.error());
  }

  if (target.tls) {
    if (auto made = context(); !made) co_return base::Fail(made.error());
    // The name checked is the service's, also behind a proxy.
    auto r = co_await TlsHandshake(stream.AddTls(ctx), target.host);
    if (!r) co_return base::Fail(r.error());
  }
  co_return dialed;
}

}  // namespace net
