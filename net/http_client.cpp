/*
 * Sends an HTTP request, follows its redirects and returns the final answer or a worded error.
 * DoRequest runs the Request coroutine to its end on an io_context of its own; Request adds method
 * and URL to errors and leaves the work to Follow, which awaits Send once per hop. Send picks the
 * proxy, dials, writes the request and reads the answer, under a deadline that Follow sets before
 * the first hop. Between hops Follow rewrites the Hop in place: method, body, headers, then URL.
 * Each hop dials its own connection and closes it, so no connection state passes from one to the
 * next.
 */
#include "net/http_client.h"

#include <cctype>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/format.h"
#include "base/gotext.h"
#include "base/text.h"

namespace net {

namespace http = boost::beast::http;
using boost::system::error_code;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr int kMaxRedirects = 10;

namespace {

// Runs onExpiry when deadline passes, unless destroyed first: the request's bound, which
// closes the connection rather than cancelling a step, so that a body cut short by it is
// still an answer. Callback and destructor run on the request's one thread, never racing.
class Watchdog {
 public:
  Watchdog(const asio::any_io_executor& ex, Clock::time_point deadline, std::function<void()> onExpiry)
      : state_(std::make_shared<State>(ex)) {
    state_->onExpiry = std::move(onExpiry);
    state_->timer.expires_at(deadline);
    // The handler owns a share of the state, because a cancelled wait still completes later, when
    // the Watchdog itself may be gone.
    state_->timer.async_wait([s = state_](error_code ec) {
      if (ec || !s->onExpiry) return;
      s->expired = true;
      s->onExpiry();
    });
  }
  ~Watchdog() {
    // Cancelling cannot recall an expiry that is already queued. Its handler then runs without an
    // error code, and only the empty callback keeps it from touching a stream that no longer
    // exists.
    state_->onExpiry = nullptr;
    state_->timer.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Tells a timeout from a connection error: closing the stream makes the pending step fail with
  // an ordinary I/O error, so Send asks this before it looks at the error code.
  bool Expired() const { return state_->expired; }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::function<void()> onExpiry;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
};

// An empty variable counts as unset, so an empty HTTPS_PROXY still lets https_proxy decide.
std::string Env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// Address bytes of text, or nothing when it is not an IP address.
std::optional<asio::ip::address> Ip(std::string_view text) {
  error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool InCidr(const asio::ip::address& ip, std::string_view cidr) {
  const size_t slash = cidr.find('/');
  auto net = Ip(cidr.substr(0, slash));
  auto bits = base::ParseInt(cidr.substr(slash + 1));
  if (!net || !bits || net->is_v4() != ip.is_v4()) return false;
  std::vector<unsigned char> a, b;
  if (ip.is_v4()) {
    auto x = ip.to_v4().to_bytes(), y = net->to_v4().to_bytes();
    a.assign(x.begin(), x.end());
    b.assign(y.begin(), y.end());
  } else {
    auto x = ip.to_v6().to_bytes(), y = net->to_v6().to_bytes();
    a.assign(x.begin(), x.end());
    b.assign(y.begin(), y.end());
  }
  // Keeps the loop inside the arrays: at most 32 bits for IPv4 and 128 for IPv6. A length of 0
  // compares nothing and so matches its whole family.
  if (*bits < 0 || *bits > static_cast<int64_t>(a.size() * 8)) return false;
  for (int64_t i = 0; i < *bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
  }
  return true;
}

// NO_PROXY as Go reads it: "*", CIDR blocks, IP addresses and domains (a leading "." or
// "*." for subdomains only), each with an optional port.
bool Excluded(const std::string& noProxy, const std::string& host, const std::string& port) {
  const auto ip = Ip(host);
  size_t start = 0;
  // The last entry moves start to size + 1, which ends the loop; an empty list yields one empty
  // entry, which is skipped.
  while (start <= noProxy.size()) {
    size_t end = noProxy.find(',', start);
    if (end == std::string::npos) end = noProxy.size();
    std::string p = base::AsciiLower(noProxy.substr(start, end - start));
    start = end + 1;
    // An entry of blanks only is emptied here, as npos erases to the end; npos + 1 then wraps to 0
    // in the next line, which is harmless on an empty string.
    p.erase(0, p.find_first_not_of(" \t"));
    p.erase(p.find_last_not_of(" \t") + 1);
    if (p.empty()) continue;
    if (p == "*") return true;
    if (p.find('/') != std::string::npos) {
      if (ip && InCidr(*ip, p)) return true;
      continue;
    }
    std::string phost = p, pport;
    // A single colon separates a port. Several mean an IPv6 address, whose port needs brackets:
    // "[::1]:8080" splits into "::1" and "8080", while a bare "::1" stays whole.
    if (size_t colon = p.rfind(':'); colon != std::string::npos && p.find(':') == colon) {
      phost = p.substr(0, colon);
      pport = p.substr(colon + 1);
    } else if (p.front() == '[' && p.find("]:") != std::string::npos) {
      phost = p.substr(1, p.find("]:") - 1);
      pport = p.substr(p.find("]:") + 2);
    }
    // Addresses are compared by value, so different spellings of one IPv6 address match, and an
    // address entry never reaches the domain rules below.
    if (auto pip = Ip(phost)) {
      if (ip && *ip == *pip && (pport.empty() || pport == port)) return true;
      continue;
    }
    if (phost.empty()) continue;
    if (phost.rfind("*.", 0) == 0) phost.erase(0, 1);
    // "example.com" covers the host itself and its subdomains, ".example.com" the subdomains only.
    // The dot put in front makes the suffix test stop at a label: "api.example.com" matches,
    // "badexample.com" does not.
    const bool matchHost = phost.front() != '.';
    if (matchHost) phost = "." + phost;
    const bool suffix =
        host.size() >= phost.size() && host.compare(host.size() - phost.size(), phost.size(), phost) == 0;
    if ((suffix || (matchHost && host == phost.substr(1))) && (pport.empty() || pport == port)) return true;
  }
  return false;
}

// Go names the operation after the method: "Post", "Delete".
std::string Op(const std::string& method) {
  std::string op = base::AsciiLower(method);
  if (!op.empty()) op[0] = base::AsciiUpper(op.substr(0, 1))[0];
  return op;
}

// Works in one direction: from "example.com" to "api.example.com" holds, as the tail matches and
// the character before it is a dot, but the way back up does not. Both names must already be in
// lower case.
bool SameOrSubdomain(const std::string& from, const std::string& to) {
  if (from == to) return true;
  return to.size() > from.size() && to.compare(to.size() - from.size(), from.size(), from) == 0 &&
         to[to.size() - from.size() - 1] == '.';
}

constexpr size_t kMaxHead = 1 << 20;

// The reason phrase as the server sent it (Beast puts the standard one in place of an empty
// one). Go's client takes "HTTP/1.1 404" as status "404"; Beast wants the blank before a
// reason, even an empty one, so it is added to a status line that ends right after its code.
std::string TakeReasonPhrase(boost::beast::flat_buffer& buf) {
  const std::string_view head(static_cast<const char*>(buf.data().data()), buf.size());
  const size_t end = head.find("\r\n");
  // In "HTTP/1.1 404 Not Found" the blank is at 8, the code at 9 to 11 and the reason starts at
  // 13, so a bare "HTTP/1.1 404" ends at 12. A line of another shape is left as it is for the
  // parser to judge.
  if (end == std::string_view::npos || end < 12 || head.substr(0, 5) != "HTTP/" || head[8] != ' ') return "";
  if (end > 12) return std::string(head.substr(13, end - 13));
  // A copy, because head points into the buffer that is emptied and refilled below.
  std::string fixed(head.substr(0, end));
  fixed += ' ';
  fixed += head.substr(end);
  buf.consume(buf.size());
  buf.commit(asio::buffer_copy(buf.prepare(fixed.size()), asio::buffer(fixed)));
  return "";
}

struct Hop {
  std::string method, url, body;
  HeaderList headers;
};

// Makes a single exchange; a redirect comes back as an ordinary answer. URL, method and headers
// are checked first, so that a bad request fails before any connection is opened.
asio::awaitable<base::Result<HttpResponse>> Send(const Hop& hop, const HttpOptions& options,
                                                 Clock::time_point deadline) {
  auto parsed = boost::urls::parse_uri(hop.url);
  if (!parsed) co_return base::Fail(base::Errorf("invalid URL: %s", base::ErrorCodeText(parsed.error())));
  const std::string scheme = base::AsciiLower(parsed->scheme());
  if (scheme != "http" && scheme != "https")
    co_return base::Fail(base::Errorf("unsupported protocol scheme \"%s\"", scheme));
  auto target = TargetOf(hop.url);
  if (!target) co_return base::Fail(target.error());
  const http::verb verb = http::string_to_verb(hop.method);
  if (verb == http::verb::unknown) co_return base::Fail(base::Errorf("invalid method \"%s\"", hop.method));
  auto checked = CheckHeaders(hop.headers);
  if (!checked) co_return base::Fail(checked.error());

  // A configured proxy is used as given: the environment, with NO_PROXY and the loopback
  // exception, is consulted only without one.
  const std::string proxy = options.proxy.empty() ? ProxyFromEnvironment(hop.url) : options.proxy;
  CoalescingStream transport(co_await asio::this_coro::executor);
  // The connect bound can only shorten the request's own: a connectTimeout of 10 s gives the dial
  // 10 s when 30 s are left, but 5 s when 5 s are left.
  const auto connectBy =
      options.connectTimeout.count() > 0 ? std::min(deadline, Clock::now() + options.connectTimeout) : deadline;
  auto dialed = co_await WithDeadline(Dial(transport, *target, proxy, options.tls, ProxyRules::kHttpRequests),
                                      connectBy, base::Fail(base::Errorf("dial %s: timed out", target->HostPort())));
  if (!dialed) co_return base::Fail(dialed.error());

  std::string resource(parsed->encoded_path());
  if (resource.empty()) resource = "/";
  if (parsed->has_query()) {
    resource += '?';
    resource += std::string_view(parsed->encoded_query());
  }
  // A proxy that forwards the request learns its target from the request line.
  if (dialed->absoluteForm) resource = scheme + "://" + std::string(parsed->encoded_host_and_port()) + resource;
  http::request<http::string_body> req{verb, resource, 11};
  req.set(http::field::host, std::string_view(parsed->encoded_host_and_port()));
  req.set(http::field::user_agent, "Go-http-client/1.1");
  // The insert below adds a field beside an existing one, so the default agent has to go first
  // when the caller names one in any letter case. An entry without values thus sends no User-Agent
  // at all.
  for (const auto& [name, values] : hop.headers) {
    if (base::CanonicalHeaderKey(name) == "User-Agent") req.erase(http::field::user_agent);
  }
  for (const auto& [name, values] : hop.headers) {
    for (const auto& v : values) req.insert(name, v);
  }
  if (!dialed->proxyAuthorization.empty()) req.set(http::field::proxy_authorization, dialed->proxyAuthorization);
  req.body() = hop.body;
  // Adds Content-Length. An empty POST or PUT states a length of 0, while other methods without a
  // body send no length.
  if (!hop.body.empty() || verb == http::verb::post || verb == http::verb::put) req.prepare_payload();

  // Declared after transport and therefore destroyed before it, so the callback cannot reach a
  // dead stream. It bounds the steps from here on; the dial had its own limit.
  Watchdog watchdog(transport.get_executor(), deadline, [&transport] { transport.Close(); });
  auto timedOut = [&] { return base::Fail(base::Errorf("timed out waiting for %s", target->HostPort())); };
  auto [wec, wn] = co_await http::async_write(transport, req, kAwait);
  if (watchdog.Expired()) co_return timedOut();
  if (wec) co_return base::Fail(base::Errorf("writing the request: %s", base::ErrorCodeText(wec)));
  // The head bounds the buffer; the body is taken in chunks below, whatever its length.
  boost::beast::flat_buffer buf(kMaxHead);
  auto head = [&buf] { return std::string_view(static_cast<const char*>(buf.data().data()), buf.size()); };
  // The status line must be complete before the parser sees it, since TakeReasonPhrase may have to
  // mend it. Whatever else arrives stays in buf, where the parser reads it first.
  while (head().find("\r\n") == std::string_view::npos && buf.size() < kMaxHead) {
    auto [lec, ln] =
        co_await transport.async_read_some(buf.prepare(std::min<size_t>(4096, kMaxHead - buf.size())), kAwait);
    if (watchdog.Expired()) co_return timedOut();
    if (lec) co_return base::Fail(base::Errorf("reading the answer: %s", base::ErrorCodeText(lec)));
    buf.commit(ln);
  }
  const std::string reason = TakeReasonPhrase(buf);
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(kMaxHead);
  // The parser's own limit would turn a long body into an error; maxBodyBytes cuts it short
  // instead.
  parser.body_limit(boost::none);
  // The answer to HEAD may state the length of a body that never comes; without this the parser
  // would wait for it.
  if (verb == http::verb::head) parser.skip(true);
  auto [rec, rn] = co_await http::async_read_header(transport, buf, parser, kAwait);
  if (watchdog.Expired()) co_return timedOut();
  if (rec) co_return base::Fail(base::Errorf("reading the answer: %s", base::ErrorCodeText(rec)));

  const auto& res = parser.get();
  HttpResponse out;
  out.proto = res.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  out.status = res.result_int();
  out.reason = reason;
  out.url = hop.url;
  for (const auto& field : res) {
    out.headers[base::CanonicalHeaderKey(field.name_string())].emplace_back(field.value());
  }
  // An answer is an answer once its head is in: as with Go's client, a body that breaks off
  // is only shorter, and what is beyond the caller's bound stays unread (the connection is
  // not reused).
  char chunk[16 << 10];
  // With a bound of 0 the loop is skipped, and the flag tells whether there was a body to read.
  out.bodyCut = options.maxBodyBytes == 0 && !parser.is_done();
  while (!parser.is_done() && !out.bodyCut) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    auto [bec, bn] = co_await http::async_read(transport, buf, parser, kAwait);
    // The parser lowers size to the space it left unused, hence the reset in each round. With
    // maxBodyBytes 20000, a full first chunk of 16384 leaves room for 3616; a second full chunk
    // adds just those and sets bodyCut. The capped append keeps room from going below 0.
    const size_t got = sizeof chunk - parser.get().body().size;
    const size_t room = options.maxBodyBytes - out.body.size();
    out.body.append(chunk, std::min(got, room));
    out.bodyCut = got > room;
    // need_buffer only says that the chunk is full. Other errors, the watchdog's close among them,
    // end the body and keep what arrived.
    if (bec && bec != http::error::need_buffer) break;
  }
  transport.Close();
  co_return out;
}

asio::awaitable<base::Result<HttpResponse>> Follow(HttpRequest request, HttpOptions options) {
  // Set once, so that all hops share the one timeout.
  const Clock::time_point deadline =
      options.timeout.count() > 0 ? Clock::now() + options.timeout : Clock::time_point::max();
  Hop hop{request.method, request.url, request.body, request.headers};
  // A view into request.url, so request must stay unmoved while the loop runs.
  const auto origin = boost::urls::parse_uri(request.url);
  for (int redirects = 0;; ++redirects) {
    auto res = co_await Send(hop, options, deadline);
    if (!res) co_return res;
    const int status = res->status;
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) co_return res;
    auto location = res->headers.find("Location");
    if (location == res->headers.end() || location->second.empty()) co_return res;
    // Checked after the answer is in: up to eleven requests go out, and a redirect in the eleventh
    // answer fails.
    if (redirects == kMaxRedirects) co_return base::Fail(base::Errorf("stopped after %d redirects", kMaxRedirects));

    auto base = boost::urls::parse_uri(hop.url);
    auto ref = boost::urls::parse_uri_reference(location->second.front());
    if (!base || !ref) co_return base::Fail("failed to parse Location header");
    boost::urls::url next;
    if (auto r = boost::urls::resolve(*base, *ref, next); !r) co_return base::Fail("failed to parse Location header");
    next.remove_fragment();
    const std::string nextScheme = base::AsciiLower(next.scheme());
    if (nextScheme != "http" && nextScheme != "https") {
      co_return base::Fail(base::Errorf("unsupported protocol scheme \"%s\" in redirect", nextScheme));
    }
    if (!options.credentialHeaders.empty() && base::AsciiLower(base->scheme()) == "https" && nextScheme == "http") {
      co_return base::Fail("refusing a redirect from https to http");
    }
    // Credentials stay with the origin: same scheme, host and port as the first request.
    if (origin && !options.credentialHeaders.empty()) {
      auto from = TargetOf(origin->buffer());
      auto to = TargetOf(next.buffer());
      if (!from || !to || from->tls != to->tls || base::AsciiLower(from->host) != base::AsciiLower(to->host) ||
          from->port != to->port) {
        for (const auto& name : options.credentialHeaders) hop.headers.erase(name);
      }
    }

    if (status == 301 || status == 302 || status == 303) {
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.body.clear();
    }
    // A second rule, for well-known names whether or not the caller listed them: it goes from hop
    // to hop and looks at the host alone.
    const std::string fromHost = base::AsciiLower(base->host()), toHost = base::AsciiLower(next.host());
    if (!SameOrSubdomain(fromHost, toHost)) {
      for (auto it = hop.headers.begin(); it != hop.headers.end();) {
        const std::string k = base::CanonicalHeaderKey(it->first);
        const bool sensitive = k == "Authorization" || k == "Www-Authenticate" || k == "Cookie" || k == "Cookie2";
        it = sensitive ? hop.headers.erase(it) : std::next(it);
      }
    }
    // Comes last, because base is a view into the old hop.url.
    hop.url = std::string(next.buffer());
  }
}

}  // namespace

std::string ProxyFromEnvironment(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "";
  const std::string scheme = base::AsciiLower(parsed->scheme());
  std::string proxy;
  if (scheme == "https") {
    proxy = Env("HTTPS_PROXY", "https_proxy");
  } else if (scheme == "http") {
    // Under CGI, HTTP_PROXY is a header the client sent, not a setting.
    if (std::getenv("REQUEST_METHOD") == nullptr) proxy = Env("HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return "";
  auto target = TargetOf(url);
  if (!target) return "";
  const std::string host = base::AsciiLower(target->host);
  if (host == "localhost") return "";
  if (auto ip = Ip(host); ip && ip->is_loopback()) return "";
  if (Excluded(Env("NO_PROXY", "no_proxy"), host, std::to_string(target->port))) return "";
  if (auto p = boost::urls::parse_uri(proxy); !p || p->scheme().empty() || !p->has_authority())
    proxy = "http://" + proxy;
  return proxy;
}

asio::awaitable<base::Result<HttpResponse>> Request(HttpRequest request, HttpOptions options) {
  // Copied before the move below, for the error text.
  const std::string method = request.method, url = request.url;
  auto result = co_await Follow(std::move(request), std::move(options));
  if (!result) co_return base::Fail(base::Errorf("%s \"%s\": %w", Op(method), base::RedactURL(url), result.error()));
  co_return result;
}

base::Result<HttpResponse> DoRequest(const HttpRequest& request, const HttpOptions& options) {
  asio::io_context io;
  std::optional<base::Result<HttpResponse>> result;
  // The references captured here hold because io.run() returns only once the coroutine is done. An
  // exception inside it arrives as e and becomes an error result.
  asio::co_spawn(io, Request(request, options), [&](std::exception_ptr e, base::Result<HttpResponse> r) {
    if (e) {
      result = base::Fail("internal error in the HTTP request");
    } else {
      result = std::move(r);
    }
  });
  io.run();
  if (!result) result = base::Fail("the HTTP request did not complete");
  return std::move(*result);
}

}  // namespace net
