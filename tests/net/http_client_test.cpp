// The blocking HTTP requests against the Go peer, directly and through real proxies.
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "tests/net/testkit.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// Sets environment variables for one scope and restores them after.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [k, v] : vars) ::setenv(k, v, 1);
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ProxyFromEnvironment, FollowsGoRules) {
  const struct {
    std::initializer_list<std::pair<const char*, const char*>> env;
    const char* url;
    const char* want;
  } cases[] = {
      {{}, "https://api.example.com/", ""},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "https://api.example.com/", "http://p:3128"},
      {{{"https_proxy", "p:3128"}}, "https://api.example.com/", "http://p:3128"},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}}, "https://a.example/", "http://upper:1"},
      {{{"HTTP_PROXY", "http://p:1"}}, "https://api.example.com/", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://api.example.com/", "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}}, "http://api.example.com/", ""},
      {{{"HTTPS_PROXY", "socks5://p:1080"}}, "https://a.example/", "socks5://p:1080"},
      {{{"HTTPS_PROXY", "socks5h://p:1080"}}, "https://a.example/", "socks5h://p:1080"},
      {{{"HTTP_PROXY", "https://p:8443"}}, "http://a.example/", "https://p:8443"},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://localhost/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://127.0.0.2:8443/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://[::1]/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://a.example/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "https://example.com/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "https://api.example.com/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}}, "https://example.com/", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", " other.org , *.example.com"}}, "https://api.example.com/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "notexample.com"}}, "https://example.com/", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8443"}}, "https://example.com/", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8443"}}, "https://example.com:8443/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://10.1.2.3/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://11.1.2.3/", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "192.168.1.5"}}, "https://192.168.1.5/", ""},
      // The URL's scheme in any letter case.
      {{{"HTTPS_PROXY", "http://p:1"}, {"HTTP_PROXY", "http://q:1"}}, "HTTPS://a.example/", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"HTTP_PROXY", "http://q:1"}}, "Http://a.example/", "http://q:1"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.env);
    EXPECT_EQ(net::ProxyFromEnvironment(c.url), c.want) << c.url << " with " << c.env.size() << " variables";
  }
}

class HttpTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& certs = testkit::TestCerts();
    plain_ = new testkit::Child(testkit::Child::Start({WSECHO_BIN}, true));
    tls_ =
        new testkit::Child(testkit::Child::Start({WSECHO_BIN, "-tls-cert", certs.cert, "-tls-key", certs.key}, true));
    dir_ = new testkit::TempDir;
    const int port = testkit::FreePort();
    dir_->Write("tp.conf", "Port " + std::to_string(port) +
                               "\nListen 127.0.0.1\nAllow 127.0.0.1\nLogLevel Error\nBasicAuth u p4ss\n");
    proxy_ = new testkit::Child(testkit::Child::Start({"tinyproxy", "-d", "-c", dir_->File("tp.conf")}, false, port));
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete tls_;
    delete proxy_;
    delete dir_;
  }
  static std::string Plain(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(plain_->Port()) + path;
  }
  static std::string Tls(const std::string& path) { return "https://localhost:" + std::to_string(tls_->Port()) + path; }
  static std::string Proxy() { return "http://u:p4ss@127.0.0.1:" + std::to_string(proxy_->Port()); }
  static net::HttpOptions Options() {
    net::HttpOptions o;
    o.tls.caFile = testkit::TestCerts().ca;
    o.timeout = std::chrono::seconds(30);
    return o;
  }

  static testkit::Child* plain_;
  static testkit::Child* tls_;
  static testkit::Child* proxy_;
  static testkit::TempDir* dir_;
};
testkit::Child* HttpTest::plain_ = nullptr;
testkit::Child* HttpTest::tls_ = nullptr;
testkit::Child* HttpTest::proxy_ = nullptr;
testkit::TempDir* HttpTest::dir_ = nullptr;

