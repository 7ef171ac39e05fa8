/*
 * Takes one client connection from a URL to a byte stream. Dial reads the proxy URL, connects the
 * socket to the first hop, starts TLS to an https proxy, asks for a tunnel by CONNECT or SOCKS5
 * where one is needed, and starts the target's TLS last, inside what came before. Writes then pass
 * through a shared queue that sends one at a time and gathers the rest behind it; its completions
 * may run after the transport is gone. A Watchdog bounds the dial by closing the socket under it.
 * Nothing here is locked, so calls and completions must not run concurrently.
 */
#include "net/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <charconv>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>

#include "base/format.h"
#include "base/tcp_stream.h"
#include "base/text.h"

// GCC 12 with sanitizers pairs Asio's coroutine-frame operator delete with the wrong new
// and warns; the frame allocator is Asio's own on both sides.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace net {

namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

namespace {

// Gives an IPv6 literal without its brackets, "::1" for "[::1]", because the resolver,
// make_address and the certificate check take the bare form. HostPort puts the brackets back.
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

const char* SocksReplyText(uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply code";
  }
}

// How the first hop is reached: directly, or the proxy of proxyUrl.
struct Proxy {
  enum Kind { kNone, kHttp, kSocks5 } kind = kNone;
  Target hop;  // tls: an https proxy
  std::string user, password;
  bool hasUser = false, hasPassword = false;
};

// Go's URL parser ends the user information at the authority's last "@", so a password may
// hold a raw "@"; the URL grammar ends it at the first. Earlier ones are escaped to agree.
std::string EscapeInnerAts(const std::string& url) {
  const size_t start = url.find("://");
  if (start == std::string::npos) return url;
  const size_t from = start + 3;
  // The authority ends at the first "/", "?" or "#", or at the end of the text; an "@" in the path
  // or query is no separator and stays as it is.
  const size_t end = std::min(url.find_first_of("/?#", from), url.size());
  const size_t last = url.rfind('@', end - 1);
  if (last == std::string::npos || last < from) return url;
  std::string out = url;
  for (size_t i = last; i-- > from;) {
    if (out[i] == '@') out.replace(i, 1, "%40");
  }
  return out;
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
    // The accessors undo percent escapes, including the "%40" put in by EscapeInnerAts, so user
    // and password hold the characters that were meant.
    p.user = u.user();
    p.hasPassword = u.has_password();
    p.password = u.password();
  }
  return p;
}

// Starts TLS on s as a client of host, whose certificate must carry that name or address.
template <class Stream>
asio::awaitable<base::Result<void>> Handshake(Stream& s, const std::string& host) {
  SSL* ssl = s.native_handle();
  // The chain alone would accept any valid certificate: the name must match too.
  error_code aec;
  // The expected peer has to be set before the handshake, as verification happens during it. An
  // address is compared with the certificate's addresses; a name is compared with its names and
  // also sent as SNI, so that a server with several certificates can pick the right one.
  asio::ip::make_address(host, aec);
  if (!aec) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, kAwait);
  if (hec) {
    // OpenSSL keeps the verification result apart from the handshake's error. Looking at it first
    // lets the message name the reason, an expired certificate for example, instead of a general
    // handshake failure.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      co_return base::Fail(
          base::Errorf("tls: certificate of %s not accepted: %s", host, X509_verify_cert_error_string(verify)));
    }
    co_return base::Fail(base::Errorf("tls handshake with %s: %s", host, base::ErrorCodeText(hec)));
  }
  co_return base::Result<void>();
}

}  // namespace

std::string Target::HostPort() const {
  // A colon in the host means an IPv6 address; without brackets its last group could not be told
  // from the port.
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
    case boost::urls::scheme::ws:
      defaultPort = 80;
      break;
    case boost::urls::scheme::https:
    case boost::urls::scheme::wss:
      defaultPort = 443;
      t.tls = true;
      break;
    default:
      return base::Fail(base::Errorf("unsupported URL scheme \"%s\"", std::string(u.scheme())));
  }
  t.host = HostOf(u);
  if (t.host.empty()) return base::Fail("invalid URL: no host");
  auto port = PortOf(u, defaultPort);
  if (!port) return base::Fail(port.error());
  t.port = *port;
  return t;
}

void Transport::Close() {
  if (!socket_.is_open()) return;
  error_code ec;
  socket_.close(ec);
}

