// The SSH-2 client: NewClientConn builds the layers, the packet transport, the handshake layer
// over it, authentication, then the channel mux (ssh/mux.h) over the handshake layer's packets.
//
//   auto conn = co_await ssh::NewClientConn(stream, "host", config);   // handshake + auth
//   auto ch = co_await (*conn)->OpenChannel("corvane-connect", {}, 2 << 20, 32768);
//   co_await (*ch)->Write(...); co_await (*ch)->ReadSome(...);            // base::Stream
//   base::Error why = co_await (*conn)->Wait();                          // the end and its reason
//   (*conn)->Close();                                                     // from any thread
//
// Everything except Close() runs on the stream's executor (the network thread). The layers keep
// each other alive while the connection runs; a Conn dropped early leaves it running.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/stream.h"
#include "ssh/channel.h"
#include "ssh/handshake.h"
#include "ssh/keys.h"
#include "ssh/mux.h"

namespace ssh {

struct ClientConfig {
  std::string user;
  std::string password;
  // Sent as it stands (without CR LF); the bridge sends "SSH-corvane-v0.1-client".
  std::string clientVersion = "SSH-2.0-corvane";
  // Decides about the server's key, after its signature over the exchange hash verified.
  HostKeyCallback hostKeyCallback;
  // Bound on identification, key exchange and authentication together.
  std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(45);
  // Bound on the wait for the answer to a channel open.
  std::chrono::steady_clock::duration channelOpenTimeout = std::chrono::seconds(45);
  // Bytes in either direction after which the client starts a new key exchange.
  uint64_t rekeyThreshold = uint64_t(1) << 30;
  // Channels the server opens, and its global requests; without a handler, opens are
  // refused and requests answered negatively.
  ChannelHandler channelHandler;
  RequestHandler globalRequestHandler;
  // Empty lists mean our defaults, in our order of preference.
  std::vector<std::string> kexAlgorithms, hostKeyAlgorithms, ciphers, macs;
};

class Conn;

// Runs the handshake and authentication over stream; the connection then runs by itself.
boost::asio::awaitable<base::Result<std::shared_ptr<Conn>>> NewClientConn(std::shared_ptr<base::Stream> stream,
                                                                          std::string hostname, ClientConfig config);

// The client connection: the handshake layer and the mux over it.
class Conn {
 public:
  Conn(std::shared_ptr<HandshakeTransport> handshake, std::shared_ptr<Mux> mux)
      : handshake_(std::move(handshake)), mux_(std::move(mux)) {}

  boost::asio::awaitable<base::Result<std::shared_ptr<Channel>>> OpenChannel(std::string type, Bytes extra,
                                                                             uint32_t window, uint32_t maxPacket,
                                                                             RequestHandler requests = {}) {
    return mux_->OpenChannel(std::move(type), std::move(extra), window, maxPacket, std::move(requests));
  }
  void HandleChannelOpen(ChannelHandler handler) { mux_->HandleChannelOpen(std::move(handler)); }
  void HandleGlobalRequests(RequestHandler handler) { mux_->HandleGlobalRequests(std::move(handler)); }

  // Completes when the connection has ended, with the reason.
  boost::asio::awaitable<base::Error> Wait() { return mux_->Wait(); }
  // Ends the connection; safe from any thread, a second call does nothing.
  void Close() { mux_->Close(); }
  // Starts a new key exchange unless one is running.
  void RequestKeyChange() {
    if (!mux_->Ended()) handshake_->RequestKeyChange();
  }

  bool Ended() const { return mux_->Ended(); }
  const std::string& ServerVersion() const { return handshake_->ServerVersion(); }
  const Bytes& SessionId() const { return handshake_->SessionId(); }
  const Algorithms& Negotiated() const { return handshake_->Negotiated(); }
  bool StrictKex() const { return handshake_->StrictKex(); }
  // Key exchanges completed, the first included.
  int KeyExchanges() const { return handshake_->KeyExchanges(); }
  KexGuess FirstKexGuess() const { return handshake_->FirstKexGuess(); }
  const boost::asio::any_io_executor& Executor() const { return mux_->Executor(); }

 private:
  std::shared_ptr<HandshakeTransport> handshake_;
  std::shared_ptr<Mux> mux_;
};

}  // namespace ssh