TEST_F(HttpTest, SendsMethodHeadersAndBody) {
  ScopedEnv env({});
  for (const std::string& url : {Plain("/http/echo?q=1"), Tls("/http/echo?q=1")}) {
    net::HttpRequest req{
        "POST", url, {{"X-Corvane-User", {"alice"}}, {"Content-Type", {"application/json"}}}, R"({"a":1})"};
    auto res = net::DoRequest(req, Options());
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->headers["X-Echo"], (std::vector<std::string>{"one", "two"}));
    auto seen = nlohmann::json::parse(res->body);
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(seen["body"], R"({"a":1})");
    EXPECT_EQ(seen["uri"], "/http/echo?q=1");
    EXPECT_EQ(seen["headers"]["X-Corvane-User"], nlohmann::json::array({"alice"}));
    EXPECT_EQ(seen["headers"]["Content-Length"], nlohmann::json::array({"7"}));
  }
}

// "HTTPS://host" is https, as Go's URL parser reads it; redirects compare schemes the same way.
TEST_F(HttpTest, SchemeInAnyLetterCase) {
  ScopedEnv env({});
  net::HttpOptions o = Options();
  o.credentialHeaders = {"Corvane.api-Token"};
  const net::HeaderList headers{{"Corvane.api-Token", {"k3y"}}};
  const std::string plainPort = std::to_string(plain_->Port()), tlsPort = std::to_string(tls_->Port());
  const struct {
    std::string url;
    std::string wantUrl;  // where the answer came from
  } cases[] = {
      {"HTTP://127.0.0.1:" + plainPort + "/http/echo", "HTTP://127.0.0.1:" + plainPort + "/http/echo"},
      {"HTTPS://localhost:" + tlsPort + "/http/echo", "HTTPS://localhost:" + tlsPort + "/http/echo"},
      // The same origin, spelt otherwise: the credentials go along.
      {"http://127.0.0.1:" + plainPort + "/http/redirect?code=307&to=HTTP://127.0.0.1:" + plainPort + "/http/echo",
       "HTTP://127.0.0.1:" + plainPort + "/http/echo"},
      {"Https://localhost:" + tlsPort + "/http/redirect?code=302&to=HTTPS://localhost:" + tlsPort + "/http/echo",
       "HTTPS://localhost:" + tlsPort + "/http/echo"},
  };
  for (const auto& c : cases) {
    auto res = net::DoRequest({"GET", c.url, headers, ""}, o);
    ASSERT_TRUE(res.has_value()) << c.url << ": " << res.error().Message();
    EXPECT_EQ(res->status, 200) << c.url;
    EXPECT_EQ(res->url, c.wantUrl);
    EXPECT_EQ(nlohmann::json::parse(res->body)["headers"]["Corvane.api-Token"], nlohmann::json::array({"k3y"}))
        << c.url;
  }
}

TEST_F(HttpTest, ErrorStatusIsAnAnswerNotAnError) {
  ScopedEnv env({});
  auto res = net::DoRequest({"DELETE", Plain("/http/status/418"), {}, ""}, Options());
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->status, 418);
  EXPECT_EQ(res->body, "status 418");
}

TEST_F(HttpTest, RedirectsFollowGoRules) {
  ScopedEnv env({});
  const struct {
    const char* method;
    int code;
    const char* wantMethod;
    const char* wantBody;
  } cases[] = {
      {"POST", 301, "GET", ""}, {"POST", 302, "GET", ""},   {"PUT", 303, "GET", ""},
      {"GET", 302, "GET", ""},  {"POST", 307, "POST", "b"}, {"PUT", 308, "PUT", "b"},
  };
  for (const auto& c : cases) {
    const std::string url = Plain("/http/redirect?code=" + std::to_string(c.code) + "&to=/http/echo");
    auto res = net::DoRequest({c.method, url, {}, c.method == std::string("GET") ? "" : "b"}, Options());
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    auto seen = nlohmann::json::parse(res->body);
    EXPECT_EQ(seen["method"], c.wantMethod) << c.method << " " << c.code;
    EXPECT_EQ(seen["body"], c.wantBody) << c.method << " " << c.code;
    EXPECT_THAT(res->url, HasSubstr("/http/echo"));
  }
}

