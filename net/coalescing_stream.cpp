/*
 * Sends writes one at a time over TLS or the first hop, gathering whatever arrives meanwhile into
 * one following write. A lone buffer on an idle queue goes straight to Send; other writes are
 * appended to pending and pass through Wait. Send's completion then starts the next batch, so the
 * chain runs until pending is empty or an error sticks. The queue state is held by shared pointer,
 * which lets a completion run after the stream is gone.
 */
#include "net/coalescing_stream.h"

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>

namespace net {

using boost::system::error_code;

asio::ssl::stream<asio::ip::tcp::socket&>& CoalescingStream::AddProxyTls(std::shared_ptr<asio::ssl::context> ctx) {
  ctx_ = std::move(ctx);
  proxyTls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(socket_, *ctx_);
  return *proxyTls_;
}

asio::ssl::stream<CoalescingStream::Hop&>& CoalescingStream::AddTls(std::shared_ptr<asio::ssl::context> ctx) {
  ctx_ = std::move(ctx);
  // Runs over hop_ rather than socket_, so the target's TLS passes through the proxy's TLS when
  // there is one.
  tls_ = std::make_unique<asio::ssl::stream<Hop&>>(hop_, *ctx_);
  return *tls_;
}

void CoalescingStream::Close() {
  if (!socket_.is_open()) return;
  error_code ec;
  socket_.close(ec);
}

void CoalescingStream::WriteQueue::Abort() {
  // The first error is kept, so a later cancellation does not hide why the connection failed.
  if (!error) error = asio::error::operation_aborted;
  cancel.emit(asio::cancellation_type::terminal);
}

void CoalescingStream::WriteQueue::Complete(Waiter w, error_code ec) {
  auto slot = asio::get_associated_cancellation_slot(w.handler);
  // Cleared before the handler runs, as the handler may reuse its slot for another operation.
  if (slot.is_connected()) slot.clear();
  const size_t n = ec ? 0 : w.n;
  asio::dispatch(asio::append(std::move(w.handler), ec, n));
}

void CoalescingStream::SeeHeaderBytes(asio::const_buffer piece) {
  static constexpr char kEnd[] = "\r\n\r\n";
  const auto* p = static_cast<const char*>(piece.data());
  for (size_t i = 0; i < piece.size() && headerOnly_; ++i) {
    if (p[i] == kEnd[headerMatched_]) {
      if (++headerMatched_ == 4) headerOnly_ = false;
    } else {
      // A mismatched '\r' may itself begin the ending: after "\r\n\r", another '\r' sets the count
      // to 1, not 0.
      headerMatched_ = p[i] == '\r' ? 1 : 0;
    }
  }
}

void CoalescingStream::WriteInPlace(asio::const_buffer b, WriteHandler handler) {
  auto g = writes_;
  auto slot = asio::get_associated_cancellation_slot(handler);
  // Cancelling one write fails the whole queue, since a partly sent write would leave the peer's
  // byte stream broken.
  if (slot.is_connected()) slot.assign([g](asio::cancellation_type) { g->Abort(); });
  std::vector<Waiter> batch;
  batch.push_back(Waiter{std::move(handler), b.size()});
  Send(std::move(batch), b);
}

void CoalescingStream::Wait(Waiter w) {
  auto g = writes_;
  if (g->error) {
    // The caller has already appended this write's bytes, which will now never be sent.
    g->pending.clear();
    asio::post(g->ex, [g, w = std::move(w)]() mutable { WriteQueue::Complete(std::move(w), g->error); });
    return;
  }
  auto slot = asio::get_associated_cancellation_slot(w.handler);
  if (slot.is_connected()) slot.assign([g](asio::cancellation_type) { g->Abort(); });
  g->waiting.push_back(std::move(w));
  if (!g->sending) {
    // Swapping keeps the bytes being sent at a fixed address while new writes grow pending.
    g->inFlight.swap(g->pending);
    g->pending.clear();
    std::vector<Waiter> batch;
    batch.swap(g->waiting);
    Send(std::move(batch), asio::buffer(g->inFlight));
  }
}

void CoalescingStream::Send(std::vector<Waiter> batch, asio::const_buffer data) {
  auto g = writes_;
  g->sending = true;
  // The stream may be gone when this runs; g is not.
  auto sent = [this, g, batch = std::move(batch)](error_code ec, size_t) mutable {
    g->sending = false;
    if (ec && !g->error) g->error = ec;
    // Sending more needs the stream itself, so bytes still queued after its destruction fail
    // instead.
    if (!g->error && !g->pending.empty() && !g->alive) g->error = asio::error::operation_aborted;
    std::vector<Waiter> failed;
    if (g->error) {
      g->pending.clear();
      failed.swap(g->waiting);
    } else if (!g->pending.empty()) {
      g->inFlight.swap(g->pending);
      g->pending.clear();
      std::vector<Waiter> next;
      next.swap(g->waiting);
      // Started before the handlers below run, so a write made from one of them queues behind this
      // batch.
      Send(std::move(next), asio::buffer(g->inFlight));
    }
    for (auto& w : batch) WriteQueue::Complete(std::move(w), g->error);
    for (auto& w : failed) WriteQueue::Complete(std::move(w), g->error);
  };
  auto token = asio::bind_cancellation_slot(g->cancel.slot(), std::move(sent));
  if (tls_) {
    asio::async_write(*tls_, data, std::move(token));
  } else {
    asio::async_write(hop_, data, std::move(token));
  }
}

std::string CoalescingStream::RemoteAddress() const {
  error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  return ec ? std::string() : base::EndpointText(ep);
}

std::string CoalescingStream::LocalAddress() const {
  error_code ec;
  auto ep = socket_.local_endpoint(ec);
  return ec ? std::string() : base::EndpointText(ep);
}

void teardown(boost::beast::role_type, CoalescingStream& s, error_code& ec) {
  s.Close();
  ec = {};
}

}  // namespace net
