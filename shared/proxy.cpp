/*
 * Listens on a local IPv4 address and carries each accepted client over an SSH channel. Start
 * opens and binds the listener on the caller's thread, so address errors come back directly, then
 * spawns listenNet on the network context. That loop spawns one accept coroutine per client, which
 * asks ssh_ for the connection at that moment, opens a channel and hands both streams to Pipe.
 * Cancelling the context closes the listener and so ends the loop, but does not itself close
 * clients already accepted.
 */
#include "shared/proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/gotext.h"
#include "base/socket.h"
#include "base/spawn.h"
#include "base/tcp_stream.h"
#include "shared/network.h"
#include "shared/pipe.h"

namespace shared {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

// Shortages that pass: the listener stays and accepting goes on after a pause.
bool Transient(const boost::system::error_code& ec) {
  // no_descriptors is the per-process limit; ENFILE is the system-wide one, compared by raw value.
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

}  // namespace

// The index counts from zero and the id from one: index 0 logs as "proxy#1".
TCPProxy::TCPProxy(const Logger& logger, GetSSHConn ssh, int64_t index, std::shared_ptr<const Remote> remote)
    : Logger(logger.Fork("proxy#%d:%s", index + 1, *remote)),
      ssh_(std::move(ssh)),
      id_(index + 1),
      remote_(std::move(remote)) {}

// The coroutines call shared_from_this, which throws unless a shared_ptr already owns the proxy.
std::shared_ptr<TCPProxy> NewTCPProxy(const Logger& logger, GetSSHConn ssh, int64_t index,
                                      std::shared_ptr<const Remote> remote) {
  return std::make_shared<TCPProxy>(logger, std::move(ssh), index, std::move(remote));
}

base::Result<void> TCPProxy::Start(std::shared_ptr<base::Context> ctx) {
  Debugf("Starting proxy %s", *remote_);
  const std::string address = "listen tcp4 " + remote_->Local();
  auto fail = [&](const std::string& why) {
    return base::Fail(base::Sprintf("%s: %s", Prefix(), address + ": " + why));
  };
  boost::system::error_code ec;
  // Takes only a dotted IPv4 literal; a name such as "localhost" fails here, without a lookup.
  auto ip = asio::ip::make_address_v4(remote_->LocalHost, ec);
  if (ec) return fail(base::ErrorCodeText(ec));
  auto port = base::ParseInt(remote_->LocalPort);
  // A port is 16 bits on the wire; a larger number is an error, never another port.
  if (!port || *port < 0 || *port > 65535) return fail("invalid port");
  auto listener = std::make_shared<tcp::acceptor>(NetworkContext().get_executor());
  tcp::endpoint ep(ip, static_cast<uint16_t>(*port));
  // Each step runs only while ec is clear, so the first failure is the one reported.
  listener->open(ep.protocol(), ec);
  if (!ec) base::SetListenerOptions(*listener, ec);
  if (!ec) listener->bind(ep, ec);
  if (ec) return fail("bind: " + base::ErrorCodeText(ec));
  listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(base::ErrorCodeText(ec));
  base::Spawn(listener->get_executor(), listenNet(std::move(ctx), listener));
  return {};
}

asio::awaitable<void> TCPProxy::listenNet(std::shared_ptr<base::Context> ctx, std::shared_ptr<tcp::acceptor> listener) {
  auto self = shared_from_this();
  Debugf("Listening");
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto ex = listener->get_executor();
  ctx->OnCancel([self, listener, done, ex] {
    // Posted so that the close runs on the executor that also runs async_accept; an acceptor must
    // not be used from two threads at once.
    asio::post(ex, [self, listener, done] {
      if (done->load()) return;
      boost::system::error_code ignored;
      listener->close(ignored);
      self->Debugf("Listennet Closed due to done context");
    });
  });
  for (;;) {
    auto [ec, socket] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      base::Spawn(ex, accept(std::move(socket)));
      continue;
    }
    // Closing the listener makes the pending accept fail, so the context is checked first to tell
    // a requested stop from a real error.
    if (ctx->Done()) {
      Debugf("Proxy listener has closed");
      break;
    }
    Infof("Accept error: %s", base::ErrorCodeText(ec));
    if (!Transient(ec)) break;
    // If the context is cancelled during this pause, the next accept fails on the closed listener
    // and the check above ends the loop.
    asio::steady_timer pause(ex, kAcceptRetryPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  done->store(true);
  // Refuse further clients instead of leaving them in the backlog.
  boost::system::error_code ignored;
  listener->close(ignored);
}

asio::awaitable<void> TCPProxy::accept(tcp::socket socket) {
  auto self = shared_from_this();
  auto src = std::make_shared<base::TcpStream>(std::move(socket));
  // Closes the client on every way out, including the early returns below.
  struct CloseOnReturn {
    std::shared_ptr<base::TcpStream> s;
    ~CloseOnReturn() { s->Close(); }
  } closer{src};
  const int64_t n = count_.fetch_add(1) + 1;
  Logger l = Fork("proxy-conn#%d", n);
  l.Debugf("Open");
  auto conn = ssh_ ? ssh_() : nullptr;
  if (!conn) {
    l.Debugf("No remote connection");
    co_return;
  }
  l.Debugf("About to get new channel");
  // Named, not a braced temporary: GCC 12 miscompiles those inside a co_await expression.
  ssh::Bytes noExtraData;
  auto channel =
      co_await conn->OpenChannel("corvane-connect", std::move(noExtraData), kChannelWindow, kChannelMaxPacket);
  l.Debugf("Got new channel");
  if (!channel) {
    l.Infof("Stream error: %s", channel.error());
    co_return;
  }
  // Requests on the channel get the client's negative reply: no handler takes them.
  PipeCounts counts = co_await Pipe(*src, **channel);
  // The client is Pipe's src, so sent counts bytes from client to channel and received those
  // coming back.
  l.Debugf("Close (sent %s received %s)", base::ByteSize{counts.sent}, base::ByteSize{counts.received});
}

}  // namespace shared
