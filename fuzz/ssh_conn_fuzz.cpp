// The client against a server whose bytes come from the fuzzer: first the raw stream
// before any key exchange, then (second half of the corpus) messages sealed by a scripted
// server after a real handshake, so channel and request handling are reached.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>

#include "base/spawn.h"
#include "ssh/client.h"
#include "tests/ssh/fake_server.h"
#include "tests/ssh/support.h"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

ssh::ClientConfig Config(const asio::any_io_executor& ex) {
  ssh::ClientConfig c;
  c.handshakeTimeout = std::chrono::seconds(2);
  c.hostKeyCallback = [](const std::string&, const std::string&, const ssh::PublicKey&) -> base::Result<void> {
    return {};
  };
  c.globalRequestHandler = [](ssh::Request r) { r.Reply(r.Type().size() % 2 == 0); };
  c.channelHandler = [ex](ssh::NewChannel nc) {
    if (nc.ExtraData().size() % 2) return;  // dropped: rejected
    auto ch = nc.Accept(4096, 1024, [](ssh::Request r) { r.Reply(true); });
    if (!ch) return;
    base::Spawn(ex, [](std::shared_ptr<ssh::Channel> c) -> asio::awaitable<void> {
      std::vector<uint8_t> buf(512);
      while (true) {
        auto [ec, n] = co_await c->ReadSome(asio::buffer(buf));
        if (ec) break;
        auto [wec, w] = co_await c->Write(asio::buffer(buf.data(), n));
        if (wec) break;
      }
      c->Close();
    }(*ch));
  };
  return c;
}

asio::awaitable<void> RawPeer(std::span<const uint8_t> in) {
  auto ex = co_await asio::this_coro::executor;
  auto [ce, se] = sshtest::NewPipe(ex);
  co_await se->Write(asio::buffer(in.data(), in.size()));
  se->ShutdownWrite();
  auto conn = co_await ssh::NewClientConn(ce, "fuzz", Config(ex));
  if (conn) (*conn)->Close();
}

asio::awaitable<void> SealedPeer(std::span<const uint8_t> in) {
  auto ex = co_await asio::this_coro::executor;
  auto [ce, se] = sshtest::NewPipe(ex);
  sshtest::FakeServer server(se);
  auto [conn, ok] = co_await (ssh::NewClientConn(ce, "fuzz", Config(ex)) && server.Handshake());
  if (!conn || !ok) co_return;
  auto opener = [](std::shared_ptr<ssh::Conn> c) -> asio::awaitable<void> {
    auto ch = co_await c->OpenChannel("corvane-connect", {}, 4096, 1024);
    if (ch) (*ch)->ShutdownWrite();
  };
  base::Spawn(ex, opener(*conn));
  // Input as messages: a two-byte length, then the payload.
  ssh::Reader r(in);
  while (r.Remaining() >= 2) {
    uint16_t n = uint16_t(r.Byte()) << 8;
    n |= r.Byte();
    auto payload = r.Raw(std::min<size_t>(n, r.Remaining()));
    if (payload.empty()) break;
    co_await server.Send(payload);
  }
  se->ShutdownWrite();
  co_await (*conn)->Wait();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  asio::io_context io;
  std::span<const uint8_t> in(data + 1, size - 1);
  asio::co_spawn(io, (data[0] & 1) ? SealedPeer(in) : RawPeer(in), asio::detached);
  io.run_for(std::chrono::seconds(10));
  return 0;
}
