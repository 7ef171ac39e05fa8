#include "shared/cypress_logic.h"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/gotext.h"
#include "base/process.h"
#include "base/spawn.h"
#include "net/tunnel.h"
#include "shared/network.h"
#include "shared/pipe.h"
#include "ssh/auth.h"

namespace shared {

namespace asio = boost::asio;

namespace {

// The service answers quickly or not at all; shutdown must not wait for ever on it.
constexpr Nanos kRequestLimit = 30 * base::kSecond;
constexpr Nanos kCreationWaitLimit = 30 * base::kSecond;
constexpr size_t kMaxCreationBody = 1 << 20;
constexpr size_t kMaxBodyInError = 64 << 10;

// The service's text goes into a log line: a line feed in it must not start a line of its own.
std::string BodyForError(const HttpResponse& r) {
  if (r.body.size() <= kMaxBodyInError && !r.bodyCut) return base::EscapePeerText(r.body);
  return base::EscapePeerText(r.body.substr(0, kMaxBodyInError)) + " [cut]";
}

std::string AnswerText(const base::Result<HttpResponse>& r) {
  return r ? r->proto + " " + r->status : std::string("<nil>");
}

void Sleep(Nanos d) { std::this_thread::sleep_for(std::chrono::nanoseconds(d)); }

}  // namespace

std::string StartCypressDTOJson(const CypressConfig& c) {
  // Written as Go's encoder writes the record: keys in field order, slotId only when set.
  const auto q = base::GoJsonQuote;
  std::string out = "{\"projectId\":" + q(c.ProjectId);
  out += ",\"browser\":{\"browserType\":" + q(c.Browser.BrowserType) + ",\"version\":" + q(c.Browser.BrowserVersion) +
         ",\"platform\":" + q(c.Browser.Platform) + "}";
  if (!c.SlotId.empty()) out += ",\"slotId\":" + q(c.SlotId);
  out += ",\"browserArgs\":" + q(c.BrowserCLIArgs);
  out += ",\"cdpPort\":" + std::to_string(c.CDPPort);
  out += ",\"proxyPort\":" + std::to_string(c.SatelliteProxyPort);
  out += ",\"marionettePort\":" + std::to_string(c.MarionettePort);
  out += ",\"foxDriverPort\":" + std::to_string(c.FoxdriverPort);
  out += "}";
  return out;
}

CypressLogic::CypressLogic(Logger logger, ClientConfig client, SshSettings ssh, Nanos sessionTimeout,
                           CypressConfig cypress, HttpTransport http)
    : Logger(std::move(logger)),
      clientConfig_(std::move(client)),
      sshConfig_(std::move(ssh)),
      cypressConfig_(std::move(cypress)),
      http_(std::move(http)),
      sessionTimeout_(sessionTimeout) {}

CypressLogic::~CypressLogic() {
  // The heartbeat holds the logic weakly: woken now, it finds it gone and ends.
  if (heartbeatTimer_) asio::post(NetworkContext(), [timer = heartbeatTimer_] { timer->cancel(); });
}

void CypressLogic::LowerCreationMark() {
  RunOnNetwork([this] {
    creating_ = false;
    for (auto& waiter : creationWaiters_) {
      if (auto timer = waiter.lock()) timer->cancel();
    }
    creationWaiters_.clear();
  });
}

asio::awaitable<std::string> CypressLogic::IdOnceCreated(Nanos bound) {
  auto self = shared_from_this();
  if (creating_) {
    // Woken early by the mark's lowering, or at the bound.
    auto timer = std::make_shared<asio::steady_timer>(NetworkContext(), std::chrono::nanoseconds(bound));
    creationWaiters_.push_back(timer);
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // A creation that hangs beyond the bound is given up on: no id.
  co_return creating_ ? std::string() : cypressSessionId_;
}

base::Result<void> CypressLogic::Start(std::shared_ptr<base::Context> ctx) {
  const auto tunnels = SessionTunnels();
  // The tunnels' connections are made while the session is created: the round trips of TCP,
  // a proxy and TLS overlap with the creation's, and only the upgrade waits for the id.
  PreDialTunnels(tunnels);
  if (auto created = CreateCypressSession(); !created) {
    RunOnNetwork([this] { preDialed_.clear(); });
    return created;
  }
  RunOnNetwork([this, ctx] { ctx_ = ctx; });
  for (const TunnelRecord* t : tunnels) RunTunnel((this->*t->start)(ctx));
  return {};
}

std::vector<const CypressLogic::TunnelRecord*> CypressLogic::SessionTunnels() const {
  std::vector<const TunnelRecord*> tunnels = {&kTunnels[kCDP]};
  if (cypressConfig_.Browser.BrowserType == "FIREFOX") {
    tunnels.push_back(&kTunnels[kFoxDriver]);
    tunnels.push_back(&kTunnels[kMarionette]);
  }
  if (cypressConfig_.LocalProxyPort != 0) tunnels.push_back(&kTunnels[kProxy]);
  return tunnels;
}

base::Result<void> CypressLogic::CreateCypressSession() {
  // Lowered on every path: a Terminate waiting for it must not wait for nothing.
  struct Lower {
    CypressLogic* self;
    ~Lower() { self->LowerCreationMark(); }
  } lower{this};

  HttpRequest req;
  req.method = "POST";
  req.url = clientConfig_.Server + "/connect/cypress";
  req.body = StartCypressDTOJson(cypressConfig_);
  if (auto parsed = boost::urls::parse_uri_reference(req.url); !parsed) {
    return base::Fail(base::ErrorCodeText(parsed.error()));
  }
  (*clientConfig_.Headers)["Content-Type"] = {"application/json"};
  req.headers = *clientConfig_.Headers;
  req.proxy = clientConfig_.Proxy;
  req.maxBody = kMaxCreationBody;

  auto answer = Exchange(http_, std::move(req));
  if (!answer) return base::Fail(Errorf("Unable to create Cypress session at corvane: %s", answer.error()));
  if (answer->statusCode != 200) {
    return base::Fail(Errorf("Unable to create Cypress session at corvane2: %s", BodyForError(*answer)));
  }
  Infof("Response type is %s", answer->status);
  std::string id;
  if (!answer->bodyCut) {
    auto json = nlohmann::json::parse(answer->body, nullptr, false);
    if (json.is_string()) id = json.get<std::string>();
  }
  // Without an id there is no session to keep, to tunnel to or to delete.
  if (id.empty()) {
    return base::Fail(Errorf("Unable to create Cypress session at corvane2: %s", BodyForError(*answer)));
  }
  Infof("New Cypress Session is %s", id);
  cypressSessionId_ = id;
  LowerCreationMark();

  heartbeatTimer_ = std::make_shared<asio::steady_timer>(NetworkContext());
  base::Spawn(NetworkContext().get_executor(), sendHeartbeat(weak_from_this(), heartbeatTimer_, kHeartbeatInterval));
  return {};
}

asio::awaitable<void> CypressLogic::sendHeartbeat(std::weak_ptr<CypressLogic> weak,
                                                  std::shared_ptr<asio::steady_timer> timer, Nanos interval) {
  for (;;) {
    HttpRequest req;
    HttpTransport http;
    {
      // Held only between the waits, so that the heartbeat never keeps the logic alive.
      auto self = weak.lock();
      if (!self) co_return;
      req.method = "GET";
      req.url = self->clientConfig_.Server + "/heartbeat/cypress/" + net::EscapePathSegment(self->cypressSessionId_);
      if (!boost::urls::parse_uri_reference(req.url)) co_return;
      req.headers = *self->clientConfig_.Headers;
      req.proxy = self->clientConfig_.Proxy;
      req.timeout = kRequestLimit;
      http = self->http_;
    }
    base::WriteToConsole("Sending Heartbeat\n");
    auto answer = co_await http(std::move(req));
    if (!answer) {
      base::WriteToConsole(base::Sprintf("Error sending Heartbeat: %s\n", answer.error()));
    } else {
      base::WriteToConsole(base::Sprintf("Heartbeat sent succesfully ... %s ", answer->status));
    }
    timer->expires_after(std::chrono::nanoseconds(interval));
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

base::Result<void> CypressLogic::Terminate() {
  Infof("Terminating cypress session");
  RunOnNetwork([this] { terminating_ = true; });
  // The id is read only once creation is over, never while it is written.
  const std::string id = AwaitOnNetwork(IdOnceCreated(kCreationWaitLimit));
  HttpRequest req;
  req.method = "DELETE";
  req.url = clientConfig_.Server + "/connect/cypress/" + net::EscapePathSegment(id);
  Infof("%s", base::RedactURL(req.url));
  if (auto parsed = boost::urls::parse_uri_reference(req.url); !parsed) {
    return base::Fail(base::ErrorCodeText(parsed.error()));
  }
  if (id.empty()) {
    // No session was made: a DELETE here would address the whole collection.
    Infof("Terminated cypressSession: %s", "<nil>");
  } else {
    req.headers = *clientConfig_.Headers;
    req.proxy = clientConfig_.Proxy;
    req.timeout = kRequestLimit;
    auto answer = Exchange(http_, std::move(req));
    Infof("Terminated cypressSession: %s", AnswerText(answer));
    if (!answer) {
      Infof("Unable to terminate Cypress session at corvane: %s (let's ignore that for once)", answer.error());
    }
  }
  if (auto conn = RunOnNetwork([this] { return proxySSHConn; })) {
    if (auto closed = conn->Close(); !closed) {
      Infof("Error closing Proxy SSH connection: %s", closed.error());
    } else {
      Debugf("closed Proxy SSH connection");
    }
  }
  Sleep(terminatePause_);
  if (auto conn = RunOnNetwork([this] { return cdpSSHConn; })) {
    if (auto closed = conn->Close(); !closed) {
      Infof("Error closing CDP SSH connection: %s", closed.error());
    } else {
      Debugf("closed CDP SSH connection");
    }
  }
  if (auto ctx = RunOnNetwork([this] { return ctx_; })) ctx->Cancel();
  Infof("Session finished");
  return {};
}

namespace {

// What Terminate needs of an SSH connection; closing it is safe from any thread but the
// network thread. Closing a connection that has already ended fails, as closing a closed
// network connection does in Go, so that Terminate can say so.
class SshTunnelConn final : public TunnelConn {
 public:
  SshTunnelConn(std::shared_ptr<ssh::Conn> conn, const net::wsConn& stream)
      : conn_(std::move(conn)), local_(stream.LocalAddress()), remote_(stream.RemoteAddress()) {}
  base::Result<void> Close() override {
    return RunOnNetwork([this]() -> base::Result<void> {
      if (closed_ || conn_->Ended()) {
        return base::Fail(base::Sprintf("close tcp %s->%s: use of closed network connection", local_, remote_));
      }
      closed_ = true;
      conn_->Close();
      return {};
    });
  }

 private:
  std::shared_ptr<ssh::Conn> conn_;
  std::string local_, remote_;
  bool closed_ = false;  // on the network thread only
};

// Marks a tunnel's end that the tunnel has written itself; the text stays the reason's.
constexpr base::ErrorKind kEndWritten{"the tunnel has written its end"};
base::Error Written(const base::Error& reason) { return base::Error(kEndWritten, reason.Message()); }

// An error made by a logger's Errorf, as a line of that logger: without its prefix twice.
std::string OwnText(const Logger& l, std::string text) {
  const std::string head = l.Prefix() + ": ";
  if (text.starts_with(head)) text.erase(0, head.size());
  return text;
}

}  // namespace

namespace {
const CypressLogic::TunnelTexts kCDPTexts{
    .urlFormat = "%s/connect/cypress/%s/cdptunnel",
    .opening = "Connecting CDP with port %d",
    .dialFailure = "Error starting CDP tunnel: %w",
    .handshake = "Handshaking cdp...",
    .connected = "Connected CDP Tunnel ",
    .portLine = "CDP Proxy %s",
    .proxyLine = "Proxy-CDP: %s",
    .endLine = "CDP connection disconnected\n",
};
const CypressLogic::TunnelTexts kFoxDriverTexts{
    .urlFormat = "%s/connect/cypress/%s/foxdrivertunnel",
    .opening = "Connecting Foxdriver with port: %d",
    .progress = true,
    .dialFailure = "Error starting foxdriver tunnel: %w",
    .afterDial = FormatString("Foxdiver websocketConn"),
    .handshake = "Handshaking foxdriver ...",
    .connected = "Connected Fox Driver Tunnel ",
    .portLine = "Foxdriver Proxy %s",
    .proxyLine = "Proxy-Foxdriver: %s",
    .errorLine = true,
    .endLine = "Foxdriver connection disconnected\n",
};
const CypressLogic::TunnelTexts kMarionetteTexts{
    .urlFormat = "%s/connect/cypress/%s/marionettetunnel",
    .opening = "Connecting Marionette with port: %d",
    .dialFailure = "Error starting marionette tunnel: %w",
    .afterDial = FormatString("Marionette websocketConn"),
    .handshake = "Handshaking marionette ...",
    .connected = "Connected marionette",
    .portLine = "Marionette Proxy %s",
    .proxyLine = "Proxy-Marionette: %s",
    .endLine = "marionette connection disconnected\n",
};
// The proxy tunnel has no local listener, so no port or proxy line.
const CypressLogic::TunnelTexts kProxyTexts{
    .urlFormat = "%s/connect/cypress/%s/proxytunnel",
    .opening = "Starting proxy tunnel with port %d",
    .dialFailure = "Error starting proxy tunnel: %w",
    .handshake = "Handshaking ...",
    .connected = "Connected Proxytunnel ",
    .portLine = "",
    .proxyLine = "",
    .endLine = "Proxy connection disconnected\n",
    .connectingAtInfo = true,
    .proxyTunnel = true,
};
}  // namespace

const CypressLogic::TunnelRecord CypressLogic::kTunnels[kTunnelCount] = {
    {&kCDPTexts, &CypressConfig::CDPPort, &CypressLogic::StartCDPTunnel, &CypressLogic::cdpSSHConn,
     &CypressLogic::cdpTcpProxy_},
    {&kFoxDriverTexts, &CypressConfig::FoxdriverPort, &CypressLogic::StartFoxDriverTunnel,
     &CypressLogic::foxDriverSSHConn, &CypressLogic::foxdriverTcpProxy_},
    {&kMarionetteTexts, &CypressConfig::MarionettePort, &CypressLogic::StartMarionetteTunnel,
     &CypressLogic::marionetteSSHConn, &CypressLogic::marionetteTcpProxy_},
    {&kProxyTexts, &CypressConfig::LocalProxyPort, &CypressLogic::StartProxyTunnel, &CypressLogic::proxySSHConn,
     nullptr},
};

void CypressLogic::PreDialTunnels(const std::vector<const TunnelRecord*>& tunnels) {
  RunOnNetwork([this, &tunnels] {
    for (const TunnelRecord* t : tunnels) {
      auto made = net::PreDialTunnel(NetworkContext().get_executor(), clientConfig_.Server, t->texts->urlFormat,
                                     clientConfig_.Proxy);
      if (made) preDialed_[t->texts] = std::move(made);
    }
  });
}

ssh::ClientConfig CypressLogic::SshClientConfig() const {
  ssh::ClientConfig c;
  c.user = sshConfig_.user;
  c.password = sshConfig_.password;
  c.clientVersion = sshConfig_.clientVersion;
  auto check = sshConfig_.hostKeyCallback;
  c.hostKeyCallback = [check](const std::string& hostname, const std::string& remote, const ssh::PublicKey& key) {
    const auto& blob = key.Marshal();
    return check(hostname, remote, std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
  };
  return c;
}

asio::awaitable<base::Result<CypressLogic::Connected>> CypressLogic::ConnectTunnel(const TunnelTexts& t,
                                                                                   ssh::ClientConfig config) {
  // The connection made for this tunnel during creation, if any: closed on every way out
  // that does not use it.
  std::unique_ptr<net::PreDialed> preDialed;
  if (auto made = preDialed_.extract(&t)) preDialed = std::move(made.mapped());
  // The FoxDriver tunnel's dots mark the progress of building the endpoint's address.
  if (t.progress) Debugf("Foxdriver .");
  if (t.progress) Debugf("Foxdriver ..");
  auto url = net::TunnelUrl(clientConfig_.Server, t.urlFormat, cypressSessionId_);
  if (!url) co_return base::Fail(url.error());
  if (t.progress) Debugf("Foxdriver ...");
  if (t.progress) Debugf("Foxdriver ....");
  if (t.connectingAtInfo) {
    Infof("Connecting to: %s", *url);
  } else {
    Debugf("Connecting to: %s", *url);
  }
  base::HeaderList headers = *clientConfig_.Headers;
  auto ws = co_await net::DialTunnel(*url, clientConfig_.Proxy, std::move(headers), std::move(preDialed));
  if (!ws) co_return base::Fail(Errorf(t.dialFailure, ws.error()));
  if (t.afterDial) Debugf(*t.afterDial);
  auto stream = net::NewWebSocketConn(*ws);
  Debugf(t.handshake);
  auto conn = co_await ssh::NewClientConn(stream, "", std::move(config));
  Connected c;
  c.stream = stream;
  if (!conn) {
    const std::string& text = conn.error().Message();
    // Written at the information level by the task that runs the tunnel.
    if (!conn.error().Is(ssh::ErrAuthFailed)) co_return base::Fail(conn.error());
    if (!t.proxyTunnel) Debugf("IPParam failed");
    Debugf("%s", text);
    c.authError = conn.error();
    co_return c;
  }
  c.conn = *conn;
  co_return c;
}

asio::awaitable<base::Result<void>> CypressLogic::ForwardTunnel(const TunnelRecord& tunnel,
                                                                std::shared_ptr<base::Context> ctx) {
  auto self = shared_from_this();
  const TunnelTexts& t = *tunnel.texts;
  const int64_t port = cypressConfig_.*tunnel.port;
  std::shared_ptr<TunnelConn>& connField = this->*tunnel.conn;
  std::shared_ptr<TCPProxy>& proxyField = this->*tunnel.proxy;
  Infof(t.opening, port);
  ssh::ClientConfig config = SshClientConfig();
  // A forward tunnel takes no channels from the service: they are refused (reason 1).
  auto connected = co_await ConnectTunnel(t, std::move(config));
  if (!connected) co_return base::Fail(connected.error());
  Debugf(t.connected);
  auto conn = connected->conn;
  if (conn) {
    connField = std::make_shared<SshTunnelConn>(conn, *connected->stream);
    // Connected after Terminate began: the session is gone, so is this tunnel. Stored and
    // checked in one step of the network thread, where Terminate raises its mark and reads
    // the field: either this or Terminate sees the other.
    if (SessionEnded(*ctx)) {
      conn->Close();
      connected->stream->Close();
      co_return base::Fail(Errorf("the session ended while the tunnel was connecting"));
    }
  }
  Debugf(t.portLine, std::to_string(port));
  auto remote = std::make_shared<Remote>();
  remote->LocalHost = "127.0.0.1";
  remote->LocalPort = std::to_string(port);
  auto proxy = NewTCPProxy(
      *this, [conn] { return conn; }, 0, remote);
  if (auto started = proxy->Start(ctx); !started) Infof("%s", OwnText(*this, started.error().Message()));
  proxyField = proxy;
  Infof(t.proxyLine, *remote);
  if (!conn) {
    // Without an SSH connection there is nothing to wait on: the listener stays and closes
    // every client after "No remote connection".
    connected->stream->Close();
    co_return base::Fail(connected->authError);
  }
  base::Error reason = co_await conn->Wait();
  connected->stream->Close();
  if (reason.Is(ssh::ErrClosed)) {
    Debugf(t.endLine);
    co_return base::Result<void>{};
  }
  if (t.errorLine) {
    Debugf("Error: %s", reason);
    if (Debug) co_return base::Fail(Written(reason));
  }
  co_return base::Fail(reason);
}

asio::awaitable<base::Result<void>> CypressLogic::StartProxyTunnel(std::shared_ptr<base::Context> ctx) {
  auto self = shared_from_this();
  Infof("SessionTimeout: %d", sessionTimeout_);
  auto ex = co_await asio::this_coro::executor;
  if (sessionTimeout_ > 0) {
    timeoutChan_ = std::make_shared<asio::steady_timer>(ex, std::chrono::nanoseconds(sessionTimeout_));
    base::Spawn(ex, IdleTimer(timeoutChan_));
  }
  Infof(kProxyTexts.opening, cypressConfig_.LocalProxyPort);
  auto remote = std::make_shared<Remote>();
  remote->RemotePort = std::to_string(cypressConfig_.LocalProxyPort);
  ssh::ClientConfig config = SshClientConfig();
  // Every channel the service opens is the remote browser's connection to its proxy.
  config.channelHandler = [this, self, remote](ssh::NewChannel nc) { handleSSHChannel(std::move(nc), *remote); };
  auto connected = co_await ConnectTunnel(kProxyTexts, std::move(config));
  if (!connected) co_return base::Fail(connected.error());
  if (!connected->conn) {
    // No SSH connection to serve: the idle timer alone now ends the session.
    connected->stream->Close();
    co_return base::Fail(connected->authError);
  }
  auto conn = connected->conn;
  proxySSHConn = std::make_shared<SshTunnelConn>(conn, *connected->stream);
  Debugf(kProxyTexts.connected);
  if (SessionEnded(*ctx)) {
    conn->Close();
    co_return base::Fail(Errorf("the session ended while the tunnel was connecting"));
  }
  base::Error reason = co_await conn->Wait();
  if (!reason.Is(ssh::ErrClosed)) co_return base::Fail(reason);
  Debugf(kProxyTexts.endLine);
  co_return base::Result<void>{};
}

void CypressLogic::handleSSHChannel(ssh::NewChannel nc, const Remote& remote) {
  if (sessionTimeout_ > 0 && timeoutChan_) {
    timeoutChan_->expires_after(std::chrono::nanoseconds(sessionTimeout_));
    Debugf("Timeout reset: will trigger at %s", base::TimeText(base::Moment::Now().Add(sessionTimeout_)));
  }
  auto channel = nc.Accept(kChannelWindow, kChannelMaxPacket);
  Debugf("Accepted new channel [ssh]");
  if (!channel) {
    Infof("Failed to accept stream: %s", channel.error());
    return;
  }
  // Requests on the channel are answered negatively by the SSH client: no handler takes them.
  Logger l = Fork("shared-conn#%d", connStats_.New());
  base::Spawn(NetworkContext().get_executor(),
              HandleTCPStream(std::move(l), connStats_, *channel, remote.RemoteHost, remote.RemotePort));
}

asio::awaitable<void> CypressLogic::IdleTimer(std::shared_ptr<asio::steady_timer> timer) {
  auto self = shared_from_this();
  for (;;) {
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // A restart wakes the waiter with operation_aborted: that is a new deadline, not the end.
    if (ec == asio::error::operation_aborted) continue;
    break;
  }
  Infof("Timeout: No activity on sshChannels for more than %s", base::DurationText(sessionTimeout_));
  // Terminate blocks (HTTP, pauses): never on the network thread.
  std::thread([self] { (void)self->Terminate(); }).detach();
}

asio::awaitable<base::Result<void>> CypressLogic::StartCDPTunnel(std::shared_ptr<base::Context> ctx) {
  return ForwardTunnel(kTunnels[kCDP], std::move(ctx));
}

asio::awaitable<base::Result<void>> CypressLogic::StartFoxDriverTunnel(std::shared_ptr<base::Context> ctx) {
  return ForwardTunnel(kTunnels[kFoxDriver], std::move(ctx));
}

asio::awaitable<base::Result<void>> CypressLogic::StartMarionetteTunnel(std::shared_ptr<base::Context> ctx) {
  return ForwardTunnel(kTunnels[kMarionette], std::move(ctx));
}

void CypressLogic::RunTunnel(asio::awaitable<base::Result<void>> tunnel) {
  base::Spawn(NetworkContext().get_executor(),
              [](std::shared_ptr<CypressLogic> self, asio::awaitable<base::Result<void>> t) -> asio::awaitable<void> {
                auto ended = co_await std::move(t);
                if (ended || ended.error().Is(kEndWritten)) co_return;
                // Nobody reads a tunnel's result: its failure is written here, once.
                std::string text = OwnText(*self, ended.error().Message());
                // A refused login is written by the handshake step, at the debug level: again
                // only when that line was not written.
                if (self->Debug && ended.error().Is(ssh::ErrAuthFailed)) co_return;
                self->Infof("%s", text);
              }(shared_from_this(), std::move(tunnel)));
}

}  // namespace shared
