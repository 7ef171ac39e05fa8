// TCPProxy on the network thread, its channels going to the Go service double's echo.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/context.h"
#include "base/spawn.h"
#include "base/tcp_stream.h"
#include "base/writer.h"
#include "net/tcp_dial.h"
#include "shared/network.h"
#include "shared/proxy.h"
#include "tests/net/testkit.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class NullWriter : public base::Writer {
 public:
  void Write(std::string_view) override {}
};

// A blocking client socket of the test thread; reads give up after the hang guard.
class Client {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval guard{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connectError_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int ConnectError() const { return connectError_; }

  // Sends text and reads until as many bytes came back; what came.
  std::string Echo(const std::string& text) {
    if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return "send failed";
    std::string got;
    char buf[4096];
    while (got.size() < text.size()) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  // How the connection ended: "eof", "reset", or "timeout" when it did not end in time.
  std::string End() {
    char buf[256];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) continue;
      if (n == 0) return "eof";
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return "timeout";
      return errno == ECONNRESET ? "reset" : std::string("error ") + std::strerror(errno);
    }
  }

 private:
  int fd_;
  int connectError_ = 0;
};

// Runs task on the network thread; nothing when it has not finished within limit.
template <class T>
std::optional<T> OnNetwork(asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
  auto result = asio::co_spawn(shared::NetworkContext(), std::move(task), asio::use_future);
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// The session ends while clients are piped through the proxy: the listener goes, so new
// clients are refused, but the live connections keep their channels, as the tunnel keeps its
// SSH connection; they end when that connection does, and no task is left behind.
TEST(TCPProxy, ContextEndClosesTheListenerAndLivePipesEndWithTheConnection) {
  shared::StartNetworkThread();
  testkit::Child service = testkit::Child::Start({SERVICE_BIN, "-noauth"}, true);
  ASSERT_TRUE(service.Running());
  const int tasksBefore = static_cast<int>(base::LiveTasks());

  auto conn = OnNetwork([&]() -> asio::awaitable<std::shared_ptr<ssh::Conn>> {
    auto stream = co_await net::DialTcpStream("127.0.0.1", std::to_string(service.Port()));
    if (!stream) co_return nullptr;
    ssh::ClientConfig config;
    config.user = "corvane";
    config.hostKeyCallback = [](const std::string&, const std::string&, const ssh::PublicKey&) -> base::Result<void> {
      return {};
    };
    auto c = co_await ssh::NewClientConn(*stream, "127.0.0.1", std::move(config));
    co_return c ? *c : nullptr;
  }());
  ASSERT_TRUE(conn.has_value()) << "the SSH handshake hung";
  ASSERT_TRUE(*conn) << "no SSH connection to the double";

  shared::Logger logger(std::make_shared<NullWriter>(), "test", 0);
  auto remote = std::make_shared<shared::Remote>();
  remote->LocalHost = "127.0.0.1";
  const int port = testkit::FreePort();
  remote->LocalPort = std::to_string(port);
  auto ctx = base::Context::New();
  auto proxy = shared::NewTCPProxy(
      logger, [c = *conn] { return c; }, 0, remote);
  auto started = shared::RunOnNetwork([&] { return proxy->Start(ctx); });
  ASSERT_TRUE(started) << started.error().Message();

  std::vector<std::unique_ptr<Client>> live;
  for (int i = 0; i < 3; ++i) {
    live.push_back(std::make_unique<Client>(port));
    ASSERT_EQ(live.back()->ConnectError(), 0);
    const std::string text = "ping " + std::to_string(i);
    ASSERT_EQ(live.back()->Echo(text), text) << "no echo through the proxy on connection " << i;
  }

  // From a plain thread, as Terminate cancels it.
  ctx->Cancel();
  int refused = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    refused = Client(port).ConnectError();
    if (refused == ECONNREFUSED) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(refused, ECONNREFUSED) << "the listener still accepts";
  for (size_t i = 0; i < live.size(); ++i) {
    const std::string text = "after " + std::to_string(i);
    EXPECT_EQ(live[i]->Echo(text), text) << "connection " << i << " lost its channel with the context";
  }

  shared::RunOnNetwork([c = *conn] { c->Close(); });
  for (size_t i = 0; i < live.size(); ++i) {
    const std::string end = live[i]->End();
    EXPECT_TRUE(end == "eof" || end == "reset") << "connection " << i << ": " << end;
  }
  // The accept loop and every connection's task are gone, not parked.
  auto tasksAfter = static_cast<int>(base::LiveTasks());
  for (auto until = std::chrono::steady_clock::now() + 10s;
       tasksAfter > tasksBefore && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    tasksAfter = static_cast<int>(base::LiveTasks());
  }
  EXPECT_EQ(tasksAfter, tasksBefore);
}

}  // namespace
