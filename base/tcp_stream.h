// base::Stream over a TCP socket: what a local connection and a dialled one become.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "base/socket.h"
#include "base/stream.h"

namespace base {

class TcpStream final : public Stream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket);

  boost::asio::awaitable<IoResult> ReadSome(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer buf) override;
  void ShutdownWrite() override;
  void Close() override;
  std::string RemoteAddress() const override;

  boost::asio::ip::tcp::socket& Socket() { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
  std::string remote_;  // taken at construction: a closed socket no longer knows its peer
};

// "127.0.0.1:9222", "[::1]:9222": Go's host:port form of an endpoint.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace base
