#include "shared/cypress_logic.h"

#include <thread>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "net/tunnel.h"

namespace shared {
namespace {

// The service answers quickly or not at all; shutdown must not wait for ever on it.
constexpr Nanos kRequestLimit = 30 * base::kSecond;
constexpr Nanos kCreationWaitLimit = 30 * base::kSecond;
constexpr size_t kMaxCreationBody = 1 << 20;
constexpr size_t kMaxBodyInError = 64 << 10;

std::string BodyForError(const HttpResponse& r) {
  if (r.body.size() <= kMaxBodyInError && !r.bodyCut) return r.body;
  return r.body.substr(0, kMaxBodyInError) + " [cut]";
}

std::string AnswerText(const base::Result<HttpResponse>& r) {
  return r ? r->proto + " " + r->status : std::string("<nil>");
}

void Sleep(Nanos d) { std::this_thread::sleep_for(std::chrono::nanoseconds(d)); }

}  // namespace

std::string StartCypressDTOJson(const CypressConfig& c) {
  nlohmann::ordered_json j;
  j["projectId"] = c.ProjectId;
  j["browser"] = nlohmann::ordered_json{
      {"browserType", c.Browser.BrowserType}, {"version", c.Browser.BrowserVersion}, {"platform", c.Browser.Platform}};
  if (!c.SlotId.empty()) j["slotId"] = c.SlotId;
  j["browserArgs"] = c.BrowserCLIArgs;
  j["cdpPort"] = c.CDPPort;
  j["proxyPort"] = c.SatelliteProxyPort;
  j["marionettePort"] = c.MarionettePort;
  j["foxDriverPort"] = c.FoxdriverPort;
  std::string raw = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Go's encoder escapes these so that the JSON is safe inside HTML; outside strings they
  // cannot occur, so a plain replacement is exact.
  std::string out;
  out.reserve(raw.size() + 16);
  for (char ch : raw) {
    switch (ch) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += ch;
    }
  }
  return out;
}

CypressLogic::CypressLogic(Logger logger, const Client& client, const CypressConfig& cypress,
                           HttpTransport http)
    : Logger(std::move(logger)),
      clientConfig(client.Config()),
      sshConfig(client.SSHConfig()),
      cypressConfig(cypress),
      http_(std::move(http)),
      SessionTimeout(client.SessionTimeout()) {}

CypressLogic::~CypressLogic() {
  {
    std::lock_guard lock(stopMu_);
    stopped_ = true;
  }
  stopCv_.notify_all();
  if (heartbeat_.joinable()) heartbeat_.join();
}

void CypressLogic::lowerCreationMark() {
  {
    std::lock_guard lock(wgMu_);
    creating_ = false;
  }
  wgCv_.notify_all();
}

base::Result<void> CypressLogic::Start(std::shared_ptr<base::Context> ctx) {
  if (auto created = CreateCypressSession(); !created) return created;
  ctx_.store(ctx);
  runTunnel("CDP", &CypressLogic::StartCDPTunnel);
  if (cypressConfig.Browser.BrowserType == "FIREFOX") {
    runTunnel("FoxDriver", &CypressLogic::StartFoxDriverTunnel);
    runTunnel("Marionette", &CypressLogic::StartMarionetteTunnel);
  }
  if (cypressConfig.LocalProxyPort != 0) runTunnel("proxy", &CypressLogic::StartProxyTunnel);
  return {};
}

void CypressLogic::runTunnel(const char* name,
                             base::Result<void> (CypressLogic::*tunnel)(std::shared_ptr<base::Context>)) {
  (void)name;
  if (auto ended = (this->*tunnel)(ctx_.load()); !ended) Infof("%s", ended.error());
}

base::Result<void> CypressLogic::StartCDPTunnel(std::shared_ptr<base::Context>) {
  return base::Fail(Errorf("the CDP tunnel is not available yet"));
}
base::Result<void> CypressLogic::StartFoxDriverTunnel(std::shared_ptr<base::Context>) {
  return base::Fail(Errorf("the FoxDriver tunnel is not available yet"));
}
base::Result<void> CypressLogic::StartMarionetteTunnel(std::shared_ptr<base::Context>) {
  return base::Fail(Errorf("the Marionette tunnel is not available yet"));
}
base::Result<void> CypressLogic::StartProxyTunnel(std::shared_ptr<base::Context>) {
  return base::Fail(Errorf("the proxy tunnel is not available yet"));
}