// Cancelling one write ends writing for the whole connection: part of its bytes may already be on
// the wire, and anything sent after a broken-off frame would be misread. An earlier error is kept,
// as it is the cause.
void Transport::WriteQueue::Abort() {
  if (!error) error = asio::error::operation_aborted;
  cancel.emit(asio::cancellation_type::terminal);
}

void Transport::WriteQueue::Complete(Waiter w, error_code ec) {
  // The hook would call Abort, so it must go before the handler runs: a cancellation arriving
  // later belongs to some other operation and must not end the connection through this finished
  // write.
  auto slot = asio::get_associated_cancellation_slot(w.handler);
  if (slot.is_connected()) slot.clear();
  // A failed write reports 0 bytes even if some were sent; a good one reports its own size, not
  // that of the batch it left in.
  const size_t n = ec ? 0 : w.n;
  asio::dispatch(asio::append(std::move(w.handler), ec, n));
}

// Follows the progress through the blank line across reads. async_read_some asks for at most 4 -
// headerMatched_ bytes: after "\r\n" that is 2, so a read can complete the blank line but never
// pass it.
void Transport::SeeHeaderBytes(asio::const_buffer piece) {
  static constexpr char kEnd[] = "\r\n\r\n";
  const auto* p = static_cast<const char*>(piece.data());
  for (size_t i = 0; i < piece.size() && headerOnly_; ++i) {
    if (p[i] == kEnd[headerMatched_]) {
      if (++headerMatched_ == 4) headerOnly_ = false;
    } else {
      // The byte that breaks a match may begin a new one: after "\r\n\r" a second "\r" leaves 1
      // matched, not 0.
      headerMatched_ = p[i] == '\r' ? 1 : 0;
    }
  }
}

// Called when the queue is idle. The caller's bytes are not copied, so they must stay valid until
// the handler runs, as Asio asks of any write.
void Transport::WriteInPlace(asio::const_buffer b, WriteHandler handler) {
  auto g = writes_;
  auto slot = asio::get_associated_cancellation_slot(handler);
  // The hook holds the queue and not the transport, which may be destroyed while the write is
  // still in flight.
  if (slot.is_connected()) slot.assign([g](asio::cancellation_type) { g->Abort(); });
  std::vector<Waiter> batch;
  batch.push_back(Waiter{std::move(handler), b.size()});
  Send(std::move(batch), b);
}

// Takes a write whose bytes async_write_some has already appended to pending. If one is in flight,
// the handler waits for the next batch; otherwise the batch starts here, as when a frame's header
// and payload come as two buffers on an idle connection.
void Transport::Wait(Waiter w) {
  auto g = writes_;
  if (g->error) {
    g->pending.clear();
    // Posted, because a handler must not run inside the call that starts its operation.
    asio::post(g->ex, [g, w = std::move(w)]() mutable { WriteQueue::Complete(std::move(w), g->error); });
    return;
  }
  auto slot = asio::get_associated_cancellation_slot(w.handler);
  if (slot.is_connected()) slot.assign([g](asio::cancellation_type) { g->Abort(); });
  g->waiting.push_back(std::move(w));
  if (!g->sending) {
    // The bytes being sent move to a vector of their own. Later writes append to pending, which
    // may reallocate, and that must not touch memory the socket is still reading.
    g->inFlight.swap(g->pending);
    g->pending.clear();
    std::vector<Waiter> batch;
    batch.swap(g->waiting);
    Send(std::move(batch), asio::buffer(g->inFlight));
  }
}

void Transport::Send(std::vector<Waiter> batch, asio::const_buffer data) {
  auto g = writes_;
  g->sending = true;
  // The transport may be gone when this runs; g is not.
  auto sent = [this, g, batch = std::move(batch)](error_code ec, size_t) mutable {
    g->sending = false;
    if (ec && !g->error) g->error = ec;
    // Sending the gathered bytes would need the streams of a transport that no longer exists, so
    // their writers are failed instead. This check must come before the call to Send below.
    if (!g->error && !g->pending.empty() && !g->alive) g->error = asio::error::operation_aborted;
    std::vector<Waiter> failed;
    if (g->error) {
      g->pending.clear();
      failed.swap(g->waiting);
    } else if (!g->pending.empty()) {
      g->inFlight.swap(g->pending);
      g->pending.clear();
      std::vector<Waiter> next;
      next.swap(g->waiting);
      // The next batch starts before the finished handlers are called. A handler that writes again
      // then finds sending set and queues behind it, instead of starting a second write in
      // parallel.
      Send(std::move(next), asio::buffer(g->inFlight));
    }
    for (auto& w : batch) WriteQueue::Complete(std::move(w), g->error);
    for (auto& w : failed) WriteQueue::Complete(std::move(w), g->error);
  };
  // Binds the write to the queue's own signal, which is how Abort reaches the operation in flight
  // whichever waiter was cancelled.
  auto token = asio::bind_cancellation_slot(g->cancel.slot(), std::move(sent));
  // With target TLS the bytes are encrypted first and then travel over link_; without it they go
  // to link_ directly, which itself chooses between the socket and the TLS of an https proxy.
  if (tls_) {
    asio::async_write(*tls_, data, std::move(token));
  } else {
    asio::async_write(link_, data, std::move(token));
  }
}

