// The session logic and client construction, against a scripted HTTP exchange.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "shared/client.h"
#include "shared/cypress_logic.h"
#include "shared/network.h"
#include "ssh/keys.h"
#include "ssh/wire.h"

namespace shared {
namespace {

class Capture final : public base::Writer {
 public:
  void Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    // Without the stamp, which the logger tests check.
    lines_.emplace_back(data.substr(20));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Without the tunnels' lines: they run on the network thread and interleave freely.
  std::vector<std::string> SessionLines() {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find("CDP") == std::string::npos && l.find("tunnel") == std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Answers requests from a script and keeps what it was sent. Its state lives as long as the
// transport that uses it: the session logic can outlive a test by a moment on other threads.
class FakeService {
 public:
  using Answer = std::function<base::Result<HttpResponse>(const HttpRequest&)>;

  static HttpResponse Ok(std::string body, int code = 200, std::string status = "200 OK") {
    return HttpResponse{"HTTP/1.1", std::move(status), code, std::move(body), false};
  }

  void SetAnswer(Answer a) {
    std::lock_guard lock(state_->mu);
    state_->answer = std::move(a);
  }

  HttpTransport Transport() {
    return [state = state_](HttpRequest r) { return Answered(state, std::move(r)); };
  }
  std::vector<HttpRequest> Requests(const std::string& method) {
    std::lock_guard lock(state_->mu);
    std::vector<HttpRequest> out;
    for (auto& r : state_->requests) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<HttpRequest> requests;
    Answer answer = [](const HttpRequest& r) {
      if (r.method == "POST") return base::Result<HttpResponse>(Ok("\"S-1\""));
      return base::Result<HttpResponse>(Ok(""));
    };
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();

  // A coroutine of its own, holding the state: the transport that made it may be gone first.
  static boost::asio::awaitable<base::Result<HttpResponse>> Answered(std::shared_ptr<State> state, HttpRequest r) {
    Answer answer;
    {
      std::lock_guard lock(state->mu);
      state->requests.push_back(r);
      answer = state->answer;
    }
    co_return answer(r);
  }
};

CypressConfig ChromeConfig() {
  CypressConfig c;
  c.ProjectId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  c.Browser = {"CHROME", "120", "WINDOWS_10_64"};
  c.BrowserCLIArgs = "--a <b> & c";
  c.CDPPort = 40123;
  c.SatelliteProxyPort = 43210;
  c.LocalProxyPort = 0;
  c.MarionettePort = -1;
  c.FoxdriverPort = -2;
  return c;
}

struct Fixture {
  std::shared_ptr<Capture> log = std::make_shared<Capture>();
  FakeService service;
  ClientConfig config;
  std::unique_ptr<CypressClient> client;

  explicit Fixture(std::string server = "https://svc.example/api/v1", CypressConfig cc = ChromeConfig()) {
    config.Server = std::move(server);
    config.Headers = std::make_shared<base::HeaderList>(base::HeaderList{{"Corvane.api-Token", {"secret"}}});
    auto made = NewCypressClient(log, config, std::move(cc), 360 * base::kSecond, service.Transport());
    EXPECT_TRUE(made) << made.error().Message();
    if (made) client = std::move(*made);
  }
  std::shared_ptr<CypressLogic> Logic() {
    auto logic = client->GetCypressLogic();
    if (logic) logic->SetTerminatePause(0);
    return logic;
  }
};

TEST(StartCypressDTO, GoFormWithKeyOrderAndEscapes) {
  CypressConfig c = ChromeConfig();
  EXPECT_EQ(StartCypressDTOJson(c),
            R"({"projectId":"0f8fad5b-d9cb-469f-a165-70867728950e","browser":{"browserType":"CHROME",)"
            R"("version":"120","platform":"WINDOWS_10_64"},"browserArgs":"--a \u003cb\u003e \u0026 c",)"
            R"("cdpPort":40123,"proxyPort":43210,"marionettePort":-1,"foxDriverPort":-2})");
  c.SlotId = "slot";
  c.BrowserCLIArgs = std::string("bad \xff utf8 \"q\"\n \xe2\x80\xa8");
  std::string json = StartCypressDTOJson(c);
  EXPECT_NE(json.find(R"("platform":"WINDOWS_10_64"},"slotId":"slot","browserArgs":)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("bad \ufffd utf8 \"q\"\n \u2028")"), std::string::npos) << json;
  // What Go writes, Go reads back: the body is valid JSON whatever the arguments hold.
  EXPECT_FALSE(nlohmann::json::parse(json, nullptr, false).is_discarded()) << json;
}

TEST(NewCypressClient, CompletesTheServerAndChecksAddresses) {
  struct Case {
    std::string server;
    std::string completed;
  } cases[] = {
      {"localhost:8080/api/v1", "http://localhost:8080/api/v1"},
      {"https://svc/api/v1/", "https://svc/api/v1/"},
      {"httpbin.example/api", "httpbin.example/api"},
      // A scheme in upper case is still a scheme, never a host named "HTTPS".
      {"HTTPS://svc/api/v1", "HTTPS://svc/api/v1"},
      {"Http://svc:8080/api", "Http://svc:8080/api"},
  };
  for (const auto& c : cases) {
    ClientConfig config;
    config.Server = c.server;
    config.Headers = std::make_shared<base::HeaderList>();
    auto made = NewCypressClient(std::make_shared<Capture>(), config, ChromeConfig(), 1, nullptr);
    ASSERT_TRUE(made) << c.server;
    EXPECT_EQ(config.Server, c.completed);
    EXPECT_EQ((*made)->GetClient().Config().Server, c.completed);
    EXPECT_EQ((*made)->GetClient().SshConfig().clientVersion, "SSH-corvane-v0.1-client");
  }
  ClientConfig bad;
  bad.Server = "https://svc/api";
  bad.Proxy = "http://proxy:3128/ x";
  auto refused = NewCypressClient(std::make_shared<Capture>(), bad, ChromeConfig(), 1, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("Invalid proxy URL (")) << refused.error().Message();
}

TEST(ParseAuth, SplitsAtTheFirstColon) {
  EXPECT_EQ(ParseAuth(""), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(ParseAuth("user"), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(ParseAuth("user:"), (std::pair<std::string, std::string>{"user", ""}));
  EXPECT_EQ(ParseAuth("user:pa:ss"), (std::pair<std::string, std::string>{"user", "pa:ss"}));
}

TEST(VerifyServer, FingerprintPrefixDecides) {
  std::string blob("\x00\x00\x00\x0bssh-ed25519", 15);
  std::string fp = ssh::FingerprintKey(ssh::AsSpan(blob));
  ASSERT_EQ(fp.size(), 47u);
  for (const auto& [prefix, ok] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {fp.substr(0, 2), true}, {fp, true}, {"zz", false}, {fp + ":", false}}) {
    ClientConfig config;
    config.Server = "https://svc";
    config.Fingerprint = prefix;
    config.Verbose = true;
    auto log = std::make_shared<Capture>();
    auto made = NewCypressClient(log, config, ChromeConfig(), 1, nullptr);
    ASSERT_TRUE(made);
    auto verdict = (*made)->GetClient().SshConfig().hostKeyCallback("", "1.2.3.4:443", blob);
    EXPECT_EQ(bool(verdict), ok) << prefix;
    if (ok) {
      EXPECT_EQ(log->Lines().back(), "client: Fingerprint " + fp + "\n");
    } else {
      EXPECT_EQ(verdict.error().Message(), "Invalid fingerprint (" + fp + ")");
    }
  }
  // MD5 of a known blob, as Go's legacy fingerprint prints it.
  EXPECT_EQ(ssh::FingerprintKey(ssh::AsSpan("abc")), "90:01:50:98:3c:d2:4f:b0:d6:96:3f:7d:28:e1:7f:72");
}

TEST(Session, CreationSendsTheBodyAndAddsContentTypeToTheSharedSet) {
  Fixture f;
  ASSERT_TRUE(f.client->Start());
  auto posts = f.service.Requests("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].url, "https://svc.example/api/v1/connect/cypress");
  EXPECT_EQ(posts[0].body, StartCypressDTOJson(ChromeConfig()));
  EXPECT_EQ(posts[0].headers,
            (base::HeaderList{{"Content-Type", {"application/json"}}, {"Corvane.api-Token", {"secret"}}}));
  // The caller's set itself now carries it, once.
  EXPECT_EQ(f.config.Headers->at("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(f.Logic()->SessionId(), "S-1");
  auto lines = f.log->Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "client: cypresslogic: Response type is 200 OK\n"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "client: cypresslogic: New Cypress Session is S-1\n"), lines.end());
}

TEST(Session, CreationFailures) {
  struct Case {
    base::Result<HttpResponse> answer;
    std::string error;
  } cases[] = {
      {FakeService::Ok("quota exceeded", 201, "201 Created"),
       "client: cypresslogic: Unable to create Cypress session at corvane2: quota exceeded"},
      {FakeService::Ok("<html>", 500, "500 Internal Server Error"),
       "client: cypresslogic: Unable to create Cypress session at corvane2: <html>"},
      {FakeService::Ok("{\"id\":1}"), "client: cypresslogic: Unable to create Cypress session at corvane2: {\"id\":1}"},
      {FakeService::Ok("\"\""), "client: cypresslogic: Unable to create Cypress session at corvane2: \"\""},
      {FakeService::Ok("no\n2026/12/17 05:00:00 FORGED LINE\x1b[0m", 500, "500 Internal Server Error"),
       "client: cypresslogic: Unable to create Cypress session at corvane2: no\\n2026/12/17 05:00:00 FORGED "
       "LINE\\x1b[0m"},
      {base::Fail("dial tcp 127.0.0.1:1: connection refused"),
       "client: cypresslogic: Unable to create Cypress session at corvane: dial tcp 127.0.0.1:1: connection refused"},
  };
  for (auto& c : cases) {
    Fixture f;
    auto answer = c.answer;
    f.service.SetAnswer([answer](const HttpRequest&) { return answer; });
    auto started = f.client->Start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(), c.error);
    // No session: no heartbeat either.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(f.service.Requests("GET").empty());
  }
  Fixture big;
  big.service.SetAnswer([](const HttpRequest& r) {
    HttpResponse resp = FakeService::Ok(std::string(100 << 10, 'x'), 400, "400 Bad Request");
    EXPECT_EQ(r.maxBody, size_t{1} << 20);
    return base::Result<HttpResponse>(resp);
  });
  auto started = big.client->Start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().Message().ends_with(std::string(100, 'x') + " [cut]"));
  EXPECT_LT(started.error().Message().size(), size_t{70} << 10);
}

TEST(Session, HeartbeatsFollowCreationWithTheSameHeaders) {
  Fixture f("https://svc.example/api/v1/");
  f.service.SetAnswer([](const HttpRequest& r) {
    if (r.method == "POST") return base::Result<HttpResponse>(FakeService::Ok("\"a/b\""));
    return base::Result<HttpResponse>(FakeService::Ok("", 404, "404 Not Found"));
  });
  ASSERT_TRUE(f.client->Start());
  for (int i = 0; i < 100 && f.service.Requests("GET").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto gets = f.service.Requests("GET");
  ASSERT_FALSE(gets.empty());
  EXPECT_EQ(gets[0].url, "https://svc.example/api/v1//heartbeat/cypress/a%2Fb");
  EXPECT_EQ(gets[0].headers.at("Content-Type").size(), 1u);
  EXPECT_GT(gets[0].timeout, 0);
}

// A heartbeat the service never answers waits on the network thread without holding it:
// the tunnels' work goes on, and so does the end of the session.
TEST(Session, AHeartbeatWithoutAnswerHoldsUpNothing) {
  auto log = std::make_shared<Capture>();
  auto beats = std::make_shared<std::atomic<int>>(0);
  auto deletes = std::make_shared<std::atomic<int>>(0);
  HttpTransport http = [beats, deletes](HttpRequest r) -> boost::asio::awaitable<base::Result<HttpResponse>> {
    if (r.method == "GET") {
      ++*beats;
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return base::Fail("no answer");
    }
    if (r.method == "DELETE") ++*deletes;
    co_return FakeService::Ok(r.method == "POST" ? "\"S-1\"" : "");
  };
  ClientConfig config;
  config.Server = "https://svc.example/api/v1";
  config.Headers = std::make_shared<base::HeaderList>();
  auto made = NewCypressClient(log, config, ChromeConfig(), 360 * base::kSecond, http);
  ASSERT_TRUE(made);
  std::shared_ptr<CypressClient> client = std::move(*made);
  ASSERT_TRUE(client->Start());
  client->GetCypressLogic()->SetTerminatePause(0);
  for (int i = 0; i < 200 && *beats == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(*beats, 1);
  // On threads of their own, left behind should they hang, so that the test fails instead.
  auto network = std::make_shared<std::promise<int>>();
  auto ran = network->get_future();
  std::thread([network] { network->set_value(RunOnNetwork([] { return 7; })); }).detach();
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the network thread is held";
  EXPECT_EQ(ran.get(), 7);
  auto close = std::make_shared<std::promise<void>>();
  auto closed = close->get_future();
  std::thread([close, client] {
    (void)client->Close();
    close->set_value();
  }).detach();
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(*deletes, 1);
}

TEST(Session, TerminateDeletesClosesAndCancelsEveryTime) {
  struct Conn : TunnelConn {
    std::atomic<int> closes{0};
    bool fail = false;
    base::Result<void> Close() override {
      ++closes;
      if (fail) return base::Fail("already closed");
      return {};
    }
  };
  Fixture f;
  f.config.Verbose = true;
  ASSERT_TRUE(f.client->Start());
  auto logic = f.Logic();
  auto cdp = std::make_shared<Conn>();
  auto proxy = std::make_shared<Conn>();
  proxy->fail = true;
  RunOnNetwork([&] {
    logic->cdpSSHConn = cdp;
    logic->proxySSHConn = proxy;
  });
  ASSERT_TRUE(f.client->Close());
  ASSERT_TRUE(f.client->Close());
  auto deletes = f.service.Requests("DELETE");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0].url, "https://svc.example/api/v1/connect/cypress/S-1");
  EXPECT_EQ(deletes[0].headers.at("Content-Type").size(), 1u);
  EXPECT_EQ(cdp->closes, 2);
  EXPECT_EQ(proxy->closes, 2);
  std::vector<std::string> expected = {
      "client: cypresslogic: Terminating cypress session\n",
      "client: cypresslogic: https://svc.example/api/v1/connect/cypress/S-1\n",
      "client: cypresslogic: Terminated cypressSession: HTTP/1.1 200 OK\n",
      "client: cypresslogic: Error closing Proxy SSH connection: already closed\n",
      "client: cypresslogic: Session finished\n",
  };
  auto lines = f.log->SessionLines();
  std::vector<std::string> tail(lines.end() - 5, lines.end());
  EXPECT_EQ(tail, expected);
}

TEST(Session, TerminateHidesThePasswordInTheServiceURL) {
  Fixture f("https://svc-user:s3cret@svc.example/api/v1");
  f.config.Verbose = true;
  ASSERT_TRUE(f.client->Start());
  f.Logic();
  ASSERT_TRUE(f.client->Close());
  ASSERT_EQ(f.service.Requests("DELETE").size(), 1u);
  EXPECT_EQ(f.service.Requests("DELETE")[0].url, "https://svc-user:s3cret@svc.example/api/v1/connect/cypress/S-1");
  auto lines = f.log->Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "client: cypresslogic: https://svc-user:xxxxx@svc.example/api/v1/connect/cypress/S-1\n"),
            lines.end());
  for (const auto& l : lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

TEST(Session, TerminateWithoutAnswerGoesOn) {
  Fixture f;
  ASSERT_TRUE(f.client->Start());
  f.service.SetAnswer([](const HttpRequest&) -> base::Result<HttpResponse> { return base::Fail("i/o timeout"); });
  ASSERT_TRUE(f.client->Close());
  auto lines = f.log->SessionLines();
  std::vector<std::string> tail(lines.end() - 3, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "client: cypresslogic: Terminated cypressSession: <nil>\n",
                      "client: cypresslogic: Unable to terminate Cypress session at corvane: i/o timeout (let's "
                      "ignore that for once)\n",
                      "client: cypresslogic: Session finished\n"}));
}

TEST(Session, CloseDuringCreationWaitsForTheIdThenDeletesIt) {
  Fixture f;
  std::promise<void> posted;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  f.service.SetAnswer([&posted, releaseFuture](const HttpRequest& r) {
    if (r.method == "POST") {
      posted.set_value();
      releaseFuture.wait();
      return base::Result<HttpResponse>(FakeService::Ok("\"late\""));
    }
    return base::Result<HttpResponse>(FakeService::Ok(""));
  });
  std::thread starter([&] { (void)f.client->Start(); });
  posted.get_future().wait();
  auto closed = std::async(std::launch::async, [&] {
    f.Logic();
    return f.client->Close();
  });
  EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  starter.join();
  ASSERT_TRUE(closed.get());
  auto deletes = f.service.Requests("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].url, "https://svc.example/api/v1/connect/cypress/late");
}

TEST(Session, CloseAfterFailedCreationSendsNoDelete) {
  Fixture f;
  f.service.SetAnswer([](const HttpRequest&) { return base::Result<HttpResponse>(FakeService::Ok("no", 500, "500")); });
  ASSERT_FALSE(f.client->Start());
  f.Logic();
  ASSERT_TRUE(f.client->Close());
  EXPECT_TRUE(f.service.Requests("DELETE").empty());
  auto lines = f.log->Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "client: cypresslogic: Terminated cypressSession: <nil>\n"),
            lines.end());
}

TEST(Session, CloseBeforeStartOnlyStopsRunning) {
  Fixture f;
  ASSERT_TRUE(f.client->Close());
  EXPECT_TRUE(f.log->Lines().empty());
}

// The service's tunnel endpoints, played by hand on a port of their own: every connection is
// kept, so that a test sees which connection carries which upgrade and answers it itself.
class Endpoints {
 public:
  Endpoints() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Reads give up after a while: a hang guard.
        timeval limit{20, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        {
          std::lock_guard lock(mu_);
          conns_.push_back(c);
        }
        cv_.notify_all();
      }
    });
  }
  ~Endpoints() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : conns_) ::close(c);
  }
  std::string Server() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1"; }

  // Waits until n connections have come (10 s at most, a hang guard); how many did.
  size_t WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return conns_.size() >= n; });
    return conns_.size();
  }
  // Connection i, once it has come.
  int Conn(size_t i) {
    WaitFor(i + 1);
    std::lock_guard lock(mu_);
    return i < conns_.size() ? conns_[i] : -1;
  }

  // The request head on connection i, or "" when none came.
  std::string ReadHead(size_t i) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(Conn(i), buf, sizeof buf, 0);
      if (n <= 0) return "";
      head.append(buf, static_cast<size_t>(n));
    }
    return head;
  }

  // Accepts the upgrade on connection i; its path once the client has sent its first frame
  // (binary: the SSH version line) after the answer, or "" when it did not.
  std::string AcceptUpgrade(size_t i) {
    const std::string head = ReadHead(i);
    const std::string keyField = "Sec-WebSocket-Key: ";
    const size_t at = head.find(keyField);
    if (at == std::string::npos) return "";
    const size_t from = at + keyField.size();
    const std::string key = head.substr(from, head.find("\r\n", from) - from) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(key.data(), key.size(), digest, &size, EVP_sha1(), nullptr);
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
        base::Base64(std::string_view(reinterpret_cast<const char*>(digest), size)) +
        "\r\nSec-WebSocket-Protocol: corvane-v0.1\r\n\r\n";
    if (::send(Conn(i), answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) return "";
    unsigned char first = 0;
    if (::recv(Conn(i), &first, 1, 0) != 1 || first != 0x82) return "";
    return head.substr(head.find(' ') + 1, head.find(" HTTP/1.1") - head.find(' ') - 1);
  }

  // True once the client has closed connection i (within the read limit).
  bool Ended(size_t i) {
    char c;
    const ssize_t n = ::recv(Conn(i), &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> conns_;
};

// Every tunnel a session can have: CDP, FoxDriver, Marionette and the proxy tunnel.
CypressConfig AllTunnelsConfig() {
  CypressConfig c = ChromeConfig();
  c.Browser.BrowserType = "FIREFOX";
  c.LocalProxyPort = 40999;
  return c;
}

TEST(Session, FailedCreationClosesTheTunnelsEarlyConnections) {
  const base::Result<HttpResponse> answers[] = {
      FakeService::Ok("no", 500, "500 Internal Server Error"),
      FakeService::Ok("\"\""),
      base::Fail("dial tcp: connection refused"),
  };
  for (const auto& answer : answers) {
    Endpoints endpoints;
    Fixture f(endpoints.Server(), AllTunnelsConfig());
    // The answer comes once the tunnels' connections are there (or the guard has passed).
    std::atomic<size_t> before{0};
    f.service.SetAnswer([&endpoints, &before, answer](const HttpRequest&) {
      before = endpoints.WaitFor(4);
      return answer;
    });
    ASSERT_FALSE(f.client->Start());
    ASSERT_EQ(before, 4u) << "one connection per tunnel, made while the session was being created";
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(endpoints.Ended(i)) << i;
  }
}

TEST(Session, TunnelsUpgradeOverTheConnectionsMadeDuringCreation) {
  Endpoints endpoints;
  Fixture f(endpoints.Server(), AllTunnelsConfig());
  std::atomic<size_t> before{0};
  f.service.SetAnswer([&endpoints, &before](const HttpRequest& r) {
    if (r.method == "POST") before = endpoints.WaitFor(4);
    return base::Result<HttpResponse>(FakeService::Ok("\"S-1\""));
  });
  ASSERT_TRUE(f.client->Start());
  EXPECT_EQ(before, 4u);
  std::set<std::string> paths;
  for (size_t i = 0; i < 4; ++i) paths.insert(endpoints.AcceptUpgrade(i));
  EXPECT_EQ(paths, (std::set<std::string>{
                       "/api/v1/connect/cypress/S-1/cdptunnel", "/api/v1/connect/cypress/S-1/foxdrivertunnel",
                       "/api/v1/connect/cypress/S-1/marionettetunnel", "/api/v1/connect/cypress/S-1/proxytunnel"}));
  // Nothing dialled beside them.
  EXPECT_EQ(endpoints.WaitFor(0), 4u);
  f.Logic();
  ASSERT_TRUE(f.client->Close());
}

// A connection that the service drops while it waits gives way to a fresh one; an answer on
// it, even a refusal, is final.
TEST(Session, DroppedEarlyConnectionIsDialledAgainButARefusalIsFinal) {
  for (const bool drop : {true, false}) {
    Endpoints endpoints;
    Fixture f(endpoints.Server());
    std::atomic<size_t> before{0};
    f.service.SetAnswer([&endpoints, &before, drop](const HttpRequest& r) {
      if (r.method == "POST") {
        before = endpoints.WaitFor(1);
        if (drop && before == 1) ::shutdown(endpoints.Conn(0), SHUT_RDWR);
      }
      return base::Result<HttpResponse>(FakeService::Ok("\"S-1\""));
    });
    ASSERT_TRUE(f.client->Start());
    EXPECT_EQ(before, 1u) << drop;
    if (drop) {
      ASSERT_EQ(endpoints.WaitFor(2), 2u);
      EXPECT_EQ(endpoints.AcceptUpgrade(1), "/api/v1/connect/cypress/S-1/cdptunnel");
    } else {
      ASSERT_NE(endpoints.ReadHead(0), "");
      const std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      ::send(endpoints.Conn(0), refusal.data(), refusal.size(), MSG_NOSIGNAL);
      const std::string line =
          "client: cypresslogic: Error starting CDP tunnel: websocket: bad handshake: HTTP 403 Forbidden\n";
      auto logged = [&] {
        auto lines = f.log->Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      };
      for (int i = 0; i < 400 && !logged(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(logged()) << line;
      EXPECT_EQ(endpoints.WaitFor(0), 1u);
    }
    f.Logic();
    ASSERT_TRUE(f.client->Close());
  }
}

}  // namespace
}  // namespace shared
