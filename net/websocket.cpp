#include "net/websocket.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include "base/format.h"
#include "base/gotext.h"

namespace net {

namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

base::Result<void> CheckHeaders(const HeaderList& headers) {
  for (const auto& [name, values] : headers) {
    bool ok = !name.empty();
    for (unsigned char c : name) ok = ok && IsTokenChar(c);
    if (!ok) return base::Fail(base::Errorf("invalid header field name \"%s\"", name));
    const std::string canonical = base::CanonicalHeaderKey(name);
    if (canonical == "Upgrade" || canonical == "Connection" || canonical == "Sec-Websocket-Key" ||
        canonical == "Sec-Websocket-Version" || canonical == "Sec-Websocket-Extensions") {
      return base::Fail(base::Errorf("websocket: duplicate header not allowed: %s", canonical));
    }
    for (const auto& v : values) {
      for (unsigned char c : v) {
        // A line break would let a value smuggle in headers of its own.
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
          return base::Fail(base::Errorf("invalid header field value for \"%s\": control character 0x%02x", name, c));
        }
      }
    }
  }
  return {};
}

namespace {

// The dial and the upgrade, unbounded: DialWebSocket runs them under its one deadline.
asio::awaitable<base::Result<void>> DialAndUpgrade(WebSocket::Stream& ws, const Target& target,
                                                   const std::string& proxyUrl, const std::string& resource,
                                                   const WebSocketOptions& options) {
  CoalescingStream& stream = ws.next_layer();
  auto dialed = co_await Dial(stream, target, proxyUrl, options.tls);
  if (!dialed) co_return base::Fail(dialed.error());
  // wsConn reads the frames itself, from the socket: none may be left in Beast's buffer.
  stream.ReadHeadOnly();
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, target.HostPort(), resource, kAwait);
  if (ec) {
    stream.Close();
    if (ec == websocket::error::upgrade_declined) {
      co_return base::Fail(
          base::Errorf("websocket: bad handshake: HTTP %d %s", res.result_int(), std::string(res.reason())));
    }
    if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
      co_return base::Fail(
          base::Errorf("websocket: bad handshake: HTTP %d: %s", res.result_int(), base::ErrorCodeText(ec)));
    }
    co_return base::Fail(base::Errorf("websocket: handshake with %s: %s", target.HostPort(), base::ErrorCodeText(ec)));
  }
  co_return base::Result<void>();
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<WebSocket>>> DialWebSocket(std::string url, std::string proxyUrl,
                                                                        HeaderList headers, Clock::time_point deadline,
                                                                        WebSocketOptions options) {
  auto checked = CheckHeaders(headers);
  if (!checked) co_return base::Fail(checked.error());
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return base::Fail(base::Errorf("websocket: invalid URL: %s", base::ErrorCodeText(parsed.error())));
  if (parsed->scheme_id() != boost::urls::scheme::ws && parsed->scheme_id() != boost::urls::scheme::wss) {
    co_return base::Fail(base::Errorf("websocket: bad scheme \"%s\"", std::string(parsed->scheme())));
  }
  auto target = TargetOf(url);
  if (!target) co_return base::Fail(target.error());
  std::string resource(parsed->encoded_path());
  if (resource.empty()) resource = "/";
  if (parsed->has_query()) resource += "?" + std::string(parsed->encoded_query());

  auto conn = std::make_shared<WebSocket>(co_await asio::this_coro::executor);
  auto& ws = conn->ws_;
  // The one deadline bounds the upgrade too; Beast's own timers stay off.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws.set_option(
      websocket::stream_base::decorator([headers, subprotocol = options.subprotocol](websocket::request_type& req) {
        req.set(http::field::user_agent, "Go-http-client/1.1");
        if (!subprotocol.empty()) req.set(http::field::sec_websocket_protocol, subprotocol);
        for (const auto& [name, values] : headers) {
          if (base::CanonicalHeaderKey(name) == "Sec-Websocket-Protocol")
            req.erase(http::field::sec_websocket_protocol);
          if (base::CanonicalHeaderKey(name) == "User-Agent") req.erase(http::field::user_agent);
        }
        for (const auto& [name, values] : headers) {
          for (const auto& v : values) req.insert(name, v);
        }
      }));
  // Beast does the upgrade only; every frame after it, data or control, is wsConn's.
  conn->frameBytes_ = std::max<size_t>(options.writeBufferBytes, 1);
  conn->maxMessageBytes_ = options.maxMessageBytes;

  auto upgraded = co_await WithDeadline(DialAndUpgrade(ws, *target, proxyUrl, resource, options), deadline,
                                        base::Errorf("dial %s: timed out", target->HostPort()));
  if (!upgraded) co_return base::Fail(upgraded.error());
  conn->remote_ = ws.next_layer().RemoteAddress();
  conn->local_ = ws.next_layer().LocalAddress();
  co_return conn;
}

}  // namespace net
