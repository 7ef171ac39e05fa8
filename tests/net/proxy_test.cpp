// wss through real proxies (tinyproxy for HTTP CONNECT, microsocks for SOCKS5) to the Go
// peer serving a certificate of a throwaway CA, and the certificate checks on the way.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/conn_ws.h"
#include "net/dial.h"
#include "net/tunnel.h"
#include "tests/net/testkit.h"

namespace {

namespace asio = boost::asio;
using net::Clock;
using testing::HasSubstr;
using testing::Not;

// The proxies are started with this login and Url() writes the same one into the proxy address, so
// both sides have to agree. Each password used here contains "pw", which the refusal test looks
// for in error texts.
constexpr const char* kUser = "tunnel-user";
constexpr const char* kPassword = "s3cret-pw";
constexpr const char* kPasswordWithAt = "s3c@ret-pw";

// Members are destroyed in reverse order: the TLS front ends before the tinyproxy it forwards to,
// and dir, which holds the config files, goes last.
struct Proxies {
  testkit::TempDir dir;
  testkit::Child tinyOpen, tinyAuth, socksOpen, socksAuth, socksAuthAt;
  testkit::Child tlsTinyAuth;  // an https proxy: TLS in front of tinyAuth
};

// The port is chosen here and written into the config, since the process does not report one;
// Child::Start then polls that port until it is listening.
testkit::Child StartTinyproxy(const testkit::TempDir& dir, const std::string& name, bool auth) {
  const int port = testkit::FreePort();
  std::string conf = "Port " + std::to_string(port) +
                     "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Error\n";
  if (auth) conf += std::string("BasicAuth ") + kUser + " " + kPassword + "\n";
  dir.Write(name, conf);
  // With -d tinyproxy stays in the foreground, so the pid that Child holds, and later ends, is the
  // proxy itself and not a parent that has already exited.
  return testkit::Child::Start({"tinyproxy", "-d", "-c", dir.File(name)}, false, port);
}

// With -u and -P the proxy demands a login; without them it takes clients that offer none.
testkit::Child StartMicrosocks(bool auth, const char* password = kPassword) {
  const int port = testkit::FreePort();
  std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
  if (auth) argv.insert(argv.end(), {"-u", kUser, "-P", password});
  return testkit::Child::Start(argv, false, port);
}

class ProxyTest : public testing::Test {
 protected:
  // The processes are started once and shared by the tests of the suite, so a test must not stop
  // or reconfigure them. Both peers print their port, hence readPort is true; they differ only in
  // the certificate they serve.
  static void SetUpTestSuite() {
    const auto& certs = testkit::TestCerts();
    good_ =
        new testkit::Child(testkit::Child::Start({WSECHO_BIN, "-tls-cert", certs.cert, "-tls-key", certs.key}, true));
    other_ = new testkit::Child(
        testkit::Child::Start({WSECHO_BIN, "-tls-cert", certs.otherCert, "-tls-key", certs.otherKey}, true));
    proxies_ = new Proxies;
    proxies_->tinyOpen = StartTinyproxy(proxies_->dir, "open.conf", false);
    proxies_->tinyAuth = StartTinyproxy(proxies_->dir, "auth.conf", true);
    proxies_->socksOpen = StartMicrosocks(false);
    proxies_->socksAuth = StartMicrosocks(true);
    proxies_->socksAuthAt = StartMicrosocks(true, kPasswordWithAt);
    // Has to follow the start of tinyAuth, because its port is copied into the front's command
    // line; a Child not yet started would give port 0.
    proxies_->tlsTinyAuth = testkit::StartTlsFront(proxies_->tinyAuth.Port(), certs.cert, certs.key);
  }
  static void TearDownTestSuite() {
    delete good_;
    delete other_;
    delete proxies_;
  }

