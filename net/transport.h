// The connection under the WebSocket client and the HTTP API requests: a TCP socket,
// wrapped in TLS for https and wss, reached directly or through a proxy. One dial path
// serves both, so proxy and certificate rules cannot drift apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>

#include "base/error.h"
#include "base/tcp_stream.h"

namespace net {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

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

// Certificate checks. Default: the system's trusted roots, which OpenSSL lets a test or an
// operator replace with the SSL_CERT_FILE and SSL_CERT_DIR environment variables.
struct TlsConfig {
  std::string caFile;  // when set, the only trusted roots
};

// The keep-alive probes of every dialled socket: the first after this long without traffic,
// then one each period, as Go's dialer sends them, so that a path that dies silently ends
// its connection rather than leaving it open for ever.
inline constexpr std::chrono::seconds kKeepAlivePeriod{15};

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

// A TCP socket with optional TLS on top (to the target, to an https proxy, or both, the
// first inside the second), as one Asio stream. It never moves: the TLS layers refer to
// the socket in place.
class Transport {
 public:
  using executor_type = asio::any_io_executor;
  using next_layer_type = asio::ip::tcp::socket;
  using lowest_layer_type = asio::ip::tcp::socket;

  explicit Transport(const executor_type& ex) : socket_(ex), link_(*this), writes_(std::make_shared<WriteQueue>(ex)) {}
  ~Transport() { writes_->alive = false; }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  asio::ip::tcp::socket& next_layer() { return socket_; }
  asio::ip::tcp::socket& lowest_layer() { return socket_; }
  bool Tls() const { return tls_ != nullptr; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          if (headerOnly_) {
            // Never more than the shortest way to the blank line could take.
            asio::mutable_buffer first = *asio::buffer_sequence_begin(b);
            asio::mutable_buffer capped(first.data(), std::min(first.size(), 4 - headerMatched_));
            ReadSome(capped, [this, capped, h = std::move(handler)](boost::system::error_code ec, size_t n) mutable {
              SeeHeaderBytes(asio::const_buffer(capped.data(), n));
              std::move(h)(ec, n);
            });
            return;
          }
          ReadSome(b, std::move(handler));
        },
        token, buffers);
  }

  // Until the blank line that ends an HTTP head has been read, reads stop short of it: what
  // follows the head (the first WebSocket frames) stays in the socket for the next reader,
  // not in the buffer of the one that read the head.
  void ReadHeadOnly() {
    headerOnly_ = true;
    headerMatched_ = 0;
  }

  // Every write is whole: it completes when all its bytes are written, or fails. Writes that
  // come while one is in flight are copied and leave together after it, so writers that do
  // not know of each other (a message's frames and the pongs and close frames sent beside it)
  // never interleave their bytes. A single buffer on an idle connection is sent in place.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          auto begin = asio::buffer_sequence_begin(b);
          auto end = asio::buffer_sequence_end(b);
          if (begin != end && std::next(begin) == end && writes_->Idle()) {
            WriteInPlace(asio::const_buffer(*begin), WriteHandler(std::move(handler)));
            return;
          }
          auto& pending = writes_->pending;
          const size_t n = asio::buffer_size(b);
          const size_t at = pending.size();
          pending.resize(at + n);
          asio::buffer_copy(asio::buffer(pending.data() + at, n), b);
          Wait(Waiter{WriteHandler(std::move(handler)), n});
        },
        token, buffers);
  }

  // Writes what the socket takes at once, when no write is in flight and there is no TLS,
  // and returns its count; the rest, and any error, is for async_write_some. Spares a small
  // write its completion's round through the executor's queue.
  size_t TryWrite(asio::const_buffer b) {
    if (tls_ || proxyTls_ || !writes_->Idle()) return 0;
    return base::TrySend(socket_, b);
  }

  // Ends the connection at once, without a TLS close_notify; pending operations fail.
  // A second call does nothing.
  void Close();

  // "ip:port" of each end, or "" once closed.
  std::string RemoteAddress() const;
  std::string LocalAddress() const;

  // Connects to target, through proxyUrl when it is not empty, then starts TLS when the
  // target asks for it. Everything until deadline; past it, the socket is closed and the
  // error says that the dial timed out. Errors never show the proxy's password.
  asio::awaitable<base::Result<void>> Dial(const Target& target, const std::string& proxyUrl,
                                           Clock::time_point deadline, const TlsConfig& tls,
                                           ProxyRules rules = ProxyRules::kWebSocket);

  // True when the dial ended at an HTTP proxy that takes the target's requests in absolute
  // form ("GET http://host:port/path HTTP/1.1"), with ProxyAuthorization() as their
  // Proxy-Authorization header when that is not empty.
  bool AbsoluteForm() const { return absoluteForm_; }
  const std::string& ProxyAuthorization() const { return proxyAuthorization_; }

 private:
  // The connection to the first hop, which the CONNECT exchange and the target's TLS run
  // over: the socket, or TLS on it to an https proxy.
  class Link {
   public:
    using executor_type = asio::any_io_executor;
    using lowest_layer_type = asio::ip::tcp::socket;

    explicit Link(Transport& t) : t_(t) {}
    executor_type get_executor() { return t_.socket_.get_executor(); }
    lowest_layer_type& lowest_layer() { return t_.socket_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
      return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
          [this](auto handler, const Buffers& b) {
            if (t_.proxyTls_) {
              t_.proxyTls_->async_read_some(b, std::move(handler));
            } else {
              t_.socket_.async_read_some(b, std::move(handler));
            }
          },
          token, buffers);
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
      return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
          [this](auto handler, const Buffers& b) {
            if (t_.proxyTls_) {
              t_.proxyTls_->async_write_some(b, std::move(handler));
            } else {
              t_.socket_.async_write_some(b, std::move(handler));
            }
          },
          token, buffers);
    }

   private:
    Transport& t_;
  };

  using WriteHandler = asio::any_completion_handler<void(boost::system::error_code, size_t)>;

  struct Waiter {
    WriteHandler handler;
    size_t n;  // what it reports as written
  };
  // Shared with the writes in flight, which may end after the transport.
  struct WriteQueue {
    explicit WriteQueue(const executor_type& executor) : ex(executor) {}
    bool Idle() const { return !sending && pending.empty() && !error; }
    // Fails the connection's writes from now on and cancels the one in flight.
    void Abort();
    // Completes w through its own executor, its cancellation hook removed.
    static void Complete(Waiter w, boost::system::error_code ec);

    executor_type ex;
    bool alive = true;
    bool sending = false;
    std::vector<char> pending, inFlight;
    std::vector<Waiter> waiting;  // complete once their bytes, in pending, are written
    boost::system::error_code error;
    asio::cancellation_signal cancel;
  };

  template <class Buffers, class Handler>
  void ReadSome(const Buffers& b, Handler&& handler) {
    if (tls_) {
      tls_->async_read_some(b, std::forward<Handler>(handler));
    } else {
      link_.async_read_some(b, std::forward<Handler>(handler));
    }
  }
  void SeeHeaderBytes(asio::const_buffer piece);

  void WriteInPlace(asio::const_buffer b, WriteHandler handler);
  void Wait(Waiter w);
  // Writes data, then completes batch and sends what gathered meanwhile.
  void Send(std::vector<Waiter> batch, asio::const_buffer data);

  // Keep-alive probes on the socket, every kKeepAlivePeriod.
  void SetKeepAlive();
  // The certificate checks, made once per transport for the proxy and the target.
  base::Result<void> MakeTlsContext(const TlsConfig& tls);

  asio::ip::tcp::socket socket_;
  std::shared_ptr<asio::ssl::context> ctx_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> proxyTls_;
  Link link_;
  std::unique_ptr<asio::ssl::stream<Link&>> tls_;
  std::shared_ptr<WriteQueue> writes_;
  bool headerOnly_ = false;
  size_t headerMatched_ = 0;  // bytes of "\r\n\r\n" just read
  bool absoluteForm_ = false;
  std::string proxyAuthorization_;
};

// Beast's WebSocket stream needs these for its closing handshake, which the bridge leaves to
// wsConn; were they called, the connection would end at once, as waiting for the peer's side
// of the TCP close could stall.
void teardown(boost::beast::role_type, Transport& t, boost::system::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type, Transport& t, Handler&& handler) {
  t.Close();
  asio::post(t.get_executor(), [h = std::forward<Handler>(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
}

// Runs onExpiry when deadline passes, unless destroyed first. Every user lives on one
// io_context thread, so the callback and the destructor never race.
class Watchdog {
 public:
  Watchdog(const asio::any_io_executor& ex, Clock::time_point deadline, std::function<void()> onExpiry);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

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

}  // namespace net