// Behind a proxy this is the proxy's address, since the socket is connected to the first hop.
std::string Transport::RemoteAddress() const {
  error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  return ec ? std::string() : base::EndpointText(ep);
}

std::string Transport::LocalAddress() const {
  error_code ec;
  auto ep = socket_.local_endpoint(ec);
  return ec ? std::string() : base::EndpointText(ep);
}

void teardown(boost::beast::role_type, Transport& t, error_code& ec) {
  t.Close();
  ec = {};
}

Watchdog::Watchdog(const asio::any_io_executor& ex, Clock::time_point deadline, std::function<void()> onExpiry)
    : state_(std::make_shared<State>(ex)) {
  state_->onExpiry = std::move(onExpiry);
  state_->timer.expires_at(deadline);
  // The handler shares the state, so it may still run after the Watchdog is destroyed. A cancelled
  // wait arrives with ec set; an emptied onExpiry marks a Watchdog that went away after its timer
  // had fired.
  state_->timer.async_wait([s = state_](error_code ec) {
    if (ec || !s->onExpiry) return;
    // Set before the callback, so that code woken by the closed socket sees the expiry and reports
    // a timeout.
    s->expired = true;
    s->onExpiry();
  });
}

Watchdog::~Watchdog() {
  // Both steps are needed: cancel cannot recall a completion already queued, and the empty
  // callback stops that one from touching what the callback refers to.
  state_->onExpiry = nullptr;
  state_->timer.cancel();
}