  // Dials wss://localhost:<port>/echo through proxy, trusting only the test CA; on success
  // checks that bytes go both ways. Returns the error text, or "" on success.
  static std::string EchoThrough(int port, const std::string& proxy, const std::string& scheme = "wss") {
    std::string err;
    // The lambda is a temporary that lives until the end of this full expression, so its captures
    // stay valid while Run drives the coroutine. Keeping only the awaitable and running it in a
    // later statement would leave them dangling.
    auto done = testkit::Run([&]() -> asio::awaitable<bool> {
      net::WebSocketOptions options;
      options.subprotocol = net::kTunnelSubprotocol;
      options.tls.caFile = testkit::TestCerts().ca;
      net::HeaderList none;
      auto ws = co_await net::DialWebSocket(scheme + "://localhost:" + std::to_string(port) + "/echo", proxy, none,
                                            Clock::now() + std::chrono::seconds(20), options);
      if (!ws) {
        err = ws.error().Message();
        // A failed dial also ends with true: the value only says that the coroutine finished, and
        // err carries the outcome.
        co_return true;
      }
      auto conn = net::NewWebSocketConn(*ws);
      std::string out(5000, 'q');
      auto [wec, wn] = co_await conn->Write(asio::buffer(out));
      // The buffer is larger than the 5000 bytes sent, so an echo that is too long shows up as a
      // mismatch and is not cut to fit. One ReadSome has to deliver the whole message, as a
      // shorter read fails the comparison too.
      std::string in(6000, '\0');
      auto [rec, rn] = co_await conn->ReadSome(asio::buffer(in));
      if (wec || rec || in.substr(0, rn) != out) err = "echo failed";
      conn->Close();
      co_return true;
    }());
    // Run gives nothing when the coroutine is not done within its 60 s. The text is not empty, so
    // a hang cannot pass for success.
    if (!done) return "hung";
    return err;
  }

  static std::string Url(const char* scheme, const testkit::Child& p, bool withAuth, const char* password = kPassword) {
    std::string auth = withAuth ? std::string(kUser) + ":" + password + "@" : "";
    return std::string(scheme) + "://" + auth + "127.0.0.1:" + std::to_string(p.Port());
  }

