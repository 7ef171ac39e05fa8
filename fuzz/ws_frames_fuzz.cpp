// A WebSocket server whose frames come from the fuzzer, cut into pieces of fuzzer-chosen
// sizes, read back through wsConn with reads of fuzzer-chosen sizes. What the reads hand out
// must be exactly the payloads of the whole data messages before the first close, protocol
// fault or end of input, as a plain frame-by-frame reading of the same bytes finds them:
// the in-place assembly of frames must never drop, repeat or reorder a byte. A read that
// does not end within its bound is a hang.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/stdlog.h"
#include "base/writer.h"
#include "net/conn_ws.h"
#include "net/websocket.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

class NullWriter final : public base::Writer {
 public:
  void Write(std::string_view) override {}
};

// The payload bytes of each whole data message, read as RFC 6455 asks of a client that
// agreed no extension, up to the first close, fault, or frame the input does not hold whole.
std::string Expected(std::span<const uint8_t> in, size_t maxMessage) {
  std::string out, current;
  bool started = false;
  size_t at = 0, total = 0;
  for (;;) {
    if (in.size() - at < 2) return out;
    const uint8_t b0 = in[at], b1 = in[at + 1];
    const bool fin = b0 & 0x80, masked = b1 & 0x80;
    const uint8_t opcode = b0 & 0x0f;
    uint64_t len = b1 & 0x7f;
    const size_t head = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (in.size() - at < head) return out;
    if (len == 126) len = (uint64_t(in[at + 2]) << 8) | in[at + 3];
    if (len == 127) {
      len = 0;
      for (size_t i = 2; i < 10; ++i) len = (len << 8) | in[at + i];
    }
    if ((b0 & 0x70) || masked) return out;
    if (opcode >= 8) {
      if (opcode > 10 || !fin || len > 125) return out;
      if (in.size() - at - head < len) return out;
      at += head + len;
      if (opcode == 8) return out;
      continue;
    }
    if (opcode > 2 || (opcode == 0) != started) return out;
    started = true;
    if (len > maxMessage - total) return out;
    total += len;
    if (in.size() - at - head < len) return out;
    current.append(reinterpret_cast<const char*>(in.data() + at + head), len);
    at += head + len;
    if (fin) {
      out += current;
      current.clear();
      started = false;
      total = 0;
    }
  }
}

// Sizes from a short list of seeds, used in turn: pieces of the stream and read buffers.
class Sizes {
 public:
  Sizes(std::span<const uint8_t> seeds, size_t scale) : seeds_(seeds), scale_(scale) {}
  size_t Next() {
    if (seeds_.empty()) return scale_;
    const size_t s = seeds_[i_++ % seeds_.size()];
    // Mostly small, now and then large: frames straddle reads both ways.
    return s < 200 ? s % 64 + 1 : (s - 199) * scale_;
  }

 private:
  std::span<const uint8_t> seeds_;
  size_t scale_;
  size_t i_ = 0;
};

// Writes the stream in pieces, then ends our direction.
asio::awaitable<void> Feed(std::shared_ptr<tcp::socket> socket, std::span<const uint8_t> stream, Sizes pieces) {
  boost::system::error_code ec;
  for (size_t at = 0; at < stream.size() && !ec;) {
    const size_t n = std::min(pieces.Next(), stream.size() - at);
    co_await asio::async_write(*socket, asio::buffer(stream.data() + at, n),
                               asio::redirect_error(asio::use_awaitable, ec));
    at += n;
    // Let the client read what has come so far before the rest arrives.
    co_await asio::post(socket->get_executor(), asio::use_awaitable);
    co_await asio::post(socket->get_executor(), asio::use_awaitable);
  }
  socket->shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> Serve(tcp::acceptor& acceptor, std::span<const uint8_t> stream, Sizes pieces) {
  beast::websocket::stream<tcp::socket> ws(co_await acceptor.async_accept(asio::use_awaitable));
  co_await ws.async_accept(asio::use_awaitable);
  auto socket = std::make_shared<tcp::socket>(std::move(ws.next_layer()));
  asio::co_spawn(socket->get_executor(), Feed(socket, stream, pieces), asio::detached);
  // Pongs and the close answer come back: drain them, so that the client never waits on us,
  // until the client has gone.
  char sink[4096];
  boost::system::error_code ec;
  while (!ec) co_await socket->async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> Read(uint16_t port, Sizes reads, std::string& got, bool& done) {
  net::HeaderList none;
  net::WebSocketOptions options;
  auto ws = co_await net::DialWebSocket("ws://127.0.0.1:" + std::to_string(port) + "/", "", none,
                                        net::Clock::now() + std::chrono::seconds(5), options);
  if (!ws) {
    std::fprintf(stderr, "dial failed: %s\n", ws.error().Message().c_str());
    std::abort();
  }
  auto conn = net::NewWebSocketConn(*ws);
  std::string buf;
  for (;;) {
    buf.resize(reads.Next());
    auto [ec, n] = co_await conn->ReadSome(asio::buffer(buf));
    got.append(buf.data(), n);
    if (ec) break;
  }
  conn->Close();
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    base::stdlog::SetOutput(std::make_shared<NullWriter>());  // text messages are logged
    return true;
  }();
  (void)quiet;
  // Three bytes: how many seeds of piece sizes, and of read sizes, follow, and how many times
  // the stream after them repeats (so that messages and runs of frames can outgrow the read
  // buffer of 256 KiB); then the seeds and the stream.
  if (size < 3) return 0;
  const size_t pieceSeeds = std::min<size_t>(data[0] % 8, size - 3);
  const size_t readSeeds = std::min<size_t>(data[1] % 8, size - 3 - pieceSeeds);
  const size_t repeats = data[2] % 16 + 1;
  std::span<const uint8_t> rest(data + 3, size - 3);
  Sizes pieces(rest.first(pieceSeeds), 512);
  Sizes reads(rest.subspan(pieceSeeds, readSeeds), 1024);
  std::vector<uint8_t> repeated;
  for (size_t i = 0; i < repeats; ++i) {
    repeated.insert(repeated.end(), rest.begin() + pieceSeeds + readSeeds, rest.end());
  }
  std::span<const uint8_t> stream(repeated);

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  std::string got;
  bool done = false;
  asio::co_spawn(io, Serve(acceptor, stream, pieces), asio::detached);
  asio::co_spawn(io, Read(port, reads, got, done), asio::detached);
  io.run_for(std::chrono::seconds(20));
  if (!done) {
    std::fprintf(stderr, "the reads did not end\n");
    std::abort();
  }
  const std::string want = Expected(stream, net::kMaxMessageBytes);
  if (got != want) {
    std::fprintf(stderr, "handed out %zu bytes, the frames hold %zu\n", got.size(), want.size());
    std::abort();
  }
  return 0;
}
