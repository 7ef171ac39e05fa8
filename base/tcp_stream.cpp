#include "base/tcp_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/format.h"
#include "base/socket.h"

namespace base {

namespace asio = boost::asio;

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  const std::string host = addr.to_string();
  if (addr.is_v6()) return "[" + host + "]:" + std::to_string(ep.port());
  return host + ":" + std::to_string(ep.port());
}

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  // A reply cut into several writes must not wait for the peer to acknowledge its first part.
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) remote_ = EndpointText(ep);
}

asio::awaitable<IoResult> TcpStream::ReadSome(asio::mutable_buffer buf) {
  auto [ec, n] = co_await socket_.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TcpStream::Write(asio::const_buffer buf) {
  // What the socket takes at once is written here: the caller goes on without a round through
  // the executor's queue for the completion, and without the poll that round costs.
  const size_t now = TrySend(socket_, buf);
  if (now == buf.size()) co_return IoResult{{}, now};
  auto [ec, n] = co_await asio::async_write(socket_, buf + now, asio::as_tuple(asio::use_awaitable));
  co_return IoResult{ec, now + n};
}

void TcpStream::ShutdownWrite() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

void TcpStream::Close() {
  if (!socket_.is_open()) return;
  boost::system::error_code ec;
  socket_.close(ec);
}

std::string TcpStream::RemoteAddress() const { return remote_; }

}  // namespace base