TEST_F(HttpTest, CredentialsStayWithTheirHost) {
  ScopedEnv env({});
  const net::HeaderList headers{{"Authorization", {"Bearer t0ken"}}, {"X-Keep", {"1"}}};
  // Same host: everything goes along.
  auto same = net::DoRequest({"GET", Plain("/http/redirect?code=302&to=/http/echo"), headers, ""}, Options());
  ASSERT_TRUE(same.has_value()) << same.error().Message();
  EXPECT_EQ(nlohmann::json::parse(same->body)["headers"]["Authorization"], nlohmann::json::array({"Bearer t0ken"}));
  // Another host name for the same server: the credentials stay behind.
  const std::string elsewhere = "http://localhost:" + std::to_string(plain_->Port()) + "/http/echo";
  auto other = net::DoRequest({"GET", Plain("/http/redirect?code=302&to=" + elsewhere), headers, ""}, Options());
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  auto seen = nlohmann::json::parse(other->body);
  EXPECT_FALSE(seen["headers"].contains("Authorization"));
  EXPECT_EQ(seen["headers"]["X-Keep"], nlohmann::json::array({"1"}));
}

TEST_F(HttpTest, ServiceCredentialsNeverLeaveTheServiceOrTls) {
  ScopedEnv env({});
  net::HttpOptions o = Options();
  o.credentialHeaders = {"Corvane.api-Token"};
  const net::HeaderList headers{{"Corvane.api-Token", {"k3y"}}, {"X-Keep", {"1"}}};
  auto same = net::DoRequest({"GET", Plain("/http/redirect?code=302&to=/http/echo"), headers, ""}, o);
  ASSERT_TRUE(same.has_value()) << same.error().Message();
  EXPECT_EQ(nlohmann::json::parse(same->body)["headers"]["Corvane.api-Token"], nlohmann::json::array({"k3y"}));
  // The same server under another name is another origin.
  const std::string elsewhere = "http://localhost:" + std::to_string(plain_->Port()) + "/http/echo";
  auto other = net::DoRequest({"GET", Plain("/http/redirect?code=307&to=" + elsewhere), headers, ""}, o);
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  auto seen = nlohmann::json::parse(other->body);
  EXPECT_FALSE(seen["headers"].contains("Corvane.api-Token"));
  EXPECT_EQ(seen["headers"]["X-Keep"], nlohmann::json::array({"1"}));
  // From https down to http: refused.
  auto down = net::DoRequest({"GET", Tls("/http/redirect?code=302&to=" + Plain("/http/echo")), headers, ""}, o);
  ASSERT_FALSE(down.has_value());
  EXPECT_THAT(down.error().Message(), HasSubstr("refusing a redirect from https to http"));
}

TEST_F(HttpTest, FailuresAreClear) {
  ScopedEnv env({});
  net::HttpOptions quick = Options();
  quick.timeout = std::chrono::milliseconds(300);
  const struct {
    const char* name;
    net::HttpRequest req;
    net::HttpOptions options;
    std::string want;
  } cases[] = {
      {"redirect loop", {"GET", Plain("/http/loop"), {}, ""}, Options(), "stopped after 10 redirects"},
      {"not HTTP", {"GET", Plain("/http/raw?answer=SSH-2.0-x%0D%0A%0D%0A"), {}, ""}, Options(), "reading the answer"},
      {"silent server", {"POST", Plain("/http/silent"), {}, ""}, quick, "timed out"},
      {"header injection",
       {"POST", Plain("/http/echo"), {{"X-A", {"1\r\nX-B: 2"}}}, ""},
       Options(),
       "control character"},
      {"untrusted certificate", {"GET", Tls("/http/echo"), {}, ""}, net::HttpOptions(), "not accepted"},
      {"password in URL hidden",
       {"PUT", "http://user:hunter2@127.0.0.1:" + std::to_string(testkit::FreePort()) + "/x", {}, ""},
       Options(),
       "Put \"http://user:xxxxx@127.0.0.1:"},
  };
  for (const auto& c : cases) {
    auto res = net::DoRequest(c.req, c.options);
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_THAT(res.error().Message(), HasSubstr(c.want)) << c.name;
    EXPECT_THAT(res.error().Message(), Not(HasSubstr("hunter2"))) << c.name;
  }
}

