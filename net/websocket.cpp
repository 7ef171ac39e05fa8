#include "net/websocket.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include "base/format.h"
#include "base/gotext.h"
#include "base/spawn.h"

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

// Beast's settings for the upgrade and after it.
void Prepare(WebSocket::Stream& ws, const HeaderList& headers, const std::string& subprotocol) {
  // The one deadline bounds the upgrade too; Beast's own timers stay off.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator([headers, subprotocol](websocket::request_type& req) {
    req.set(http::field::user_agent, "Go-http-client/1.1");
    if (!subprotocol.empty()) req.set(http::field::sec_websocket_protocol, subprotocol);
    for (const auto& [name, values] : headers) {
      if (base::CanonicalHeaderKey(name) == "Sec-Websocket-Protocol") req.erase(http::field::sec_websocket_protocol);
      if (base::CanonicalHeaderKey(name) == "User-Agent") req.erase(http::field::user_agent);
    }
    for (const auto& [name, values] : headers) {
      for (const auto& v : values) req.insert(name, v);
    }
  }));
}

// The connection was gone before any answer came: its peer, or a proxy on the way, closed it.
bool Dropped(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated;
}

// The upgrade over a dialled stream, unbounded. dropped tells a connection that ended before
// it answered.
asio::awaitable<base::Result<void>> Upgrade(WebSocket::Stream& ws, const Target& target, const std::string& resource,
                                            bool& dropped) {
  CoalescingStream& stream = ws.next_layer();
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
    dropped = Dropped(ec);
    co_return base::Fail(base::Errorf("websocket: handshake with %s: %s", target.HostPort(), base::ErrorCodeText(ec)));
  }
  co_return base::Result<void>();
}

// The dial and the upgrade, unbounded: DialWebSocket runs them under its one deadline.
asio::awaitable<base::Result<std::shared_ptr<WebSocket>>> DialAndUpgrade(
    const Target& target, const std::string& proxyUrl, const std::string& resource, const HeaderList& headers,
    const WebSocketOptions& options, PreDialed* preDialed) {
  if (preDialed) {
    if (auto conn = co_await preDialed->Take(target, proxyUrl, options.tls)) {
      Prepare(conn->Ws(), headers, options.subprotocol);
      bool dropped = false;
      auto upgraded = co_await Upgrade(conn->Ws(), target, resource, dropped);
      if (upgraded) co_return conn;
      // An answer, even a refusal, is the service's word; only a connection that died idle
      // is dialled again.
      if (!dropped) co_return base::Fail(upgraded.error());
    }
  }
  auto conn = std::make_shared<WebSocket>(co_await asio::this_coro::executor);
  Prepare(conn->Ws(), headers, options.subprotocol);
  auto dialed = co_await Dial(conn->Ws().next_layer(), target, proxyUrl, options.tls);
  if (!dialed) co_return base::Fail(dialed.error());
  bool dropped = false;
  auto upgraded = co_await Upgrade(conn->Ws(), target, resource, dropped);
  if (!upgraded) co_return base::Fail(upgraded.error());
  co_return conn;
}

}  // namespace

struct PreDialed::State {
  State(const asio::any_io_executor& ex, Clock::time_point deadline)
      : conn(std::make_shared<WebSocket>(ex)), stop(ex, deadline), ended(ex, Clock::time_point::max()) {}

  std::shared_ptr<WebSocket> conn;  // none once taken
  Target target;
  std::string proxyUrl;
  TlsConfig tls;
  bool done = false;     // the dial has ended
  bool reached = false;  // ... and its connection waits to be taken
  bool dropped = false;
  asio::steady_timer stop;   // expires at the deadline, or at once when the owner drops it
  asio::steady_timer ended;  // cancelled when the dial ends
};

namespace {

asio::awaitable<void> WaitFor(asio::steady_timer& timer) { co_await timer.async_wait(kAwait); }

// The pre-dial's task; the state outlives it and its owner both.
asio::awaitable<void> RunPreDial(std::shared_ptr<PreDialed::State> s) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (Dial(s->conn->Ws().next_layer(), s->target, s->proxyUrl, s->tls) || WaitFor(s->stop));
  s->done = true;
  s->reached = first.index() == 0 && std::get<0>(first).has_value() && !s->dropped;
  if (!s->reached) s->conn->Close();
  s->ended.cancel();
}

}  // namespace

std::unique_ptr<PreDialed> PreDial(const asio::any_io_executor& ex, const std::string& url, std::string proxyUrl,
                                   Clock::time_point deadline, TlsConfig tls) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || (parsed->scheme_id() != boost::urls::scheme::ws && parsed->scheme_id() != boost::urls::scheme::wss)) {
    return nullptr;
  }
  auto target = TargetOf(url);
  if (!target) return nullptr;
  auto state = std::make_shared<PreDialed::State>(ex, deadline);
  state->target = std::move(*target);
  state->proxyUrl = std::move(proxyUrl);
  state->tls = std::move(tls);
  base::Spawn(ex, RunPreDial(state));
  return std::unique_ptr<PreDialed>(new PreDialed(std::move(state)));
}

PreDialed::~PreDialed() {
  state_->dropped = true;
  if (!state_->done) {
    // Also when the task has not begun waiting yet: a past expiry completes its wait at once.
    state_->stop.expires_at(Clock::time_point::min());
  } else if (state_->conn) {
    state_->conn->Close();
  }
}

asio::awaitable<std::shared_ptr<WebSocket>> PreDialed::Take(const Target& target, const std::string& proxyUrl,
                                                            const TlsConfig& tls) {
  auto s = state_;
  while (!s->done) {
    co_await s->ended.async_wait(kAwait);
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) co_return nullptr;
  }
  if (!s->reached) co_return nullptr;
  s->reached = false;
  auto conn = std::move(s->conn);
  if (target.host != s->target.host || target.port != s->target.port || target.tls != s->target.tls ||
      proxyUrl != s->proxyUrl || tls.caFile != s->tls.caFile) {
    conn->Close();
    co_return nullptr;
  }
  co_return conn;
}

asio::awaitable<base::Result<std::shared_ptr<WebSocket>>> DialWebSocket(std::string url, std::string proxyUrl,
                                                                        HeaderList headers, Clock::time_point deadline,
                                                                        WebSocketOptions options) {
  // A plain function, not a coroutine: its arguments move into the coroutine's frame.
  return DialWebSocket(std::move(url), std::move(proxyUrl), std::move(headers), deadline, std::move(options),
                       std::unique_ptr<PreDialed>());
}

asio::awaitable<base::Result<std::shared_ptr<WebSocket>>> DialWebSocket(std::string url, std::string proxyUrl,
                                                                        HeaderList headers, Clock::time_point deadline,
                                                                        WebSocketOptions options,
                                                                        std::unique_ptr<PreDialed> preDialed) {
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

  auto upgraded = co_await WithDeadline(DialAndUpgrade(*target, proxyUrl, resource, headers, options, preDialed.get()),
                                        deadline, base::Fail(base::Errorf("dial %s: timed out", target->HostPort())));
  if (!upgraded) co_return base::Fail(upgraded.error());
  auto conn = std::move(*upgraded);
  // Beast does the upgrade only; every frame after it, data or control, is wsConn's.
  conn->frameBytes_ = std::max<size_t>(options.writeBufferBytes, 1);
  conn->maxMessageBytes_ = options.maxMessageBytes;
  conn->remote_ = conn->ws_.next_layer().RemoteAddress();
  conn->local_ = conn->ws_.next_layer().LocalAddress();
  co_return conn;
}

}  // namespace net
