// The connection under the WebSocket client and the HTTP API requests, once dialled: a TCP
// socket, wrapped in TLS for https and wss, whose writes never interleave (see
// async_write_some). The dial steps (net/dial.h) build its layers.
//
// Ownership across suspensions: the stream never moves, as the TLS layers refer to the socket
// and to each other in place; it must outlive every operation started on it. A read's
// buffers, and a write's single buffer sent in place, are the caller's until the operation
// completes; other writes are copied at once. The write queue is shared with the writes in
// flight, which may complete after the stream is gone.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>

#include "base/tcp_stream.h"

namespace net {

namespace asio = boost::asio;

// A TCP socket with optional TLS on top (to the target, to an https proxy, or both, the
// first inside the second), as one Asio stream.
class CoalescingStream {
 public:
  using executor_type = asio::any_io_executor;
  using next_layer_type = asio::ip::tcp::socket;
  using lowest_layer_type = asio::ip::tcp::socket;

  // The connection to the first hop, which the proxy exchange and the target's TLS run over:
  // the socket, or TLS on it to an https proxy.
  class Hop {
   public:
    using executor_type = asio::any_io_executor;
    using lowest_layer_type = asio::ip::tcp::socket;

    explicit Hop(CoalescingStream& s) : s_(s) {}
    executor_type get_executor() { return s_.socket_.get_executor(); }
    lowest_layer_type& lowest_layer() { return s_.socket_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
      return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
          [this](auto handler, const Buffers& b) {
            if (s_.proxyTls_) {
              s_.proxyTls_->async_read_some(b, std::move(handler));
            } else {
              s_.socket_.async_read_some(b, std::move(handler));
            }
          },
          token, buffers);
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
      return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
          [this](auto handler, const Buffers& b) {
            if (s_.proxyTls_) {
              s_.proxyTls_->async_write_some(b, std::move(handler));
            } else {
              s_.socket_.async_write_some(b, std::move(handler));
            }
          },
          token, buffers);
    }

