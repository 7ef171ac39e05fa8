#include "base/socket.h"

#include <mstcpip.h>

namespace base {

// A Windows socket that asio drives through the completion port takes its writes through
// it; a direct send here would race the port. The asynchronous write that follows does it.
size_t TrySend(boost::asio::ip::tcp::socket&, boost::asio::const_buffer) { return 0; }

void SetListenerOptions(boost::asio::ip::tcp::acceptor& listener, boost::system::error_code& ec) {
  using ExclusiveAddressUse = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  listener.set_option(ExclusiveAddressUse(true), ec);
}

void SetKeepAlive(boost::asio::ip::tcp::socket& socket, std::chrono::seconds period) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(period.count() * 1000);
  values.keepaliveinterval = static_cast<ULONG>(period.count() * 1000);
  DWORD returned = 0;
  ::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
             nullptr);
}

}  // namespace base
