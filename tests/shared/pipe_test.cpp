// Pipe, HandleTCPStream and ConnStats over real loopback TCP connections.
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/console.h"
#include "base/tcp_stream.h"
#include "net/tcp_dial.h"
#include "shared/connstats.h"
#include "shared/pipe.h"
#include "tests/net/testkit.h"

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;
using testing::HasSubstr;
using testing::Not;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Both ends of a fresh loopback TCP connection.
asio::awaitable<std::pair<tcp::socket, tcp::socket>> Connected(
    asio::ip::address addr = asio::ip::address_v4::loopback()) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {addr, 0});
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::make_pair(std::move(client), std::move(server));
}

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 253);
  return s;
}

// Sends out, then half-closes; reads until end of stream and returns what came.
asio::awaitable<std::string> Peer(tcp::socket& s, std::string out) {
  co_await asio::async_write(s, asio::buffer(out), kAwait);
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  std::string in;
  char buf[65536];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kAwait);
    in.append(buf, n);
    if (ec) break;
  }
  co_return in;
}

std::string Console() {
  base::FlushConsole(std::chrono::seconds(5));
  return testing::internal::GetCapturedStdout();
}

// Both directions at once, several MiB each, every byte in order; counts are per direction.
TEST(Pipe, CopiesBothWaysByteExact) {
  const std::string aToB = Pattern(6 << 20, 1), bToA = Pattern((3 << 20) + 17, 2);
  std::string gotByA, gotByB;
  shared::PipeCounts counts;
  testing::internal::CaptureStdout();
  auto done = testkit::Run([&]() -> asio::awaitable<bool> {
    auto [a, pipeA] = co_await Connected();
    auto [b, pipeB] = co_await Connected();
    base::TcpStream src(std::move(pipeA)), dst(std::move(pipeB));
    std::tie(counts, gotByA, gotByB) = co_await (shared::Pipe(src, dst) && Peer(a, aToB) && Peer(b, bToA));
    co_return true;
  }());
  const std::string out = Console();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(counts.sent, static_cast<int64_t>(aToB.size()));
  EXPECT_EQ(counts.received, static_cast<int64_t>(bToA.size()));
  EXPECT_TRUE(gotByB == aToB);
  EXPECT_TRUE(gotByA == bToA);
  EXPECT_EQ(out, "In pipein close\n");
}

// One write far larger than the socket takes at once: the part sent right away and the part
// sent once the reader drains must join without a gap or a repeat.
TEST(TcpStream, WriteLargerThanTheSocketTakes) {
  const std::string data = Pattern((16 << 20) + 5, 5);
  std::string got;
  base::IoResult wrote;
  auto done = testkit::Run([&]() -> asio::awaitable<bool> {
    auto [writer, reader] = co_await Connected();
    base::TcpStream stream(std::move(writer));
    auto read = [&]() -> asio::awaitable<void> {
      asio::steady_timer late(reader.get_executor(), std::chrono::milliseconds(50));
      co_await late.async_wait(kAwait);  // the socket's buffers fill first
      got.resize(data.size());
      co_await asio::async_read(reader, asio::buffer(got), kAwait);
    };
    auto write = [&]() -> asio::awaitable<void> { wrote = co_await stream.Write(asio::buffer(data)); };
    co_await (read() && write());
    co_return true;
  }());
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(wrote.first) << wrote.first.message();
  EXPECT_EQ(wrote.second, data.size());
  EXPECT_TRUE(got == data);
}

// Small writes leave at once on every kind of connection, accepted or dialled: a CDP answer
// cut into SSH packets must not wait for the peer's acknowledgement of its first part.
TEST(TcpStream, NeverHoldsBackSmallWrites) {
  bool accepted = false, dialled = false;
  auto done = testkit::Run([&]() -> asio::awaitable<bool> {
    auto [client, server] = co_await Connected();
    base::TcpStream fromAccept(std::move(server));
    tcp::no_delay option;
    fromAccept.Socket().get_option(option);
    accepted = option.value();
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    auto dial = co_await net::DialTcpStream("127.0.0.1", std::to_string(acceptor.local_endpoint().port()));
    if (!dial) co_return false;
    (*dial)->Socket().get_option(option);
    dialled = option.value();
    co_return true;
  }());
  ASSERT_TRUE(done.has_value() && *done);
  EXPECT_TRUE(accepted);
  EXPECT_TRUE(dialled);
}