   private:
    CoalescingStream& s_;
  };

  explicit CoalescingStream(const executor_type& ex)
      : socket_(ex), hop_(*this), writes_(std::make_shared<WriteQueue>(ex)) {}
  ~CoalescingStream() { writes_->alive = false; }
  CoalescingStream(const CoalescingStream&) = delete;
  CoalescingStream& operator=(const CoalescingStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  asio::ip::tcp::socket& next_layer() { return socket_; }
  asio::ip::tcp::socket& lowest_layer() { return socket_; }

  // The layers, in the order a dial adds them: the connected socket, then TLS to an https
  // proxy, then TLS to the target over Hop(). Each is added once, before any I/O on the
  // layers above it.
  void Adopt(asio::ip::tcp::socket socket) { socket_ = std::move(socket); }
  asio::ssl::stream<asio::ip::tcp::socket&>& AddProxyTls(std::shared_ptr<asio::ssl::context> ctx);
  Hop& FirstHop() { return hop_; }
  asio::ssl::stream<Hop&>& AddTls(std::shared_ptr<asio::ssl::context> ctx);

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          if (headerOnly_) {
            // Never more than the shortest way to the blank line could take.
            asio::mutable_buffer first = *asio::buffer_sequence_begin(b);
            asio::mutable_buffer capped(first.data(), std::min(first.size(), 4 - headerMatched_));
            // The caller's cancellation goes on to the read: a deadline ends a silent upgrade.
            auto slot = asio::get_associated_cancellation_slot(handler);
            ReadSome(capped, asio::bind_cancellation_slot(slot, [this, capped, h = std::move(handler)](
                                                                    boost::system::error_code ec, size_t n) mutable {
                       SeeHeaderBytes(asio::const_buffer(capped.data(), n));
                       std::move(h)(ec, n);
                     }));
            return;
          }
          ReadSome(b, std::move(handler));
        },
        token, buffers);
  }

  // Until the blank line that ends an HTTP head has been read, reads stop short of it: what
  // follows the head (the first WebSocket frames) stays in the socket for the next reader,
  // not in the buffer of the one that read the head.
  void ReadHeadOnly() {
    headerOnly_ = true;
    headerMatched_ = 0;
  }

  // Every write is whole: it completes when all its bytes are written, or fails. Writes that
  // come while one is in flight are copied and leave together after it, so writers that do
  // not know of each other (a message's frames and the pongs and close frames sent beside it)
  // never interleave their bytes. A single buffer on an idle connection is sent in place.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          auto begin = asio::buffer_sequence_begin(b);
          auto end = asio::buffer_sequence_end(b);
          if (begin != end && std::next(begin) == end && writes_->Idle()) {
            WriteInPlace(asio::const_buffer(*begin), WriteHandler(std::move(handler)));
            return;
          }
          auto& pending = writes_->pending;
          const size_t n = asio::buffer_size(b);
          const size_t at = pending.size();
          pending.resize(at + n);
          asio::buffer_copy(asio::buffer(pending.data() + at, n), b);
          Wait(Waiter{WriteHandler(std::move(handler)), n});
        },
        token, buffers);
  }

  // Writes what the socket takes at once, when no write is in flight and there is no TLS,
  // and returns its count; the rest, and any error, is for async_write_some. Spares a small
  // write its completion's round through the executor's queue.
  size_t TryWrite(asio::const_buffer b) {
    if (tls_ || proxyTls_ || !writes_->Idle()) return 0;
    return base::TrySend(socket_, b);
  }

  // Ends the connection at once, without a TLS close_notify; pending operations fail.
  // A second call does nothing.
  void Close();

  // "ip:port" of each end, or "" once closed.
  std::string RemoteAddress() const;
  std::string LocalAddress() const;

 private:
  using WriteHandler = asio::any_completion_handler<void(boost::system::error_code, size_t)>;

  struct Waiter {
    WriteHandler handler;
    size_t n;  // what it reports as written
  };
  // Shared with the writes in flight, which may end after the stream.
  struct WriteQueue {
    explicit WriteQueue(const executor_type& executor) : ex(executor) {}
    bool Idle() const { return !sending && pending.empty() && !error; }
    // Fails the connection's writes from now on and cancels the one in flight.
    void Abort();
    // Completes w through its own executor, its cancellation hook removed.
    static void Complete(Waiter w, boost::system::error_code ec);

    executor_type ex;
    bool alive = true;
    bool sending = false;
    std::vector<char> pending, inFlight;
    std::vector<Waiter> waiting;  // complete once their bytes, in pending, are written
    boost::system::error_code error;
    asio::cancellation_signal cancel;
  };

  template <class Buffers, class Handler>
  void ReadSome(const Buffers& b, Handler&& handler) {
    if (tls_) {
      tls_->async_read_some(b, std::forward<Handler>(handler));
    } else {
      hop_.async_read_some(b, std::forward<Handler>(handler));
    }
  }
  void SeeHeaderBytes(asio::const_buffer piece);

  void WriteInPlace(asio::const_buffer b, WriteHandler handler);
  void Wait(Waiter w);
  // Writes data, then completes batch and sends what gathered meanwhile.
  void Send(std::vector<Waiter> batch, asio::const_buffer data);

  asio::ip::tcp::socket socket_;
  std::shared_ptr<asio::ssl::context> ctx_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> proxyTls_;
  Hop hop_;
  std::unique_ptr<asio::ssl::stream<Hop&>> tls_;
  std::shared_ptr<WriteQueue> writes_;
  bool headerOnly_ = false;
  size_t headerMatched_ = 0;  // bytes of "\r\n\r\n" just read
};

// Beast's WebSocket stream needs these for its closing handshake, which the bridge leaves to
// wsConn; were they called, the connection would end at once, as waiting for the peer's side
// of the TCP close could stall.
void teardown(boost::beast::role_type, CoalescingStream& s, boost::system::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type, CoalescingStream& s, Handler&& handler) {
  s.Close();
  asio::post(s.get_executor(),
             [h = std::forward<Handler>(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
}

}  // namespace net