  // Pointers, so that the processes start and end with the suite's set-up and tear-down and not
  // during static initialisation and destruction.
  static testkit::Child* good_;
  static testkit::Child* other_;
  static Proxies* proxies_;
};
testkit::Child* ProxyTest::good_ = nullptr;
testkit::Child* ProxyTest::other_ = nullptr;
Proxies* ProxyTest::proxies_ = nullptr;

// The direct row is the baseline: if it fails along with the others, look at the peer or the
// certificates before the proxies. The raw and the escaped "@" rows go to the same microsocks, so
// both must come out as the same password.
TEST_F(ProxyTest, WssThroughEachProxy) {
  const struct {
    const char* name;
    std::string proxy;
  } cases[] = {
      {"direct", ""},
      {"CONNECT", Url("http", proxies_->tinyOpen, false)},
      {"CONNECT with basic auth", Url("http", proxies_->tinyAuth, true)},
      {"SOCKS5", Url("socks5", proxies_->socksOpen, false)},
      {"SOCKS5 with user and password", Url("socks5", proxies_->socksAuth, true)},
      // As Go reads them: the scheme in any case, the login up to the last "@".
      {"CONNECT, scheme in upper case", Url("HTTP", proxies_->tinyAuth, true)},
      {"SOCKS5, raw @ in the password", Url("socks5", proxies_->socksAuthAt, true, kPasswordWithAt)},
      {"SOCKS5, escaped @ in the password", Url("socks5", proxies_->socksAuthAt, true, "s3c%40ret-pw")},
      {"CONNECT to an https proxy: TLS inside TLS", Url("https", proxies_->tlsTinyAuth, true)},
      {"socks5h", Url("socks5h", proxies_->socksAuth, true)},
  };
  for (const auto& c : cases) EXPECT_EQ(EchoThrough(good_->Port(), c.proxy), "") << c.name;
}

// "WSS://" is wss, TLS and port rules included, directly and behind a proxy.
TEST_F(ProxyTest, SchemeInAnyLetterCase) {
  for (const char* scheme : {"WSS", "Wss"}) {
    EXPECT_EQ(EchoThrough(good_->Port(), "", scheme), "") << scheme;
    EXPECT_EQ(EchoThrough(good_->Port(), Url("HTTP", proxies_->tinyOpen, false), scheme), "") << scheme;
  }
}

TEST_F(ProxyTest, ProxyRefusalsFailClearlyWithoutThePassword) {
  const struct {
    const char* name;
    std::string proxy;
    // A part of the error text, not all of it: "refused: 40" accepts 401 as well as 407.
    std::string want;
  } cases[] = {
      {"CONNECT without credentials", Url("http", proxies_->tinyAuth, false), "refused: 407"},
      // tinyproxy answers a wrong password with 401.
      {"CONNECT with a wrong password", Url("http", proxies_->tinyAuth, true, "wrong-pw"), "refused: 40"},
      {"SOCKS5 without credentials", Url("socks5", proxies_->socksAuth, false), "no acceptable authentication"},
      {"SOCKS5 with a wrong password", Url("socks5", proxies_->socksAuth, true, "wrong-pw"), "authentication failed"},
      {"unknown scheme", "ftp://" + std::string(kUser) + ":" + kPassword + "@127.0.0.1:21", "unknown scheme: ftp"},
      {"nothing listening", "http://127.0.0.1:" + std::to_string(testkit::FreePort()), "connection refused"},
  };
  for (const auto& c : cases) {
    const std::string err = EchoThrough(good_->Port(), c.proxy);
    // An unexpected success gives "" and a hang gives "hung". Neither contains a wanted text, so
    // both fail here.
    EXPECT_THAT(err, HasSubstr(c.want)) << c.name;
    // Catches the tail of the right password and of the wrong one, so a partly masked password is
    // noticed too. The user name does not contain "pw" and may appear.
    EXPECT_THAT(err, Not(HasSubstr("pw"))) << c.name;
    EXPECT_THAT(err, Not(HasSubstr(kPassword))) << c.name;
  }
}

// The chain alone is not enough: a valid certificate for another name fails, and behind a
// proxy the name checked is still the service's.
TEST_F(ProxyTest, CertificateForAnotherNameFails) {
  for (const std::string& proxy :
       {std::string(), Url("http", proxies_->tinyOpen, false), Url("socks5", proxies_->socksOpen, false),
        Url("https", proxies_->tlsTinyAuth, true)}) {
    EXPECT_THAT(EchoThrough(other_->Port(), proxy), HasSubstr("certificate of localhost not accepted")) << proxy;
  }
}

// The socket that leaves the machine, to the service or to the proxy, sends keep-alive
// probes every 15 s, so that a path that dies silently ends its tunnel.
TEST_F(ProxyTest, DialledSocketKeepsAlive) {
  const struct {
    const char* name;
    std::string proxy;
    // The port the socket itself should be connected to: the proxy's when there is one, otherwise
    // the peer's.
    int peerPort;
  } cases[] = {
      {"direct", "", good_->Port()},
      {"CONNECT", Url("http", proxies_->tinyOpen, false), proxies_->tinyOpen.Port()},
      {"SOCKS5", Url("socks5", proxies_->socksOpen, false), proxies_->socksOpen.Port()},
      {"https proxy", Url("https", proxies_->tlsTinyAuth, true), proxies_->tlsTinyAuth.Port()},
  };
  for (const auto& c : cases) {
    auto done = testkit::Run([&]() -> asio::awaitable<bool> {
      net::CoalescingStream t(co_await asio::this_coro::executor);
      net::TlsConfig tls;
      tls.caFile = testkit::TestCerts().ca;
      const net::Target target{"localhost", static_cast<uint16_t>(good_->Port()), true};
      auto dialed = co_await net::WithDeadline(net::Dial(t, target, c.proxy, tls),
                                               Clock::now() + std::chrono::seconds(20), base::Fail("dial timed out"));
      // EXPECT with a co_return instead of ASSERT, because ASSERT_TRUE expands to a plain return,
      // which a coroutine does not allow.
      EXPECT_TRUE(dialed.has_value()) << c.name << ": " << (dialed ? "" : dialed.error().Message());
      if (!dialed) co_return false;
      EXPECT_EQ(t.lowest_layer().remote_endpoint().port(), c.peerPort) << c.name;
      const int fd = t.lowest_layer().native_handle();
      // Returns -1 when the option cannot be read, which matches none of the values expected
      // below.
      auto option = [fd](int level, int name) {
        int v = -1;
        socklen_t len = sizeof v;
        return ::getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
      };
      EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1) << c.name;
      // SO_KEEPALIVE alone would leave the system-wide idle time in force, two hours by default on
      // Linux. TCP_KEEPIDLE is the silence before the first probe and TCP_KEEPINTVL the gap
      // between probes, both in seconds.
      EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15) << c.name;
      EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15) << c.name;
      t.Close();
      co_return true;
    }());
    ASSERT_TRUE(done.has_value()) << c.name << ": hung";
  }
}

