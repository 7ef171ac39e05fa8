// The local end of a forward tunnel: a listener on 127.0.0.1 whose every connection goes
// over a new "corvane-connect" channel of the tunnel's SSH connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/context.h"
#include "base/error.h"
#include "shared/logger.h"
#include "shared/remote.h"
#include "ssh/client.h"

namespace base {
class TcpStream;
}  // namespace base

namespace shared {

// Asked anew for every connection; may yield none.
using GetSSHConn = std::function<std::shared_ptr<ssh::Conn>()>;

// RFC 4254 section 5.1 windows the service expects of a forwarded connection.
inline constexpr uint32_t kChannelWindow = 2 << 20;
inline constexpr uint32_t kChannelMaxPacket = 32768;

// Its logger's operations are its own.
class TCPProxy : public Logger, public std::enable_shared_from_this<TCPProxy> {
 public:
  TCPProxy(const Logger& logger, GetSSHConn ssh, int64_t index, std::shared_ptr<const Remote> remote);

  // Opens the listener and starts accepting. When ctx ends (also when it ended before), the
  // listener closes and so does every local connection still piped. Call on the network
  // thread.
  base::Result<void> Start(std::shared_ptr<base::Context> ctx);

  int64_t Id() const { return id_; }
  const Remote& GetRemote() const { return *remote_; }
  std::string String() const { return Prefix(); }

 private:
  boost::asio::awaitable<void> listenNet(std::shared_ptr<base::Context> ctx,
                                         std::shared_ptr<boost::asio::ip::tcp::acceptor> listener);
  boost::asio::awaitable<void> accept(boost::asio::ip::tcp::socket src);

  GetSSHConn ssh_;
  int64_t id_;
  std::atomic<int64_t> count_{0};
  // Local connections being piped, and whether ctx has ended; network thread only.
  std::set<std::shared_ptr<base::TcpStream>> live_;
  bool ended_ = false;
  std::shared_ptr<const Remote> remote_;
};

std::shared_ptr<TCPProxy> NewTCPProxy(const Logger& logger, GetSSHConn ssh, int64_t index,
                                      std::shared_ptr<const Remote> remote);

}  // namespace shared