// A client that half-closes after its request still gets the whole answer, which the
// server only starts to send once it has seen the end of the request.
TEST(Pipe, HalfCloseKeepsTheOtherDirection) {
  const std::string request = Pattern(1000, 3), answer = Pattern(4 << 20, 4);
  std::string gotRequest, gotAnswer;
  shared::PipeCounts counts;
  testing::internal::CaptureStdout();
  auto done = testkit::Run([&]() -> asio::awaitable<bool> {
    auto [client, pipeA] = co_await Connected();
    auto [server, pipeB] = co_await Connected();
    base::TcpStream src(std::move(pipeA)), dst(std::move(pipeB));
    auto serve = [&]() -> asio::awaitable<std::string> {
      std::string got;
      char buf[4096];
      for (;;) {
        auto [ec, n] = co_await server.async_read_some(asio::buffer(buf), kAwait);
        got.append(buf, n);
        if (ec) break;
      }
      co_await asio::async_write(server, asio::buffer(answer), kAwait);
      server.close();
      co_return got;
    };
    std::tie(counts, gotAnswer, gotRequest) = co_await (shared::Pipe(src, dst) && Peer(client, request) && serve());
    co_return true;
  }());
  Console();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(gotRequest, request);
  EXPECT_TRUE(gotAnswer == answer) << gotAnswer.size();
  EXPECT_EQ(counts.sent, 1000);
  EXPECT_EQ(counts.received, 4 << 20);
}

// A stream whose reads fail at once, as a broken channel does.
class FailingStream : public base::Stream {
 public:
  asio::awaitable<base::IoResult> ReadSome(asio::mutable_buffer) override {
    co_return base::IoResult{asio::error::connection_reset, 0};
  }
  asio::awaitable<base::IoResult> Write(asio::const_buffer b) override { co_return base::IoResult{{}, b.size()}; }
  void ShutdownWrite() override {}
  void Close() override { ++closes; }
  std::string RemoteAddress() const override { return "fake"; }
  int closes = 0;
};

// An error (not an end of stream) closes both sides at once, so the other direction does
// not wait for its peer.
TEST(Pipe, ErrorClosesBothAtOnce) {
  FailingStream failing;
  shared::PipeCounts counts{-1, -1};
  std::string gotByPeer;
  testing::internal::CaptureStdout();
  auto done = testkit::Run(
      [&]() -> asio::awaitable<bool> {
        auto [peer, pipeSide] = co_await Connected();
        base::TcpStream dst(std::move(pipeSide));
        auto waitForEnd = [&]() -> asio::awaitable<bool> {
          char buf[16];
          auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf), kAwait);
          co_return static_cast<bool>(ec);  // the peer never sent or half-closed; only the close ends this
        };
        bool ended = false;
        std::tie(counts, ended) = co_await (shared::Pipe(failing, dst) && waitForEnd());
        EXPECT_TRUE(ended);
        dst.Close();  // callers close again after Pipe: harmless
        co_return true;
      }(),
      std::chrono::seconds(30));
  EXPECT_EQ(Console(), "In pipein close\n");
  ASSERT_TRUE(done.has_value()) << "the pipe did not end";
  EXPECT_EQ(counts.sent, 0);
  EXPECT_EQ(counts.received, 0);
  EXPECT_EQ(failing.closes, 1);
}

TEST(Pipe, MarkersGoThroughTheConsoleWriter) {
  base::StartConsoleWriter();
  testing::internal::CaptureStdout();
  auto done = testkit::Run([&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 2; ++i) {
      auto [a, pipeA] = co_await Connected();
      auto [b, pipeB] = co_await Connected();
      base::TcpStream src(std::move(pipeA)), dst(std::move(pipeB));
      co_await (shared::Pipe(src, dst) && Peer(a, "x") && Peer(b, ""));
    }
    co_return true;
  }());
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(Console(), "In pipein close\nIn pipein close\n");
}

TEST(ConnStats, CountsAndText) {
  shared::ConnStats s;
  EXPECT_EQ(s.String(), "[0/0]");
  EXPECT_EQ(s.New(), 1);
  EXPECT_EQ(s.New(), 2);
  EXPECT_EQ(s.New(), 3);
  s.Open();
  s.Open();
  s.Close();
  EXPECT_EQ(s.String(), "[1/3]");
}

class CaptureWriter : public base::Writer {
 public:
  void Write(std::string_view d) override { text += d; }
  std::string text;
};

struct Handled {
  std::string log;
  std::string gotByLocal;  // what reached the local service
  std::string gotBySrc;    // what came back to the service's side
  bool accepted = false;
};

