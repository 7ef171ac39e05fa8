/*
 * Opens a TCP connection in three steps: look the host up, connect to one of its addresses, set
 * the socket's options. DialTcpStream runs DialTcp and wraps the socket it gets in a shared
 * stream. Failures travel as results, each layer adding its prefix, as in "dial tcp h:443: lookup
 * h: ...".
 */
#include "net/tcp_dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/format.h"
#include "base/socket.h"

namespace net {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Errors come back as the first element of a tuple instead of being thrown into the coroutine.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The resolver takes no cancellation slot of its own; a cancellation is passed on as its
// cancel(), which fails a lookup that has not started yet.
template <class Token>
auto Resolve(tcp::resolver& resolver, const std::string& host, const std::string& port, Token&& token) {
  return asio::async_initiate<Token, void(error_code, tcp::resolver::results_type)>(
      [&resolver](auto handler, const std::string& h, const std::string& p) {
        // Taken before handler is moved into the completion below; afterwards it would read a
        // moved-from object.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
        resolver.async_resolve(h, p,
                               [handler = std::move(handler)](error_code ec, tcp::resolver::results_type r) mutable {
                                 auto hook = asio::get_associated_cancellation_slot(handler);
                                 // The hook refers to the resolver, which the resumed coroutine
                                 // may destroy, so it goes before the handler runs.
                                 if (hook.is_connected()) hook.clear();
                                 std::move(handler)(ec, std::move(r));
                               });
      },
      token, host, port);
}

}  // namespace

asio::awaitable<base::Result<tcp::socket>> DialTcp(std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await Resolve(resolver, host, port, kAwait);
  if (rec) co_return base::Fail(base::Errorf("lookup %s: %s", host, base::ErrorCodeText(rec)));
  tcp::socket socket(ex);
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, kAwait);
  if (cec) co_return base::Fail(base::Errorf("connect: %s", base::ErrorCodeText(cec)));
  error_code ignored;
  // A refused option does not fail the dial: the connection works without it.
  socket.set_option(tcp::no_delay(true), ignored);
  base::SetKeepAlive(socket, kKeepAlivePeriod);
  co_return std::move(socket);
}

asio::awaitable<base::Result<std::shared_ptr<base::TcpStream>>> DialTcpStream(std::string host, std::string port) {
  // Passed as copies, since the error text below still needs both.
  auto socket = co_await DialTcp(host, port);
  if (!socket) co_return base::Fail(base::Errorf("dial tcp %s:%s: %w", host, port, socket.error()));
  co_return std::make_shared<base::TcpStream>(std::move(*socket));
}

}  // namespace net
