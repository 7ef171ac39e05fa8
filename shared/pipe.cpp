#include "shared/pipe.h"

#include <array>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/gotext.h"
#include "base/process.h"
#include "base/tcp_stream.h"

namespace shared {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

// The platform's default stream copy uses 32 KiB. An idle connection must cost little, so a
// direction holds that buffer only while reads bring more than a small one holds; otherwise
// it reads into a small one that lives in the coroutine frame.
constexpr size_t kCopyBuffer = 32 * 1024;
constexpr size_t kIdleBuffer = 2 * 1024;

struct PipeState {
  base::Stream& src;
  base::Stream& dst;
  bool closed = false;

  // Once per pipe. Everything runs on one executor, so a flag is enough.
  void CloseBoth() {
    if (closed) return;
    closed = true;
    src.Close();
    dst.Close();
  }
};

// Copies from until end of stream (passed on as a half-close of to) or an error (which ends
// the whole pipe). Counts what was written.
asio::awaitable<void> Copy(PipeState& state, base::Stream& from, base::Stream& to, int64_t& count) {
  std::array<char, kIdleBuffer> small;
  std::unique_ptr<char[]> big;
  for (;;) {
    auto buf = big ? asio::buffer(big.get(), kCopyBuffer) : asio::buffer(small);
    auto [rec, n] = co_await from.ReadSome(buf);
    if (rec == asio::error::eof) {
      to.ShutdownWrite();
      co_return;
    }
    if (rec) break;
    if (n == 0) continue;
    auto [wec, written] = co_await to.Write(asio::buffer(buf.data(), n));
    count += static_cast<int64_t>(written);
    if (wec) break;
    // A read that fills the small buffer means a stream is flowing: take the large one. An
    // SSH channel hands out one packet per read (32 KiB less framing), so a read need not fill
    // the large buffer to show the flow goes on. A small read means the source ran dry and the
    // next read may wait for long: give it back.
    if (n >= kIdleBuffer) {
      if (!big) big = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    } else {
      big.reset();
    }
  }
  state.CloseBoth();
}

}  // namespace

asio::awaitable<PipeCounts> Pipe(base::Stream& src, base::Stream& dst) {
  base::WriteToConsole("In pipe");
  PipeState state{src, dst};
  PipeCounts counts;
  co_await (Copy(state, dst, src, counts.received) && Copy(state, src, dst, counts.sent));
  state.CloseBoth();
  base::WriteToConsole("in close\n");
  co_return counts;
}

namespace {

asio::awaitable<base::Result<tcp::socket>> DialLocal(std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  auto number = base::ParseInt(port);
  if (!number || *number < 0 || *number > 65535) {
    co_return base::Fail(base::Errorf("dial tcp: address %s: invalid port", port));
  }
  const auto p = static_cast<uint16_t>(*number);
  std::vector<tcp::endpoint> endpoints;
  if (host.empty()) {
    endpoints = {{asio::ip::address_v4::loopback(), p}, {asio::ip::address_v6::loopback(), p}};
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(p), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return base::Fail(base::Errorf("dial tcp: lookup %s: %s", host, base::ErrorCodeText(rec)));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  tcp::socket socket(ex);
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    co_return base::Fail(
        base::Errorf("dial tcp %s: connect: %s", base::EndpointText(endpoints.front()), base::ErrorCodeText(cec)));
  }
  co_return std::move(socket);
}

}  // namespace

asio::awaitable<void> HandleTCPStream(Logger l, ConnStats& connStats, std::shared_ptr<base::Stream> src,
                                      std::string remoteHost, std::string remotePort) {
  l.Debugf("Calling HandleTCPStream for port %s:%s", remoteHost, remotePort);
  auto socket = co_await DialLocal(remoteHost, remotePort);
  if (!socket) {
    l.Debugf("Remote failed (%s)", socket.error());
    src->Close();
    co_return;
  }
  base::TcpStream conn(std::move(*socket));
  connStats.Open();
  l.Debugf("%s: Open", connStats);
  const PipeCounts counts = co_await Pipe(*src, conn);
  connStats.Close();
  l.Debugf("%s: Close (sent %s received %s)", connStats, base::ByteSize{counts.sent}, base::ByteSize{counts.received});
  if (counts.sent > 0) l.Debugf("Data sent from src to dst: %d bytes", counts.sent);
  if (counts.received > 0) l.Debugf("Data received from dst to src: %d bytes", counts.received);
}

}  // namespace shared