// Runs HandleTCPStream for a channel whose far end sends toLocal and half-closes; a local
// service on listenAddr (when given) answers "pong" after reading everything.
Handled Handle(std::string host, std::function<std::string(int port)> portText, const std::string& toLocal,
               std::optional<asio::ip::address> listenAddr = asio::ip::address_v4::loopback()) {
  Handled h;
  auto writer = std::make_shared<CaptureWriter>();
  shared::Logger l(writer, "proxy#1", 0);
  l.Debug = true;
  shared::ConnStats stats;
  stats.New();
  testing::internal::CaptureStdout();
  auto done = testkit::Run([&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto [far, near] = co_await Connected();
    auto src = std::make_shared<base::TcpStream>(std::move(near));
    std::optional<tcp::acceptor> acceptor;
    int port = testkit::FreePort();
    if (listenAddr) {
      acceptor.emplace(ex, tcp::endpoint{*listenAddr, 0});
      port = acceptor->local_endpoint().port();
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            auto [aec, local] = co_await acceptor->async_accept(kAwait);
            if (aec) co_return;
            h.accepted = true;
            h.gotByLocal = co_await Peer(local, "pong");
          },
          asio::detached);
    }
    co_await (shared::HandleTCPStream(l, stats, src, host, portText(port)) &&
                  [&]() -> asio::awaitable<void> { h.gotBySrc = co_await Peer(far, toLocal); }());
    co_return true;
  }());
  Console();
  EXPECT_TRUE(done.has_value()) << "hung";
  h.log = writer->text;
  return h;
}

TEST(HandleTCPStream, EmptyHostIsThisMachine) {
  for (auto addr :
       {asio::ip::address(asio::ip::address_v4::loopback()), asio::ip::address(asio::ip::address_v6::loopback())}) {
    Handled h = Handle(
        "", [](int p) { return std::to_string(p); }, "ping!", addr);
    EXPECT_TRUE(h.accepted) << addr;
    EXPECT_EQ(h.gotByLocal, "ping!");
    EXPECT_EQ(h.gotBySrc, "pong");
    EXPECT_THAT(h.log, HasSubstr("proxy#1: Calling HandleTCPStream for port :"));
    EXPECT_THAT(h.log, HasSubstr("proxy#1: [1/1]: Open\n"));
    EXPECT_THAT(h.log, HasSubstr("proxy#1: [0/1]: Close (sent 5B received 4B)\n"));
    EXPECT_THAT(h.log, HasSubstr("proxy#1: Data sent from src to dst: 5 bytes\n"));
    EXPECT_THAT(h.log, HasSubstr("proxy#1: Data received from dst to src: 4 bytes\n"));
  }
}

TEST(HandleTCPStream, OneWayTrafficLogsOneDataLine) {
  Handled h = Handle(
      "127.0.0.1", [](int p) { return std::to_string(p); }, "");
  EXPECT_THAT(h.log, HasSubstr("Close (sent 0B received 4B)"));
  EXPECT_THAT(h.log, Not(HasSubstr("Data sent")));
  EXPECT_THAT(h.log, HasSubstr("Data received from dst to src: 4 bytes"));
}

// Ports outside 0..65535 are never narrowed to 16 bits: 65536+p would otherwise reach p.
TEST(HandleTCPStream, BadPortOrNoListenerFailsLikeADial) {
  const struct {
    const char* name;
    std::function<std::string(int)> port;
    bool listen;
    std::string why;  // how the failure reads, as Go writes it
  } cases[] = {
      {"wraps to the listener", [](int p) { return std::to_string(65536 + p); }, true, ": invalid port)"},
      {"negative", [](int) { return std::string("-1"); }, true, "dial tcp: address -1: invalid port)"},
      {"not a number", [](int) { return std::string("http"); }, true, "dial tcp: address http: invalid port)"},
      {"nothing listens", [](int p) { return std::to_string(p); }, false, ": connect: connection refused)"},
  };
  for (const auto& c : cases) {
    Handled h = Handle("", c.port, "data",
                       c.listen ? std::optional(asio::ip::address(asio::ip::address_v4::loopback())) : std::nullopt);
    EXPECT_FALSE(h.accepted) << c.name;
    EXPECT_THAT(h.log, HasSubstr("proxy#1: Remote failed (dial tcp")) << c.name;
    EXPECT_THAT(h.log, HasSubstr(c.why)) << c.name;
    EXPECT_THAT(h.log, Not(HasSubstr("Open"))) << c.name;
    EXPECT_EQ(h.gotBySrc, "") << c.name;  // the channel was closed
  }
}

}  // namespace
