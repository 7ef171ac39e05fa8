#include "base/tcp_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/format.h"

namespace base {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

asio::awaitable<Result<std::shared_ptr<TcpStream>>> TcpStream::Dial(std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rerr, endpoints] = co_await resolver.async_resolve(host, port, kNoThrow);
  if (rerr) co_return Fail(Errorf("dial tcp %s:%s: %s", host, port, rerr.message()));
  tcp::socket socket(ex);
  auto [cerr, ep] = co_await asio::async_connect(socket, endpoints, kNoThrow);
  if (cerr) co_return Fail(Errorf("dial tcp %s:%s: %s", host, port, cerr.message()));
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::make_shared<TcpStream>(std::move(socket));
}

asio::awaitable<IoResult> TcpStream::ReadSome(asio::mutable_buffer buf) {
  if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
  auto [ec, n] = co_await socket_.async_read_some(buf, kNoThrow);
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TcpStream::Write(asio::const_buffer buf) {
  if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
  auto [ec, n] = co_await asio::async_write(socket_, buf, kNoThrow);
  co_return IoResult{ec, n};
}

void TcpStream::ShutdownWrite() {
  boost::system::error_code ignored;
  if (!closed_) socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

void TcpStream::Close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

std::string TcpStream::RemoteAddress() const {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6()) return Sprintf("[%s]:%d", addr.to_string(), ep.port());
  return Sprintf("%s:%d", addr.to_string(), ep.port());
}

}  // namespace base