// Once its head is in, an answer is returned: a long body is cut at the bound, one that
// breaks off is only shorter, as Go's client reads them.
TEST_F(HttpTest, AnswerWithAnOddBodyOrStatusLine) {
  ScopedEnv env({});
  const struct {
    const char* name;
    std::string path;
    size_t maxBody;
    int status;
    std::string reason;
    std::string body;
    bool cut;
  } cases[] = {
      {"body over the bound", "/http/big?n=70000", 1000, 200, "OK", std::string(1000, '\0'), true},
      {"body at the bound", "/http/big?n=1000", 1000, 200, "OK", std::string(1000, '\0'), false},
      {"body not wanted", "/http/big?n=5000", 0, 200, "OK", "", true},
      {"body breaks off", "/http/raw?answer=HTTP/1.1%20500%20Oops%0D%0AContent-Length:%20100%0D%0A%0D%0Ashort-body",
       1 << 20, 500, "Oops", "short-body", false},
      {"no reason phrase", "/http/raw?answer=HTTP/1.1%20404%0D%0AContent-Length:%202%0D%0A%0D%0Ano", 100, 404, "", "no",
       false},
      {"body until the end", "/http/raw?answer=HTTP/1.0%20200%20OK%0D%0A%0D%0A%22abc%22", 100, 200, "OK", "\"abc\"",
       false},
  };
  for (const auto& c : cases) {
    net::HttpOptions o = Options();
    o.maxBodyBytes = c.maxBody;
    auto res = net::DoRequest({"GET", Plain(c.path), {}, ""}, o);
    ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().Message();
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->reason, c.reason) << c.name;
    EXPECT_EQ(res->body, c.body) << c.name;
    EXPECT_EQ(res->bodyCut, c.cut) << c.name;
  }
}

TEST_F(HttpTest, ConfiguredProxyThenEnvironment) {
  // Configured proxy.
  {
    ScopedEnv env({});
    net::HttpOptions o = Options();
    o.proxy = Proxy();
    auto res = net::DoRequest({"GET", Tls("/http/echo"), {}, ""}, o);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->status, 200);
  }
  // The environment's proxy, when none is configured: a dead one shows that it is used
  // (192.0.2.1 is a documentation address, never reached here).
  const int deadPort = testkit::FreePort();
  const std::string dead = "http://127.0.0.1:" + std::to_string(deadPort);
  {
    ScopedEnv env({{"HTTPS_PROXY", dead.c_str()}});
    auto res = net::DoRequest({"GET", "https://192.0.2.1/", {}, ""}, Options());
    ASSERT_FALSE(res.has_value());
    EXPECT_THAT(res.error().Message(), HasSubstr("proxy 127.0.0.1:" + std::to_string(deadPort) + ": connect"));
    // Loopback targets never use it, as with Go; localhost included.
    EXPECT_TRUE(net::DoRequest({"GET", Tls("/http/echo"), {}, ""}, Options()).has_value());
    EXPECT_TRUE(net::DoRequest({"GET", Plain("/http/echo"), {}, ""}, Options()).has_value());
  }
  // A configured proxy wins over the environment.
  {
    ScopedEnv env({{"HTTPS_PROXY", dead.c_str()}});
    net::HttpOptions o = Options();
    o.proxy = Proxy();
    auto res = net::DoRequest({"GET", Tls("/http/echo"), {}, ""}, o);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
  }
}