// A connection dialled ahead of the upgrade (TCP, the proxy's CONNECT, TLS to the proxy and
// to the peer) carries the upgrade later: the proxy sees one CONNECT per tunnel, not two.
TEST_F(ProxyTest, UpgradeOverAConnectionDialledAhead) {
  testkit::TempDir dir;
  const int port = testkit::FreePort();
  // This test has a tinyproxy of its own, logging requests to a file, so that tunnels of other
  // tests do not enter the count.
  dir.Write("counted.conf", "Port " + std::to_string(port) +
                                "\nListen 127.0.0.1\nAllow 127.0.0.1\nLogLevel Connect\nLogFile \"" +
                                dir.File("counted.log") + "\"\n");
  testkit::Child proxy = testkit::Child::Start({"tinyproxy", "-d", "-c", dir.File("counted.conf")}, false, port);
  const auto& certs = testkit::TestCerts();
  // The front forwards to the same tinyproxy, so both rows are counted in one log.
  testkit::Child tlsProxy = testkit::StartTlsFront(port, certs.cert, certs.key);
  const struct {
    const char* name;
    std::string proxy;
  } cases[] = {
      {"CONNECT", "http://127.0.0.1:" + std::to_string(port)},
      {"CONNECT to an https proxy: TLS inside TLS", "https://127.0.0.1:" + std::to_string(tlsProxy.Port())},
  };
  auto log = [&] {
    std::ifstream in(dir.File("counted.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Counts over the whole log, read afresh on each call, so the result is a running total and a
  // row has to subtract what was there before it.
  auto connects = [&] {
    size_t n = 0;
    const std::string text = log();
    for (size_t at = text.find("CONNECT localhost:"); at != std::string::npos;
         at = text.find("CONNECT localhost:", at + 1))
      ++n;
    return n;
  };
  for (const auto& c : cases) {
    const size_t before = connects();
    std::string err;
    auto done = testkit::Run([&]() -> asio::awaitable<bool> {
      net::WebSocketOptions options;
      options.subprotocol = net::kTunnelSubprotocol;
      options.tls.caFile = certs.ca;
      const std::string url = "wss://localhost:" + std::to_string(good_->Port()) + "/echo";
      // PreDial is called without co_await; what it returns is moved into DialWebSocket below,
      // which gets the same URL, proxy and TLS options.
      auto ahead = net::PreDial(co_await asio::this_coro::executor, url, c.proxy,
                                Clock::now() + std::chrono::seconds(20), options.tls);
      EXPECT_TRUE(ahead) << c.name;
      net::HeaderList none;
      auto ws = co_await net::DialWebSocket(url, c.proxy, none, Clock::now() + std::chrono::seconds(20), options,
                                            std::move(ahead));
      if (!ws) {
        err = ws.error().Message();
        co_return true;
      }
      auto conn = net::NewWebSocketConn(*ws);
      std::string out(100, 'q');
      auto [wec, wn] = co_await conn->Write(asio::buffer(out));
      std::string in(200, '\0');
      auto [rec, rn] = co_await conn->ReadSome(asio::buffer(in));
      if (wec || rec || in.substr(0, rn) != out) err = "echo failed";
      conn->Close();
      co_return true;
    }());
    ASSERT_TRUE(done.has_value()) << c.name << ": hung";
    EXPECT_EQ(err, "") << c.name;
    // If the log held one CONNECT before this row, it must hold two now. A separate connection for
    // the upgrade would make it three, a difference of 2.
    EXPECT_EQ(connects() - before, 1u) << c.name << "\n" << log();
  }
}

// Without the test CA the system's roots are used, and they do not know it.
TEST_F(ProxyTest, UntrustedChainFailsAndSslCertFileIsHonoured) {
  // No CA file is passed here, unlike in EchoThrough, so the outcome depends on the default roots.
  auto dial = [&]() {
    std::string err;
    auto done = testkit::Run([&]() -> asio::awaitable<bool> {
      net::HeaderList none;
      auto ws = co_await net::DialTunnel("wss://localhost:" + std::to_string(good_->Port()) + "/echo", "", none);
      if (!ws) err = ws.error().Message();
      if (ws) (*ws)->Close();
      co_return true;
    }());
    return done ? err : "hung";
  };
  ::unsetenv("SSL_CERT_FILE");
  // The variable is cleared beforehand, as a value inherited from the environment could change the
  // roots. The two dials differ only in SSL_CERT_FILE, so it has to take effect on a later dial in
  // the same process.
  EXPECT_THAT(dial(), HasSubstr("not accepted"));
  ::setenv("SSL_CERT_FILE", testkit::TestCerts().ca.c_str(), 1);
  EXPECT_EQ(dial(), "");
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