base::Result<void> CypressLogic::CreateCypressSession() {
  // Lowered on every path: a Terminate waiting for it must not wait for nothing.
  struct Lower {
    CypressLogic* self;
    ~Lower() { self->lowerCreationMark(); }
  } lower{this};

  HttpRequest req;
  req.method = "POST";
  req.url = clientConfig.Server + "/connect/cypress";
  req.body = StartCypressDTOJson(cypressConfig);
  if (auto parsed = boost::urls::parse_uri_reference(req.url); !parsed) {
    return base::Fail(parsed.error().message());
  }
  (*clientConfig.Headers)["Content-Type"] = {"application/json"};
  req.headers = *clientConfig.Headers;
  req.proxy = clientConfig.Proxy;
  req.maxBody = kMaxCreationBody;

  auto answer = http_(req);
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
  cypressSessionId = id;
  lowerCreationMark();

  heartbeat_ = std::thread([this] { sendHeartbeat(heartbeatInterval_); });
  return {};
}

void CypressLogic::sendHeartbeat(Nanos interval) {
  for (;;) {
    HttpRequest req;
    req.method = "GET";
    req.url = clientConfig.Server + "/heartbeat/cypress/" + net::EscapePathSegment(cypressSessionId);
    if (!boost::urls::parse_uri_reference(req.url)) return;
    req.headers = *clientConfig.Headers;
    req.proxy = clientConfig.Proxy;
    req.timeout = kRequestLimit;
    base::WriteConsole("Sending Heartbeat\n");
    auto answer = http_(req);
    if (!answer) {
      base::WriteConsole(base::Sprintf("Error sending Heartbeat: %s\n", answer.error()));
    } else {
      base::WriteConsole(base::Sprintf("Heartbeat sent succesfully ... %s ", answer->status));
    }
    std::unique_lock lock(stopMu_);
    if (stopCv_.wait_for(lock, std::chrono::nanoseconds(interval), [this] { return stopped_; })) return;
  }
}

base::Result<void> CypressLogic::Terminate() {
  Infof("Terminating cypress session");
  std::string id;
  {
    std::unique_lock lock(wgMu_);
    // The id is read only once creation is over, never while it is written; a creation that
    // hangs beyond the bound is given up on.
    if (wgCv_.wait_for(lock, std::chrono::nanoseconds(kCreationWaitLimit), [this] { return !creating_; })) {
      id = cypressSessionId;
    }
  }
  HttpRequest req;
  req.method = "DELETE";
  req.url = clientConfig.Server + "/connect/cypress/" + net::EscapePathSegment(id);
  Infof("%s", req.url);
  if (auto parsed = boost::urls::parse_uri_reference(req.url); !parsed) {
    return base::Fail(parsed.error().message());
  }
  if (id.empty()) {
    // No session was made: a DELETE here would address the whole collection.
    Infof("Terminated cypressSession: %s", "<nil>");
  } else {
    req.headers = *clientConfig.Headers;
    req.proxy = clientConfig.Proxy;
    req.timeout = kRequestLimit;
    auto answer = http_(req);
    Infof("Terminated cypressSession: %s", AnswerText(answer));
    if (!answer) {
      Infof("Unable to terminate Cypress session at corvane: %s (let's ignore that for once)", answer.error());
    }
  }
  if (auto conn = proxySSHConn.load()) {
    if (auto closed = conn->Close(); !closed) {
      Infof("Error closing Proxy SSH connection: %s", closed.error());
    } else {
      Debugf("closed Proxy SSH connection");
    }
  }
  Sleep(terminatePause_);
  if (auto conn = cdpSSHConn.load()) {
    if (auto closed = conn->Close(); !closed) {
      Infof("Error closing CDP SSH connection: %s", closed.error());
    } else {
      Debugf("closed CDP SSH connection");
    }
  }
  if (auto ctx = ctx_.load()) ctx->Cancel();
  Infof("Session finished");
  return {};
}

}  // namespace shared
