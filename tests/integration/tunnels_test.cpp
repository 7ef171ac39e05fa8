// The tunnels end to end: the real bridge against the service double, Cypress played by the
// test: it connects to the debugging ports and serves the local proxy.
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>

#include "tests/support/held_memory.h"
#include "tunnel_fixture.h"

namespace bridge_test {
namespace {

class Tunnels : public TunnelFixture {};

TEST_F(Tunnels, ChromeRoadThroughBothTunnels) {
  Service service(home_);
  FakeCypressProxy cypressProxy;
  WriteConfig(service);
  Process bridge(BridgeCommand(ChromeLaunch(cypressProxy.Port())), Env());
  ASSERT_TRUE(service.WaitForNotes("proxy-listening")) << bridge.Out() << Log();

  // Cypress to the remote browser's CDP port, over the forward tunnel.
  std::string payload = RandomBytes(4 << 20, 1);
  EXPECT_TRUE(Exchange(cdpPort_, payload) == payload);
  // The remote browser to Cypress's proxy, over the proxy tunnel; the request is
  // half-closed, and the whole answer still comes back.
  EXPECT_EQ(Exchange(SatellitePort(service), "GET / HTTP/1.1\r\n\r\n"), "proxied:GET / HTTP/1.1\r\n\r\n");

  bridge.Signal(EndSignal());
  EXPECT_EQ(bridge.Wait(), 0);
  EXPECT_EQ(service.Events("DELETE").size(), 1u);
  auto ssh = service.Notes("ssh");
  ASSERT_EQ(ssh.size(), 2u);
  for (auto& s : ssh) EXPECT_EQ(s["clientVersion"], "SSH-corvane-v0.1-client");
  for (auto& u : service.Notes("upgrade")) EXPECT_EQ(u["subprotocol"], "corvane-v0.1");
  ASSERT_FALSE(service.Notes("channel").empty());
  for (auto& c : service.Notes("channel")) {
    EXPECT_EQ(c["type"], "corvane-connect");
    EXPECT_EQ(c["extra"], 0);
    EXPECT_EQ(c["window"], 2 << 20);
    EXPECT_EQ(c["maxPacket"], 32768);
  }
  // The channel the service opened in the proxy tunnel was accepted with the same figures.
  ASSERT_EQ(service.Notes("proxy-channel").size(), 1u);
  EXPECT_EQ(service.Notes("proxy-channel")[0]["window"], 2 << 20);
  EXPECT_EQ(service.Notes("proxy-channel")[0]["maxPacket"], 32768);
  // The WebSocket handshakes carry the shared headers, Content-Type once.
  for (auto& e : service.Events("GET")) {
    if (e.path.find("tunnel") == std::string::npos) continue;
    EXPECT_EQ(e.Count("Content-Type"), 1) << e.path;
    EXPECT_EQ(e.Header("Corvane.api-Token"), "secret-key-123");
  }
  std::string log = Log();
  for (const char* line :
       {"client: cypresslogic: Connecting CDP with port ", "client: cypresslogic: Handshaking cdp...\n",
        "client: cypresslogic: Connected CDP Tunnel \n", "client: cypresslogic: Proxy-CDP: 127.0.0.1:",
        "client: cypresslogic: SessionTimeout: 360000000000\n", "client: cypresslogic: Connected Proxytunnel \n",
        "client: cypresslogic: Accepted new channel [ssh]\n", "client: cypresslogic: shared-conn#1: [1/1]: Open\n",
        "client: cypresslogic: Timeout reset: will trigger at "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("secret-key-123"), std::string::npos);
}

TEST_F(Tunnels, EdgeTakesTheSameRoad) {
  Service service(home_, {"-requests"});
  WriteConfig(service, "browserName: edge\nversion: 120\n");
  Process bridge(BridgeCommand(ChromeLaunch(FreePort())), Env());
  ASSERT_TRUE(service.WaitForNotes("ssh")) << Log();
  EXPECT_EQ(Exchange(cdpPort_, "ping"), "ping");
  // Requests that want replies get negative ones, on the connection and on channels.
  ASSERT_TRUE(service.WaitForNotes("channel-reply"));
  for (const char* kind : {"global-reply", "channel-reply"}) {
    auto replies = service.Notes(kind);
    ASSERT_FALSE(replies.empty()) << kind;
    for (auto& r : replies) EXPECT_EQ(r["ok"], false) << kind;
  }
  auto posts = service.Events("POST");
  ASSERT_EQ(posts.size(), 1u);
  auto body = nlohmann::json::parse(posts[0].body);
  EXPECT_EQ(body["browser"]["browserType"], "EDGE");
  EXPECT_EQ(body["marionettePort"], -1);
  EXPECT_EQ(body["foxDriverPort"], -2);
  bridge.Signal(EndSignal());
  EXPECT_EQ(bridge.Wait(), 0);
}

TEST_F(Tunnels, TextMessageIsLoggedAndTheTunnelStillWorks) {
  Service service(home_, {"-text-message"});
  WriteConfig(service);
  Process bridge(BridgeCommand(ChromeLaunch(FreePort())), Env());
  ASSERT_TRUE(service.WaitForNotes("ssh")) << Log();
  EXPECT_EQ(Exchange(cdpPort_, "ping"), "ping");
  EXPECT_NE(Log().find("<WARNING> non-binary msg"), std::string::npos) << Log();
  bridge.Signal(EndSignal());
  EXPECT_EQ(bridge.Wait(), 0);
}

// A service that floods each tunnel with empty text messages fills no disk: each tunnel logs
// the warning at most once a second, and still works.
TEST_F(Tunnels, TextFloodIsLoggedOnceASecondAndTheTunnelStillWorks) {
  constexpr int kFlood = 50000;
  const auto start = std::chrono::steady_clock::now();
  Service service(home_, {"-text-flood", std::to_string(kFlood)});
  FakeCypressProxy cypressProxy;
  WriteConfig(service);
  Process bridge(BridgeCommand(ChromeLaunch(cypressProxy.Port())), Env());
  // Both tunnels, CDP and proxy, read their whole flood before the SSH handshake.
  ASSERT_TRUE(service.WaitForNotes("ssh", 2)) << Log();
  EXPECT_EQ(Exchange(cdpPort_, "ping"), "ping");
  bridge.Signal(EndSignal());
  EXPECT_EQ(bridge.Wait(), 0);
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const std::string log = Log();
  size_t warnings = 0;
  for (size_t at = log.find("<WARNING> non-binary msg\n"); at != std::string::npos;
       at = log.find("<WARNING> non-binary msg\n", at + 1)) {
    ++warnings;
  }
  EXPECT_GE(warnings, 2u) << "each tunnel logs its first text message";
  EXPECT_LE(warnings, 2 * (static_cast<size_t>(elapsed.count()) + 1)) << "over " << elapsed.count() << "s";
}

TEST_F(Tunnels, ProxyFromTheEnvironmentCarriesTheRequests) {
  const int proxyPort = FreePort();
  std::ofstream(home_ + "/tinyproxy.conf") << "Port " << proxyPort << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                                           << "LogLevel Connect\nLogFile \"" << home_ << "/tinyproxy.log\"\n";
  Process tinyproxy("/usr/bin/tinyproxy", {"-d", "-c", home_ + "/tinyproxy.conf"}, {});
  ASSERT_TRUE(WaitForListener(proxyPort)) << tinyproxy.Err();
  // A name only the proxy could resolve: the request goes to the proxy, which cannot reach it.
  std::ofstream(home_ + "/corvane-cypressbridge.conf")
      << "corvane-apikey: secret-key-123\ncorvane-project: " << kProject
      << "\ncorvane-baseuri: http://api.corvane.invalid:8080/api/v1\n";
  auto env = Env();
  env["HTTP_PROXY"] = "http://127.0.0.1:" + std::to_string(proxyPort);
  Outcome viaProxy = RunBridge(ChromeLaunch(FreePort()), env);
  EXPECT_EQ(viaProxy.status, 1);
  EXPECT_NE(ReadAll(home_ + "/tinyproxy.log").find("api.corvane.invalid"), std::string::npos)
      << ReadAll(home_ + "/tinyproxy.log");
  // The proxy got the request itself, in absolute form, and answers that it cannot reach the name.
  // It closes without reading the request's body, so its answer races a reset: under wine the
  // reset can win, and then the bridge reports that.
  const std::string log = Log();
  EXPECT_TRUE(log.find("Unable to create Cypress session at corvane2: ") != std::string::npos ||
              log.find("Unable to create Cypress session at corvane: Post \"http://api.corvane.invalid:8080/api/v1/"
                       "connect/cypress\": reading the answer: connection reset by peer") != std::string::npos)
      << log;
  EXPECT_NE(
      ReadAll(home_ + "/tinyproxy.log").find("POST http://api.corvane.invalid:8080/api/v1/connect/cypress HTTP/1.1"),
      std::string::npos)
      << ReadAll(home_ + "/tinyproxy.log");
  // NO_PROXY keeps the service off the proxy.
  std::ofstream(home_ + "/tinyproxy.log", std::ios::trunc).close();
  env["NO_PROXY"] = ".corvane.invalid";
  EXPECT_EQ(RunBridge(ChromeLaunch(FreePort()), env).status, 1);
  EXPECT_EQ(ReadAll(home_ + "/tinyproxy.log").find("api.corvane.invalid"), std::string::npos);
}

TEST_F(Tunnels, ConfiguredProxyCarriesRequestsAndTunnels) {
  Service service(home_);
  const int proxyPort = FreePort();
  std::ofstream(home_ + "/tinyproxy.conf") << "Port " << proxyPort << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                                           << "LogLevel Connect\nLogFile \"" << home_ << "/tinyproxy.log\"\n"
                                           << "BasicAuth u p4ss\n";
  Process tinyproxy("/usr/bin/tinyproxy", {"-d", "-c", home_ + "/tinyproxy.conf"}, {});
  ASSERT_TRUE(WaitForListener(proxyPort)) << tinyproxy.Err();
  WriteConfig(service, "proxy: http://u:p4ss@127.0.0.1:" + std::to_string(proxyPort) + "\n");
  Process bridge(BridgeCommand(ChromeLaunch(FreePort())), Env());
  ASSERT_TRUE(service.WaitForNotes("ssh")) << Log() << tinyproxy.Err();
  EXPECT_EQ(Exchange(cdpPort_, "ping"), "ping");
  bridge.Signal(EndSignal());
  EXPECT_EQ(bridge.Wait(), 0);
  // Session creation, heartbeat, tunnels and deletion all went through the proxy: the
  // requests to this plain http service in absolute form, the tunnels through CONNECT.
  std::string proxyLog = ReadAll(home_ + "/tinyproxy.log");
  size_t connects = 0;
  for (size_t at = proxyLog.find("CONNECT"); at != std::string::npos; at = proxyLog.find("CONNECT", at + 1)) ++connects;
  EXPECT_GE(connects, 4u) << proxyLog;
  EXPECT_NE(proxyLog.find("POST " + service.Base() + "/connect/cypress HTTP/1.1"), std::string::npos) << proxyLog;
  EXPECT_NE(proxyLog.find("DELETE " + service.Base() + "/connect/cypress/"), std::string::npos) << proxyLog;
  EXPECT_NE(proxyLog.find(": CONNECT 127.0.0.1:"), std::string::npos) << proxyLog;
  EXPECT_EQ(service.Events("DELETE").size(), 1u);
  EXPECT_EQ(Log().find("p4ss"), std::string::npos);
  EXPECT_EQ(bridge.Out().find("p4ss"), std::string::npos);
}

// A plain HTTP/1.1 exchange on a fresh connection; the whole answer, head included.
std::string HttpGet(int port, const std::string& method, const std::string& path) {
  int fd = Connect(port);
  if (fd < 0) return "";
  SendAll(fd, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nConnection: close\r\n\r\n");
  // DevTools keeps the connection open: read the head, then Content-Length bytes.
  std::string answer;
  char buf[65536];
  for (;;) {
    size_t head = answer.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t at = answer.find("Content-Length: ");
      size_t length = 0;
      if (at != std::string::npos) std::from_chars(answer.data() + at + 16, answer.data() + answer.size(), length);
      if (answer.size() >= head + 4 + length) break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

TEST_F(Tunnels, RealChromiumBehindTheTunnels) {
  const int pagePort = FreePort();
  Service service(home_, {"-chromium", "/usr/bin/chromium", "-serve-page", "127.0.0.1:" + std::to_string(pagePort)});
  // tinyproxy plays Cypress's proxy: the browser's page requests must reach it.
  const int cypressProxyPort = FreePort();
  std::ofstream(home_ + "/tinyproxy.conf") << "Port " << cypressProxyPort << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                                           << "LogLevel Connect\nLogFile \"" << home_ << "/tinyproxy.log\"\n";
  Process tinyproxy("/usr/bin/tinyproxy", {"-d", "-c", home_ + "/tinyproxy.conf"}, {});
  ASSERT_TRUE(WaitForListener(cypressProxyPort)) << tinyproxy.Err();
  WriteConfig(service);
  Process bridge(BridgeCommand(ChromeLaunch(cypressProxyPort)), Env());
  std::string version;
  for (int i = 0; i < 150 && version.find("\"Browser\"") == std::string::npos; ++i) {
    version = HttpGet(cdpPort_, "GET", "/json/version");
    if (version.find("\"Browser\"") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_NE(version.find("HeadlessChrome"), std::string::npos) << version << Log();
  // The CDP tunnel can be up before the proxy tunnel; a page opened earlier would fail to load.
  ASSERT_TRUE(service.WaitForNotes("proxy-listening")) << Log();
  HttpGet(cdpPort_, "PUT", "/json/new?http://127.0.0.1:" + std::to_string(pagePort) + "/");
  std::string list;
  for (int i = 0; i < 100 && list.find("Loaded through the Corvane bridge") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    list = HttpGet(cdpPort_, "GET", "/json/list");
  }
  EXPECT_NE(list.find("Loaded through the Corvane bridge"), std::string::npos) << list;
  EXPECT_NE(ReadAll(home_ + "/tinyproxy.log").find("127.0.0.1:" + std::to_string(pagePort)), std::string::npos);
  bridge.Signal(EndSignal());
  EXPECT_EQ(bridge.Wait(), 0);
}

TEST_F(Tunnels, FirefoxPortsAllServed) {
  for (const char* version : {"v12", "v13", "v14"}) {
    Service service(home_);
    FakeCypressProxy cypressProxy;
    int marionette = FreePort(/*pair=*/true);  // v14 serves the port below it too
    int foxdriver = FreePort();
    std::string profile = home_ + "/profile";
    ::mkdir(profile.c_str(), 0700);
    std::ofstream(profile + "/user.js") << "user_pref(\"network.proxy.http_port\", " << cypressProxy.Port() << ");\n"
                                        << "user_pref(\"devtools.debugger.remote-port\", " << foxdriver << ");\n"
                                        << "user_pref(\"marionette.port\", " << marionette << ");\n";
    WriteConfig(service, std::string("browserName: firefox\ncypressVersion: ") + version + "\n");
    Process bridge(
        BridgeCommand({"-marionette", "--remote-debugging-port=" + std::to_string(cdpPort_), "-profile", profile}),
        Env());
    ASSERT_TRUE(service.WaitForNotes("ssh", 4)) << version << Log();
    // From v14 on there is no debugger port of its own: the one below Marionette is served.
    int foxPort = std::string(version) == "v14" ? marionette - 1 : foxdriver;
    for (int port : {cdpPort_, marionette, foxPort})
      EXPECT_EQ(Exchange(port, "ping"), "ping") << version << " port " << port << Log();
    bridge.Signal(EndSignal());
    EXPECT_EQ(bridge.Wait(), 0);
  }
}

// Marionette and Firefox's debugger server frame each JSON message as "length:json"; the
// server speaks first, with its greeting.
class JsonFrames {
 public:
  explicit JsonFrames(int port) : fd_(Connect(port)) {}
  JsonFrames(const JsonFrames&) = delete;
  JsonFrames& operator=(const JsonFrames&) = delete;
  ~JsonFrames() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Send(const nlohmann::json& message) {
    const std::string text = message.dump();
    return fd_ >= 0 && SendAll(fd_, std::to_string(text.size()) + ":" + text);
  }
  // The next message; null if the connection ended or the 30 s receive limit passed first.
  nlohmann::json Receive() {
    std::string length;
    char c = 0;
    while (fd_ >= 0 && length.size() < 10 && ::recv(fd_, &c, 1, 0) == 1 && c != ':') length += c;
    size_t n = 0;
    if (c != ':' || std::from_chars(length.data(), length.data() + length.size(), n).ec != std::errc{}) return nullptr;
    std::string text(n, '\0');
    for (size_t got = 0; got < n;) {
      ssize_t r = ::recv(fd_, text.data() + got, n - got, 0);
      if (r <= 0) return nullptr;
      got += static_cast<size_t>(r);
    }
    return nlohmann::json::parse(text, nullptr, false);
  }

 private:
  int fd_;
};

// The greeting of the server behind a local port. The tunnel is up before the remote
// browser listens, and until then each connection is closed at once: so it retries.
std::unique_ptr<JsonFrames> Greeted(int port, nlohmann::json* greeting, int seconds = 90) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    auto conn = std::make_unique<JsonFrames>(port);
    *greeting = conn->Receive();
    if (greeting->is_object()) return conn;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return nullptr;
}

// A Marionette command and its answer, [1, id, error, result].
nlohmann::json Marionette(JsonFrames& conn, int id, const std::string& command, const nlohmann::json& params) {
  if (!conn.Send({0, id, command, params})) return nullptr;
  return conn.Receive();
}

// Cypress's road to a real Firefox: Marionette drives a page that loads through the proxy
// tunnel, and the debugger server answers through the FoxDriver tunnel. The double starts
// Firefox with the arguments and the profile the bridge sent.
TEST_F(Tunnels, RealFirefoxBehindTheTunnels) {
  for (const std::string version : {"v13", "v14"}) {
    SCOPED_TRACE(version);
    ::unlink((home_ + "/events.jsonl").c_str());
    ::unlink((home_ + "/corvane_cypressbridge.log").c_str());
    const int pagePort = FreePort();
    Service service(home_,
                    {"-firefox", "/usr/bin/firefox-esr", "-serve-page", "127.0.0.1:" + std::to_string(pagePort)});
    const int cypressProxyPort = FreePort();
    std::ofstream(home_ + "/tinyproxy.conf") << "Port " << cypressProxyPort << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                                             << "LogLevel Connect\nLogFile \"" << home_ << "/tinyproxy.log\"\n";
    std::ofstream(home_ + "/tinyproxy.log", std::ios::trunc).close();
    Process tinyproxy("/usr/bin/tinyproxy", {"-d", "-c", home_ + "/tinyproxy.conf"}, {});
    ASSERT_TRUE(WaitForListener(cypressProxyPort)) << tinyproxy.Err();
    // The profile as Cypress writes it; from v14 on it names no debugger port, and the bridge
    // serves the one below Marionette.
    const int marionette = FreePort(/*pair=*/true);
    const int foxdriver = version == "v13" ? FreePort() : marionette - 1;
    const std::string profile = home_ + "/profile-" + version;
    ::mkdir(profile.c_str(), 0700);
    std::ofstream prefs(profile + "/user.js");
    for (const std::string& pref : std::vector<std::string>{
             R"("network.proxy.type", 1)", R"("network.proxy.http", "127.0.0.1")",
             "\"network.proxy.http_port\", " + std::to_string(cypressProxyPort), R"("network.proxy.ssl", "127.0.0.1")",
             "\"network.proxy.ssl_port\", " + std::to_string(cypressProxyPort), R"("network.proxy.no_proxies_on", "")",
             R"("network.proxy.allow_hijacking_localhost", true)", R"("devtools.debugger.remote-enabled", true)",
             R"("devtools.chrome.enabled", true)", R"("devtools.debugger.prompt-connection", false)",
             R"("browser.download.dir", "/tmp/cy/downloads")", "\"marionette.port\", " + std::to_string(marionette)}) {
      prefs << "user_pref(" << pref << ");\n";
    }
    if (version == "v13") prefs << "user_pref(\"devtools.debugger.remote-port\", " << foxdriver << ");\n";
    prefs.close();
    WriteConfig(service, "browserName: firefox\ncypressVersion: " + version + "\n");
    Process bridge(
        BridgeCommand({"-marionette", "-new-instance", "-foreground", "-start-debugger-server",
                       "--remote-debugging-port=" + std::to_string(cdpPort_), "-no-remote", "-profile", profile}),
        Env());

    nlohmann::json greeting;
    auto driver = Greeted(marionette, &greeting);
    ASSERT_NE(driver, nullptr) << Log() << nlohmann::json(service.Notes()).dump();
    EXPECT_EQ(greeting["applicationType"], "gecko") << greeting;
    EXPECT_EQ(greeting["marionetteProtocol"], 3) << greeting;
    // A page opened before the proxy tunnel is up would fail to load.
    ASSERT_TRUE(service.WaitForNotes("proxy-listening")) << Log();
    auto session = Marionette(*driver, 1, "WebDriver:NewSession", {{"capabilities", nlohmann::json::object()}});
    ASSERT_TRUE(session.is_array() && session[2].is_null()) << session;
    EXPECT_EQ(session[3]["capabilities"]["browserName"], "firefox") << session;
    auto navigated =
        Marionette(*driver, 2, "WebDriver:Navigate", {{"url", "http://127.0.0.1:" + std::to_string(pagePort) + "/"}});
    EXPECT_TRUE(navigated.is_array() && navigated[2].is_null()) << navigated;
    auto title = Marionette(*driver, 3, "WebDriver:GetTitle", nlohmann::json::object());
    ASSERT_TRUE(title.is_array()) << title;
    EXPECT_EQ(title[3]["value"], "Loaded through the Corvane bridge") << title;
    EXPECT_NE(ReadAll(home_ + "/tinyproxy.log").find("127.0.0.1:" + std::to_string(pagePort)), std::string::npos)
        << ReadAll(home_ + "/tinyproxy.log");
    // Through the proxy tunnel, not straight to Cypress's proxy, which is on this machine too.
    EXPECT_FALSE(service.Notes("proxy-channel").empty());

    auto debugger = Greeted(foxdriver, &greeting);
    ASSERT_NE(debugger, nullptr) << Log();
    EXPECT_EQ(greeting["from"], "root") << greeting;
    EXPECT_EQ(greeting["applicationType"], "browser") << greeting;
    ASSERT_TRUE(debugger->Send({{"to", "root"}, {"type", "getRoot"}}));
    auto root = debugger->Receive();
    EXPECT_EQ(root["from"], "root") << root;
    EXPECT_TRUE(root.contains("deviceActor")) << root;

    Marionette(*driver, 4, "WebDriver:DeleteSession", nlohmann::json::object());
    bridge.Signal(EndSignal());
    EXPECT_EQ(bridge.Wait(), 0);
    // Firefox ends with its session.
    EXPECT_TRUE(service.WaitForNotes("browser-stopped"));
  }
}

// Each failure is written once: the FoxDriver tunnel's end at the debug level only (it has a
// line of its own), the others' at the information level, and a taken port with one prefix.
TEST_F(Tunnels, TunnelFailuresAreWrittenOnce) {
  Service service(home_, {"-close-after", "1s"});
  FakeCypressProxy cypressProxy;
  int marionette = FreePort();
  int foxdriver = FreePort();
  std::string profile = home_ + "/profile";
  ::mkdir(profile.c_str(), 0700);
  std::ofstream(profile + "/user.js") << "user_pref(\"network.proxy.http_port\", " << cypressProxy.Port() << ");\n"
                                      << "user_pref(\"devtools.debugger.remote-port\", " << foxdriver << ");\n"
                                      << "user_pref(\"marionette.port\", " << marionette << ");\n";
  WriteConfig(service, "browserName: firefox\ncypressVersion: v13\n");
  // Something else holds the CDP port.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(cdpPort_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 4), 0);
  Process bridge(
      BridgeCommand({"-marionette", "--remote-debugging-port=" + std::to_string(cdpPort_), "-profile", profile}),
      Env());
  ASSERT_TRUE(LogHas("client: cypresslogic: Error: EOF\n")) << Log();
  auto count = [&](const std::string& line) { return LogCount(line); };
  const std::string port = std::to_string(cdpPort_);
  // All four tunnels have ended; once the bridge has ended too, its log is complete, and a
  // line written twice would be there.
  for (int i = 0; i < 600 && count("EOF\n") < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  bridge.Signal(EndSignal());
  EXPECT_EQ(bridge.Wait(), 0);
  EXPECT_EQ(count("client: cypresslogic: Error: EOF\n"), 1u) << Log();
  // The CDP, Marionette and proxy tunnels; the FoxDriver tunnel's end is not written twice.
  EXPECT_EQ(count(" client: cypresslogic: EOF\n"), 3u) << Log();
  EXPECT_EQ(count(" client: cypresslogic: proxy#1:127.0.0.1:" + port + "=>:: listen tcp4 127.0.0.1:" + port +
                  ": bind: address already in use\n"),
            1u)
      << Log();
  EXPECT_EQ(count("client: cypresslogic: client: cypresslogic:"), 0u) << Log();
  ::close(taken);
}

TEST_F(Tunnels, ManyConcurrentConnectionsStayByteExact) {
  Service service(home_);
  WriteConfig(service);
  Process bridge(BridgeCommand(ChromeLaunch(FreePort())), Env());
  ASSERT_TRUE(service.WaitForNotes("ssh")) << Log();
  constexpr int kConnections = 200;
  std::vector<std::thread> clients;
  std::atomic<int> exact{0};
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back([&, i] {
      std::string data = RandomBytes(64 << 10, static_cast<unsigned>(i));
      if (Exchange(cdpPort_, data) == data) ++exact;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(exact.load(), kConnections);
  bridge.Signal(EndSignal());
  EXPECT_EQ(bridge.Wait(), 0);
}

TEST_F(Tunnels, DataInOneBytePacketsComesBackExact) {
  Service service(home_, {"-data-packet-bytes", "1"});
  WriteConfig(service);
  Process bridge(BridgeCommand(ChromeLaunch(FreePort())), Env());
  ASSERT_TRUE(service.WaitForNotes("ssh")) << Log();
  // The double echoes each byte in a packet of its own.
  std::string payload = RandomBytes(64 << 10, 7);
  EXPECT_TRUE(Exchange(cdpPort_, payload) == payload);
  bridge.Signal(EndSignal());
  EXPECT_EQ(bridge.Wait(), 0);
}

// A local client that stops reading leaves the bridge holding up to a window of data on its
// channel. By RSS that costs about what it holds, whatever the service's packet sizes: a
// service that sends small packets must not make each held byte cost several.
TEST_F(Tunnels, DataHeldForAStalledClientCostsAboutItsBytes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator is not the one measured";
#endif
  if (const char* launcher = std::getenv("CORVANE_TEST_LAUNCHER"); launcher != nullptr && *launcher != '\0')
    GTEST_SKIP() << "the RSS of an emulated bridge is its emulator's";
  constexpr int kClients = 3;
  for (int packetBytes : {16, 32768}) {
    SCOPED_TRACE(packetBytes);
    ::unlink((home_ + "/events.jsonl").c_str());
    ::unlink((home_ + "/corvane_cypressbridge.log").c_str());
    heldmemory::Flood flood;
    ASSERT_NE(flood.Port(), 0);
    Service service(home_, {"-cdp-target", "127.0.0.1:" + std::to_string(flood.Port()), "-data-packet-bytes",
                            std::to_string(packetBytes)});
    WriteConfig(service);
    Process bridge(BridgeCommand(ChromeLaunch(FreePort())), Env());
    ASSERT_TRUE(LogHas("client: cypresslogic: Proxy-CDP: 127.0.0.1:")) << Log();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long idle = heldmemory::RssKiB(bridge.Pid());

    heldmemory::StalledClients clients(cdpPort_, kClients);
    ASSERT_EQ(clients.Connected(), size_t(kClients));
    ASSERT_TRUE(clients.WaitUntilStill(bridge.Pid(), std::chrono::seconds(180))) << "the data never stopped moving";
    const long rss = heldmemory::RssKiB(bridge.Pid());
    const int64_t kernel = clients.KernelBytes();
    // Nothing moves now: what the double sent is all held, by the bridge or the kernel.
    bridge.Signal(SIGKILL);
    bridge.Wait();
    const int64_t sent = heldmemory::SentByDouble(home_ + "/events.jsonl", kClients);
    ASSERT_GE(sent, 0) << "the double did not note the channels' ends";
    const int64_t held = sent - kernel;
    // Most of each channel's 2 MiB window is held, or this measures nothing.
    ASSERT_GE(held, int64_t(kClients) << 20) << "sent " << sent << ", in the kernel " << kernel;
    const double perByte = static_cast<double>(rss - idle) * 1024 / static_cast<double>(held);
    EXPECT_LE(perByte, 1.5) << "RSS " << idle << " KiB idle, " << rss << " KiB holding " << held << " bytes";
  }
}

TEST_F(Tunnels, IdleTimeoutEndsTheSessionButNotTheProcess) {
  Service service(home_);
  FakeCypressProxy cypressProxy;
  WriteConfig(service, "sessionTimeout: 2s\n");
  Process bridge(BridgeCommand(ChromeLaunch(cypressProxy.Port())), Env());
  ASSERT_TRUE(LogHas("client: cypresslogic: Timeout: No activity on sshChannels for more than 2s\n")) << Log();
  ASSERT_TRUE(LogHas("client: cypresslogic: Session finished\n"));
  EXPECT_EQ(service.Events("DELETE").size(), 1u);
  // The process stays until Cypress stops it, and the signal deletes again.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  bridge.Signal(EndSignal());
  EXPECT_EQ(bridge.Wait(), 0);
  EXPECT_EQ(service.Events("DELETE").size(), 2u);
  // The second Terminate finds both connections closed by the first, and says so.
  for (const char* tunnel : {"Proxy", "CDP"}) {
    const std::regex line(
        std::string("client: cypresslogic: Error closing ") + tunnel +
        R"( SSH connection: close tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: use of closed network connection\n)");
    EXPECT_TRUE(std::regex_search(Log(), line)) << tunnel << Log();
  }
}

// An idle bound of 1 ms ends the session while the tunnels are still connecting: the proxy
// tunnel, its upgrade held back for half a second, connects during Terminate's pause of two
// and must not serve the deleted session.
TEST_F(Tunnels, TunnelConnectedDuringTerminateServesNothing) {
  Service service(home_, {"-upgrade-delay", "500ms", "-fault-endpoint", "proxytunnel"});
  FakeCypressProxy cypressProxy;
  WriteConfig(service, "sessionTimeout: 1ms\n");
  Process bridge(BridgeCommand(ChromeLaunch(cypressProxy.Port())), Env());
  ASSERT_TRUE(LogHas("client: cypresslogic: Session finished\n")) << Log();
  ASSERT_TRUE(service.WaitForNotes("proxy-listening")) << Log();
  EXPECT_TRUE(LogHas("client: cypresslogic: the session ended while the tunnel was connecting\n")) << Log();
  // The double stops listening at the session's proxy port when the tunnel's SSH connection ends.
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    const int fd = Connect(SatellitePort(service), 1);
    closed = fd < 0;
    if (!closed) {
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(cypressProxy.Accepted(), 0);
  bridge.Signal(EndSignal());
  EXPECT_EQ(bridge.Wait(), 0);
}

TEST_F(Tunnels, RefusedPasswordLeavesAPortThatClosesConnections) {
  Service service(home_, {"-refuse-password"});
  WriteConfig(service);
  Process bridge(BridgeCommand(ChromeLaunch(FreePort())), Env());
  ASSERT_TRUE(LogHas("client: cypresslogic: IPParam failed\n")) << Log();
  EXPECT_EQ(Exchange(cdpPort_, "ping"), "");
  EXPECT_TRUE(LogHas("proxy-conn#1: No remote connection\n"));
  bridge.Signal(EndSignal());
  EXPECT_EQ(bridge.Wait(), 0);
  // Once for each tunnel, CDP and proxy.
  const std::string log = Log();
  size_t refusals = 0;
  for (size_t at = log.find("unable to authenticate"); at != std::string::npos;
       at = log.find("unable to authenticate", at + 1)) {
    ++refusals;
  }
  EXPECT_EQ(refusals, 2u) << log;
}

TEST_F(Tunnels, ClosedTunnelKeepsThePortAndRefusesChannels) {
  Service service(home_, {"-close-after", "1s"});
  WriteConfig(service);
  Process bridge(BridgeCommand(ChromeLaunch(FreePort())), Env());
  ASSERT_TRUE(service.WaitForNotes("ssh")) << Log();
  // Both tunnels, CDP and proxy, have seen their connection end.
  for (int i = 0; i < 600 && LogCount(" client: cypresslogic: EOF\n") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(LogCount(" client: cypresslogic: EOF\n"), 2u) << Log();
  EXPECT_EQ(Exchange(cdpPort_, "ping"), "");
  EXPECT_TRUE(LogHas("proxy-conn#1: Stream error: ")) << Log();
  bridge.Signal(EndSignal());
  EXPECT_EQ(bridge.Wait(), 0);
}

// The service's close message ends each tunnel (CDP and proxy), and the tunnel's last line
// is the close error with its code and text; a line feed in the text is escaped, so it
// cannot forge a line of its own.
TEST_F(Tunnels, CloseMessageNamesItsCodeAndTextInTheLog) {
  struct Case {
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {"1001:bye", "client: cypresslogic: websocket: close 1001 (going away): bye\n"},
      {"4000:bye\n2026/12/17 05:00:00 FORGED",
       "client: cypresslogic: websocket: close 4000: bye\\n2026/12/17 05:00:00 FORGED\n"},
  };
  for (const auto& c : cases) {
    ::unlink((home_ + "/corvane_cypressbridge.log").c_str());
    Service service(home_, {"-close-message", c.message});
    FakeCypressProxy cypressProxy;
    WriteConfig(service);
    Process bridge(BridgeCommand(ChromeLaunch(cypressProxy.Port())), Env());
    auto count = [&] { return LogCount(c.line); };
    for (int i = 0; i < 600 && count() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(count(), 2u) << c.line << Log();
    EXPECT_EQ(Log().find("\n2026/12/17 05:00:00 FORGED"), std::string::npos) << Log();
    // The port stays; its connections find no tunnel.
    EXPECT_EQ(Exchange(cdpPort_, "ping"), "");
    bridge.Signal(EndSignal());
    EXPECT_EQ(bridge.Wait(), 0);
  }
}

TEST_F(Tunnels, UnansweredChannelOpenClosesTheLocalConnection) {
  Service service(home_, {"-ignore-channel-opens"});
  WriteConfig(service);
  Process bridge(BridgeCommand(ChromeLaunch(FreePort())), Env());
  ASSERT_TRUE(service.WaitForNotes("ssh")) << Log();
  int fd = Connect(cdpPort_);
  ASSERT_GE(fd, 0);
  // The bridge gives up on the open after 45 s and closes the connection; 90 s guard a hang.
  timeval guard{90, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "the connection was not closed: " << std::strerror(errno);
  ::close(fd);
  EXPECT_TRUE(service.WaitForNotes("channel"));
  EXPECT_TRUE(LogHas("proxy-conn#1: Stream error: ssh: no answer to the channel open within 45s\n", 10)) << Log();
  bridge.Signal(EndSignal());
  EXPECT_EQ(bridge.Wait(), 0);
}

TEST_F(Tunnels, StalledServiceNeverHoldsUpTheShutdown) {
  for (const char* fault : {"-upgrade-delay", "-stall-handshake"}) {
    std::vector<std::string> flags = {fault};
    if (std::string(fault) == "-upgrade-delay") flags.push_back("120s");
    ::unlink((home_ + "/events.jsonl").c_str());
    Service service(home_, flags);
    WriteConfig(service);
    Process bridge(BridgeCommand(ChromeLaunch(FreePort())), Env());
    ASSERT_TRUE(bridge.WaitForOutput("Sending Heartbeat")) << Log();
    // Both tunnels, CDP and proxy, have asked for their upgrade and wait on the stalled service.
    auto upgrades = [&] {
      size_t n = 0;
      for (const auto& e : service.Events("GET")) n += e.path.ends_with("tunnel") ? 1 : 0;
      return n;
    };
    for (int i = 0; i < 600 && upgrades() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(upgrades(), 2u) << fault << Log();
    bridge.Signal(EndSignal());
    EXPECT_EQ(bridge.Wait(20), 0) << fault;
  }
}

}  // namespace
}  // namespace bridge_test