// A plain http service behind an HTTP proxy gets its requests in absolute form, as Go's
// transport sends them, not through CONNECT, which many proxies allow only to port 443.
TEST_F(HttpTest, PlainHttpGoesToTheProxyInAbsoluteForm) {
  ScopedEnv env({});
  testkit::StandInProxy standIn;
  const std::string at = "@127.0.0.1:" + std::to_string(standIn.Port());
  const struct {
    const char* name;
    std::string proxy;
    std::string wantAuth;  // the Proxy-Authorization line, "" for none
  } cases[] = {
      {"with a login", "http://u:p4ss" + at, "Proxy-Authorization: Basic dTpwNHNz\r\n"},
      {"a user without password", "http://u" + at, "Proxy-Authorization: Basic dTo=\r\n"},
      {"without a login", "http://127.0.0.1:" + std::to_string(standIn.Port()), ""},
  };
  for (const auto& c : cases) {
    net::HttpOptions o = Options();
    o.proxy = c.proxy;
    auto res = net::DoRequest({"POST", Plain("/http/echo?q=1"), {{"Content-Type", {"text/plain"}}}, "body"}, o);
    ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().Message();
    EXPECT_EQ(res->body, "proxied") << c.name;
    ASSERT_FALSE(standIn.Heads().empty());
    const std::string head = standIn.Heads().back();
    EXPECT_THAT(head, testing::StartsWith("POST " + Plain("/http/echo?q=1") + " HTTP/1.1\r\n")) << c.name;
    EXPECT_THAT(head, HasSubstr("\r\nHost: 127.0.0.1:" + std::to_string(plain_->Port()) + "\r\n")) << c.name;
    if (c.wantAuth.empty()) {
      EXPECT_THAT(head, Not(HasSubstr("Proxy-Authorization"))) << c.name;
    } else {
      EXPECT_THAT(head, HasSubstr("\r\n" + c.wantAuth)) << c.name;
    }
  }
  // An https service keeps CONNECT, which this proxy refuses.
  net::HttpOptions o = Options();
  o.proxy = cases[0].proxy;
  auto refused = net::DoRequest({"GET", Tls("/http/echo"), {}, ""}, o);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(),
              HasSubstr("CONNECT localhost:" + std::to_string(tls_->Port()) + " refused: 403"));
  EXPECT_THAT(standIn.Heads().back(),
              testing::StartsWith("CONNECT localhost:" + std::to_string(tls_->Port()) + " HTTP/1.1"));

  // A real proxy that allows CONNECT only to port 443 forwards the plain request.
  const int port = testkit::FreePort();
  dir_->Write("strict.conf",
              "Port " + std::to_string(port) +
                  "\nListen 127.0.0.1\nAllow 127.0.0.1\nLogLevel Error\nBasicAuth u p4ss\nConnectPort 443\n");
  auto strict = testkit::Child::Start({"tinyproxy", "-d", "-c", dir_->File("strict.conf")}, false, port);
  o.proxy = "http://u:p4ss@127.0.0.1:" + std::to_string(port);
  auto res = net::DoRequest({"POST", Plain("/http/echo?q=1"), {{"X-Corvane-User", {"alice"}}}, "body"}, o);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  ASSERT_EQ(res->status, 200) << res->body;
  auto seen = nlohmann::json::parse(res->body);
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["uri"], "/http/echo?q=1");
  EXPECT_EQ(seen["body"], "body");
  EXPECT_EQ(seen["headers"]["X-Corvane-User"], nlohmann::json::array({"alice"}));
}

