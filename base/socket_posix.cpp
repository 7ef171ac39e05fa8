/*
 * Sets listener and keep-alive options and attempts one send without waiting, partly on asio's
 * native descriptor.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "base/socket.h"

namespace base {

size_t TrySend(boost::asio::ip::tcp::socket& socket, boost::asio::const_buffer buf) {
  if (buf.size() == 0 || !socket.is_open()) return 0;
  // MSG_DONTWAIT affects this call alone, and MSG_NOSIGNAL turns SIGPIPE into an error. With room
  // for 300 of 1000 bytes it returns 300, and the rest is left to the caller.
  const ssize_t n = ::send(socket.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void SetListenerOptions(boost::asio::ip::tcp::acceptor& listener, boost::system::error_code& ec) {
  listener.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
}

void SetKeepAlive(boost::asio::ip::tcp::socket& socket, std::chrono::seconds period) {
  const int fd = socket.native_handle();
  const int on = 1, secs = static_cast<int>(period.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace base
