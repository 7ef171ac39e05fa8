// The WebSocket client connection: Beast's stream over the shared dial path. Beast does the
// opening handshake; the frames after it are wsConn's.
//
// Ownership across suspensions: a WebSocket is held by shared_ptr (by its wsConn, and by the
// control frames in flight) and never moves, as the stream inside it must not. The dial
// takes its arguments by value: they live in its own frame.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/beast/websocket/stream.hpp>

#include "base/gotext.h"
#include "net/coalescing_stream.h"
#include "net/dial.h"

namespace net {

using base::HeaderList;

// Well above the largest SSH packet (256 KiB), low enough that a peer cannot make the bridge
// hold an unbounded message.
constexpr size_t kMaxMessageBytes = 4 << 20;

struct WebSocketOptions {
  std::string subprotocol;
  // Frames leave with at most this many payload bytes (at least 1).
  size_t writeBufferBytes = 1024;
  size_t maxMessageBytes = kMaxMessageBytes;
  TlsConfig tls;
};

class PreDialed;

class WebSocket {
 public:
  using Stream = boost::beast::websocket::stream<CoalescingStream>;

  explicit WebSocket(const asio::any_io_executor& ex) : ws_(ex) {}

  Stream& Ws() { return ws_; }

  // Ends the network connection at once, without a close message. A second call does
  // nothing.
  void Close() { ws_.next_layer().Close(); }

  // The peer's and our own "ip:port", as they were when the dial succeeded.
  const std::string& RemoteAddress() const { return remote_; }
  const std::string& LocalAddress() const { return local_; }

  // The most payload bytes a frame of ours carries.
  size_t FrameBytes() const { return frameBytes_; }
  // The largest message a read accepts.
  size_t MaxMessageBytes() const { return maxMessageBytes_; }

 private:
  friend asio::awaitable<base::Result<std::shared_ptr<WebSocket>>> DialWebSocket(std::string url, std::string proxyUrl,
                                                                                 HeaderList headers,
                                                                                 Clock::time_point deadline,
                                                                                 WebSocketOptions options,
                                                                                 std::unique_ptr<PreDialed> preDialed);

  Stream ws_;
  std::string remote_, local_;
  size_t frameBytes_ = 1024;
  size_t maxMessageBytes_ = kMaxMessageBytes;
};

// The first header that may not be sent (a name that is not a token, a value with a control
// character other than tab, a field the handshake sets itself), or none.
base::Result<void> CheckHeaders(const HeaderList& headers);

// Dials url (ws or wss), through proxyUrl when it is not empty, and completes the upgrade,
// all before deadline. The answer must be 101 with the upgrade headers; which subprotocol it
// names is not checked.
// Callers pass named objects, not "{}": GCC 12 destroys a braced temporary of a co_await
// expression in the wrong frame (seen here as a bad free of a WebSocketOptions).
asio::awaitable<base::Result<std::shared_ptr<WebSocket>>> DialWebSocket(std::string url, std::string proxyUrl,
                                                                        HeaderList headers, Clock::time_point deadline,
                                                                        WebSocketOptions options);

// The network connection of a WebSocket made ahead of its upgrade: the TCP connection, the
// proxy exchange and TLS, so that their round trips overlap with whatever the caller waits
// for before it can name the resource (a tunnel waits for its session). It lives on the
// executor it was started on: use it and drop it only on that executor's thread. Dropping it
// cancels a dial in flight and closes a connection that nobody took.
class PreDialed {
 public:
  ~PreDialed();
  PreDialed(const PreDialed&) = delete;
  PreDialed& operator=(const PreDialed&) = delete;

  struct State;  // the dial's progress, shared with its task

  // Waits until the dial has ended, and hands over its connection if the dial reached
  // target through proxyUrl with these certificate checks; otherwise gives nothing and
  // closes what was dialled. A cancelled wait gives nothing.
  asio::awaitable<std::shared_ptr<WebSocket>> Take(const Target& target, const std::string& proxyUrl,
                                                   const TlsConfig& tls);

 private:
  friend std::unique_ptr<PreDialed> PreDial(const asio::any_io_executor& ex, const std::string& url,
                                            std::string proxyUrl, Clock::time_point deadline, TlsConfig tls);
  explicit PreDialed(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Starts dialling the host of url (ws or wss) on ex as DialWebSocket would, through proxyUrl
// when it is not empty, all but the upgrade; a dial not done by deadline fails. Nothing for a
// URL that DialWebSocket would refuse.
std::unique_ptr<PreDialed> PreDial(const asio::any_io_executor& ex, const std::string& url, std::string proxyUrl,
                                   Clock::time_point deadline, TlsConfig tls);

// DialWebSocket over preDialed's connection when it reached url's host through proxyUrl. A
// connection that ends before it answers the upgrade (the service or a proxy dropped it while
// it waited) gives way to a fresh dial; so does a pre-dial that failed. The deadline covers
// the wait for a pre-dial still in flight.
asio::awaitable<base::Result<std::shared_ptr<WebSocket>>> DialWebSocket(std::string url, std::string proxyUrl,
                                                                        HeaderList headers, Clock::time_point deadline,
                                                                        WebSocketOptions options,
                                                                        std::unique_ptr<PreDialed> preDialed);

}  // namespace net