// An https proxy (TLS to the proxy, checked as any server's) and socks5h, from the
// configuration and from the environment.
TEST_F(HttpTest, HttpsAndSocks5hProxies) {
  ScopedEnv env({});
  const auto& certs = testkit::TestCerts();
  auto tlsProxy = testkit::StartTlsFront(proxy_->Port(), certs.cert, certs.key);
  const int socksPort = testkit::FreePort();
  auto socks =
      testkit::Child::Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort)}, false, socksPort);
  const std::string httpsProxy = "https://u:p4ss@127.0.0.1:" + std::to_string(tlsProxy.Port());
  const std::string socks5h = "socks5h://127.0.0.1:" + std::to_string(socksPort);
  const struct {
    const char* name;
    std::string proxy, url;
  } cases[] = {
      {"https proxy, https service: TLS inside TLS", httpsProxy, Tls("/http/echo?q=1")},
      {"https proxy, http service: absolute form over TLS", httpsProxy, Plain("/http/echo?q=1")},
      {"https proxy named by host", "https://u:p4ss@localhost:" + std::to_string(tlsProxy.Port()),
       Tls("/http/echo?q=1")},
      {"socks5h, https service", socks5h, Tls("/http/echo?q=1")},
      {"socks5h, http service", socks5h, Plain("/http/echo?q=1")},
  };
  for (const auto& c : cases) {
    net::HttpOptions o = Options();
    o.proxy = c.proxy;
    auto res = net::DoRequest({"POST", c.url, {}, "b"}, o);
    ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().Message();
    ASSERT_EQ(res->status, 200) << c.name << ": " << res->body;
    auto seen = nlohmann::json::parse(res->body);
    EXPECT_EQ(seen["uri"], "/http/echo?q=1") << c.name;
    EXPECT_EQ(seen["body"], "b") << c.name;
  }

  // The proxy's certificate is checked like any other: one for another name fails.
  auto otherProxy = testkit::StartTlsFront(proxy_->Port(), certs.otherCert, certs.otherKey);
  net::HttpOptions o = Options();
  o.proxy = "https://u:p4ss@127.0.0.1:" + std::to_string(otherProxy.Port());
  auto refused = net::DoRequest({"GET", Tls("/http/echo"), {}, ""}, o);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("proxy 127.0.0.1:" + std::to_string(otherProxy.Port()) +
                                                   ": tls: certificate of 127.0.0.1 not accepted"));
  EXPECT_THAT(refused.error().Message(), Not(HasSubstr("p4ss")));

  // From the environment: an https proxy in front of the stand-in sees the absolute form
  // (192.0.2.1 is a documentation address, never reached here) ...
  testkit::StandInProxy standIn;
  auto tlsStandIn = testkit::StartTlsFront(standIn.Port(), certs.cert, certs.key);
  {
    const std::string url = "https://u:p4ss@127.0.0.1:" + std::to_string(tlsStandIn.Port());
    ScopedEnv proxied({{"HTTP_PROXY", url.c_str()}});
    auto res = net::DoRequest({"GET", "http://192.0.2.1/x?y=1", {}, ""}, Options());
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->body, "proxied");
    ASSERT_FALSE(standIn.Heads().empty());
    EXPECT_THAT(standIn.Heads().back(), testing::StartsWith("GET http://192.0.2.1/x?y=1 HTTP/1.1\r\n"));
    EXPECT_THAT(standIn.Heads().back(), HasSubstr("\r\nProxy-Authorization: Basic dTpwNHNz\r\n"));
  }
  // ... and socks5h is a scheme it may name: a dead one shows that it is used.
  {
    const int deadPort = testkit::FreePort();
    const std::string url = "socks5h://127.0.0.1:" + std::to_string(deadPort);
    ScopedEnv proxied({{"HTTPS_PROXY", url.c_str()}});
    auto res = net::DoRequest({"GET", "https://192.0.2.1/", {}, ""}, Options());
    ASSERT_FALSE(res.has_value());
    EXPECT_THAT(res.error().Message(), HasSubstr("proxy 127.0.0.1:" + std::to_string(deadPort) + ": connect"));
  }
}

}  // namespace