void Transport::SetKeepAlive() {
  const int fd = socket_.native_handle();
  // Idle time and interval are both 15 seconds; the number of unanswered probes is left to the
  // system. The results are not looked at, so a refused option does not fail the dial.
  const int on = 1, period = static_cast<int>(kKeepAlivePeriod.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

base::Result<void> Transport::MakeTlsContext(const TlsConfig& tls) {
  // Behind an https proxy the context made for the proxy serves the target as well; tls matters on
  // the first call alone.
  if (ctx_) return {};
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  if (tls.caFile.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->load_verify_file(tls.caFile, ec);
  }
  if (ec) return base::Fail(base::Errorf("tls: trusted roots: %s", base::ErrorCodeText(ec)));
  ctx->set_verify_mode(asio::ssl::verify_peer);
  ctx_ = std::move(ctx);
  return {};
}

asio::awaitable<base::Result<void>> Transport::Dial(const Target& target, const std::string& proxyUrl,
                                                    Clock::time_point deadline, const TlsConfig& tls,
                                                    ProxyRules rules) {
  auto proxy = ParseProxy(proxyUrl);
  if (!proxy) co_return base::Fail(proxy.error());
  const Target& hop = proxy->kind == Proxy::kNone ? target : proxy->hop;
  const std::string hopText = proxy->kind == Proxy::kNone ? "dial tcp " + hop.HostPort() : "proxy " + hop.HostPort();

  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  // Declared after resolver, so it is destroyed first and its callback cannot meet a dead
  // resolver. On expiry the pending lookup, connect, read or write fails, which resumes the
  // coroutine. Expired is then tested before the step's own error, or the dial would report an
  // aborted operation instead of a timeout.
  Watchdog watchdog(ex, deadline, [&] {
    resolver.cancel();
    Close();
  });
  auto timedOut = [&]() -> base::Result<void> {
    return base::Fail(base::Errorf("dial %s: timed out", target.HostPort()));
  };

  auto [rec, endpoints] = co_await resolver.async_resolve(hop.host, std::to_string(hop.port), kAwait);
  if (watchdog.Expired()) co_return timedOut();
  if (rec) co_return base::Fail(base::Errorf("%s: lookup %s: %s", hopText, hop.host, base::ErrorCodeText(rec)));
  auto [cec, ep] = co_await asio::async_connect(socket_, endpoints, kAwait);
  if (watchdog.Expired()) co_return timedOut();
  if (cec) co_return base::Fail(base::Errorf("%s: connect: %s", hopText, base::ErrorCodeText(cec)));
  error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  SetKeepAlive();

  if (proxy->hop.tls) {
    if (auto made = MakeTlsContext(tls); !made) co_return made;
    proxyTls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, *ctx_);
    auto r = co_await Handshake(*proxyTls_, proxy->hop.host);
    if (watchdog.Expired()) co_return timedOut();
    if (!r) co_return base::Fail(base::Errorf("%s: %w", hopText, r.error()));
  }

  // Go's transport sends a login without a password too; gorilla's dialer does not.
  const bool login = rules == ProxyRules::kHttpRequests ? proxy->hasUser : proxy->hasPassword;
  // The colon is there even without a password: user "u" alone is encoded as "u:".
  const std::string authorization = login ? "Basic " + base::Base64(proxy->user + ":" + proxy->password) : "";
  if (proxy->kind == Proxy::kHttp && !target.tls && rules == ProxyRules::kHttpRequests) {
    // Many proxies allow CONNECT only to port 443; a plain request they forward anywhere.
    absoluteForm_ = true;
    proxyAuthorization_ = authorization;
  } else if (proxy->kind == Proxy::kHttp) {
    http::request<http::empty_body> req{http::verb::connect, target.HostPort(), 11};
    req.set(http::field::host, target.HostPort());
    if (!authorization.empty()) req.set(http::field::proxy_authorization, authorization);
    // Goes over link_, so that to an https proxy the request and the login in it are encrypted.
    auto [wec, wn] = co_await http::async_write(link_, req, kAwait);
    if (watchdog.Expired()) co_return timedOut();
    if (wec) co_return base::Fail(base::Errorf("%s: CONNECT: %s", hopText, base::ErrorCodeText(wec)));
    boost::beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a 2xx answer to CONNECT has no body
    auto [rdec, rn] = co_await http::async_read(link_, buf, parser, kAwait);
    if (watchdog.Expired()) co_return timedOut();
    if (rdec) co_return base::Fail(base::Errorf("%s: CONNECT: %s", hopText, base::ErrorCodeText(rdec)));
    const auto& res = parser.get();
    // Any 2xx status opens the tunnel: 200 / 100 is 2, while 407 / 100 is 4 and refuses it.
    if (res.result_int() / 100 != 2) {
      co_return base::Fail(base::Errorf("%s: CONNECT %s refused: %d %s", hopText, target.HostPort(),
                                        res.result_int(), std::string(res.reason())));
    }
    // Bytes read past the answer's head would already belong to the tunnel, and buf is dropped at
    // the end of this branch. Going on would lose them and break the stream, so the dial fails.
    if (buf.size() != 0) co_return base::Fail(base::Errorf("%s: data after the CONNECT answer", hopText));
  } else if (proxy->kind == Proxy::kSocks5) {
    // RFC 1928, with RFC 1929 user and password when the URL has a user.
    const bool auth = !proxy->user.empty() || proxy->hasPassword;
    // Each length travels in a single byte, so 255 is the most that can be stated; the host name
    // below has the same limit.
    if (proxy->user.size() > 255 || proxy->password.size() > 255) {
      co_return base::Fail(base::Errorf("%s: user or password longer than 255 bytes", hopText));
    }
    if (target.host.size() > 255) co_return base::Fail(base::Errorf("%s: host name too long", hopText));
    // Sends out, then reads exactly want bytes. Reading no more matters, as whatever follows the
    // proxy's last reply belongs to the target's stream.
    auto exchange = [&](std::string out, size_t want) -> asio::awaitable<base::Result<std::string>> {
      auto [ec1, n1] = co_await asio::async_write(socket_, asio::buffer(out), kAwait);
      if (ec1) co_return base::Fail(base::Errorf("%s: socks5: %s", hopText, base::ErrorCodeText(ec1)));
      std::string in(want, '\0');
      auto [ec2, n2] = co_await asio::async_read(socket_, asio::buffer(in), kAwait);
      if (ec2) co_return base::Fail(base::Errorf("%s: socks5: %s", hopText, base::ErrorCodeText(ec2)));
      co_return in;
    };
    // Version 5, a count, then the methods offered: none (0) and, with a login, user and password
    // (2). The explicit lengths keep the zero bytes, at which a plain literal would end.
    std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    auto method = co_await exchange(hello, 2);
    if (watchdog.Expired()) co_return timedOut();
    if (!method) co_return base::Fail(method.error());
    if ((*method)[0] != 5) co_return base::Fail(base::Errorf("%s: socks5: unexpected protocol version %d", hopText, (*method)[0]));
    const uint8_t chosen = static_cast<uint8_t>((*method)[1]);
    // The password is sent when the proxy picks that method and it was offered. A proxy that picks
    // 0 skips the login; any other choice fails.
    if (chosen == 0x02 && auth) {
      std::string req{'\x01'};
      req += static_cast<char>(proxy->user.size());
      req += proxy->user;
      req += static_cast<char>(proxy->password.size());
      req += proxy->password;
      auto status = co_await exchange(req, 2);
      if (watchdog.Expired()) co_return timedOut();
      if (!status) co_return base::Fail(status.error());
      if ((*status)[1] != 0) co_return base::Fail(base::Errorf("%s: socks5: user/password authentication failed", hopText));
    } else if (chosen != 0x00) {
      co_return base::Fail(base::Errorf("%s: socks5: no acceptable authentication methods", hopText));
    }
    std::string req("\x05\x01\x00", 3);
    error_code aec;
    // An address goes out in binary, 4 bytes for IPv4 or 16 for IPv6, after its type byte.
    // Anything that does not parse as one is sent as a name behind a length byte, for the proxy to
    // look up.
    auto addr = asio::ip::make_address(target.host, aec);
    if (!aec && addr.is_v4()) {
      auto b = addr.to_v4().to_bytes();
      req += '\x01';
      req.append(b.begin(), b.end());
    } else if (!aec) {
      auto b = addr.to_v6().to_bytes();
      req += '\x04';
      req.append(b.begin(), b.end());
    } else {
      req += '\x03';
      req += static_cast<char>(target.host.size());
      req += target.host;
    }
    // The port goes high byte first: 443 becomes 0x01 0xbb.
    req += static_cast<char>(target.port >> 8);
    req += static_cast<char>(target.port & 0xff);
    auto head = co_await exchange(req, 5);  // version, reply, reserved, address type, first address byte
    if (watchdog.Expired()) co_return timedOut();
    if (!head) co_return base::Fail(head.error());
    const uint8_t rep = static_cast<uint8_t>((*head)[1]);
    if (rep != 0) {
      co_return base::Fail(base::Errorf("%s: socks5: connect %s failed: %s", hopText, target.HostPort(), SocksReplyText(rep)));
    }
    // What is left of the reply is the remaining address and a 2-byte port. For IPv4 that is 3 + 2
    // = 5 bytes; for a name the fifth byte read was its length, so 9 gives 11. They are read and
    // dropped, or they would appear as the target's first data.
    size_t rest = 0;
    switch ((*head)[3]) {
      case 1: rest = 4 - 1 + 2; break;
      case 4: rest = 16 - 1 + 2; break;
      case 3: rest = static_cast<uint8_t>((*head)[4]) + 2; break;
      default: co_return base::Fail(base::Errorf("%s: socks5: unknown address type %d", hopText, (*head)[3]));
    }
    std::string skip(rest, '\0');
    auto [sec, sn] = co_await asio::async_read(socket_, asio::buffer(skip), kAwait);
    if (watchdog.Expired()) co_return timedOut();
    if (sec) co_return base::Fail(base::Errorf("%s: socks5: %s", hopText, base::ErrorCodeText(sec)));
  }

  // Comes last because the tunnel must be open first. It runs over link_, so behind an https proxy
  // the target's TLS lies inside the proxy's.
  if (target.tls) {
    if (auto made = MakeTlsContext(tls); !made) co_return made;
    // The name checked is the service's, also behind a proxy.
    tls_ = std::make_unique<asio::ssl::stream<Link&>>(link_, *ctx_);
    auto r = co_await Handshake(*tls_, target.host);
    if (watchdog.Expired()) co_return timedOut();
    if (!r) co_return r;
  }
  co_return base::Result<void>();
}

}  // namespace net
