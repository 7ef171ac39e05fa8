#include "bridge.h"

#include <chrono>
#include <random>
#include <thread>

#include "base/format.h"
#include "base/process.h"
#include "base/signals.h"
#include "base/stdlog.h"
#include "base/uuid.h"
#include "net/http_client.h"
#include "shared/gostats.h"

namespace bridge {

base::Result<PreparedRun> PrepareRun(const Settings& settings, int64_t newProxyPort) {
  PreparedRun run;
  shared::ClientConfig& config = run.config;
  config.Server = settings.serverBase;
  config.CorvaneUser = settings.user;
  config.CorvaneApikey = settings.apikey;
  config.Verbose = settings.verbose;
  if (!settings.upstreamproxy.empty()) config.Proxy = settings.upstreamproxy;
  config.Headers = std::make_shared<base::HeaderList>();
  if (!settings.user.empty()) (*config.Headers)[base::CanonicalHeaderKey("corvane.user")] = {settings.user};
  (*config.Headers)[base::CanonicalHeaderKey("corvane.api-token")] = {settings.apikey};

  if (!base::IsUUID(settings.projectId)) return base::Fail("You must specify a proper corvane project id");
  if (settings.browserArgs.empty()) {
    return base::Fail(
        "You must specify the cypress browser arguments. Note: cypress bridge is not a stand-alone tool but must "
        "be set as a browser in cypress (with --browser)");
  }
  base::stdlog::Printf("BrowserArgs: %s", settings.browserArgs);

  auto translated =
      processBrowserArgsForBrowser(settings.browserArgs, newProxyPort, settings.browser, settings.cypressVersion);
  if (!translated) {
    return base::Fail(base::Errorf(
        "Unable to parse browser args: '%w'. Note: cypress bridge is not a stand-alone tool but must be set as a "
        "browser in cypress (with --browser)",
        translated.error()));
  }

  shared::CypressConfig& cc = run.cypressConfig;
  cc.CDPPort = base::ParseInt(translated->debuggingPort).value_or(0);
  cc.MarionettePort = base::ParseInt(translated->marionettePort).value_or(0);
  auto foxdriver = base::ParseInt(translated->foxdriverPort);
  if (!foxdriver) return base::Fail(base::Sprintf("Not a valid port number '%s'", translated->foxdriverPort));
  // A value of 0 or below counts from Marionette's port: "-1", which stands for "no debugger
  // port of its own", gives its neighbour below. Wraps on overflow, as Go's integers do.
  cc.FoxdriverPort = *foxdriver;
  if (*foxdriver <= 0) (void)__builtin_add_overflow(cc.MarionettePort, *foxdriver, &cc.FoxdriverPort);
  if (!translated->proxyPort.empty()) {
    auto proxy = base::ParseInt(translated->proxyPort);
    if (!proxy) return base::Fail(base::Sprintf("Not a valid port number '%s'", translated->proxyPort));
    cc.LocalProxyPort = *proxy;
  }
  cc.SatelliteProxyPort = newProxyPort;
  cc.Browser = settings.browser;
  cc.BrowserCLIArgs = translated->newArgs;
  cc.ProjectId = settings.projectId;
  return run;
}

base::Result<void> cypressbridge(Settings settings) {
  std::mt19937_64 random(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  base::WriteToConsole("Duration Cypressbridge:  " + base::DurationText(settings.sessionTimeout) + "\n");

  // The remote browser's proxy port; nothing checks that it is free on the service's side.
  const int64_t newProxyPort = 10000 + std::uniform_int_distribution<int64_t>(0, 49999)(random);
  auto run = PrepareRun(settings, newProxyPort);
  if (!run) return base::Fail(run.error());

  auto made = shared::NewCypressClient(std::move(settings.logwriter), run->config, run->cypressConfig,
                                       settings.sessionTimeout, HttpTransport());
  if (!made) return base::Fail(made.error());
  // Shared with the signal thread, which may still use it after a failed run returns.
  std::shared_ptr<shared::CypressClient> client = std::move(*made);
  shared::Logger& logger = client->GetClient().GetLogger();
  logger.Debug = settings.verbose;
  logger.Info = true;
  if (shared::StatsOffered()) std::thread(shared::GoStats).detach();
  SetupSigIntHandler(client);
  auto ran = client->Run();
  if (!ran) return base::Fail(ran.error());
  return {};
}

void SetupSigIntHandler(std::shared_ptr<shared::CypressClient> client) {
  // Installed here, before the thread starts, so that a signal from now on is kept.
  auto watch = std::make_shared<base::SignalWatch>(
      std::initializer_list<base::Signal>{base::Signal::kInterrupt, base::Signal::kTerminate});
  std::thread([watch, client = std::move(client)] {
    watch->Wait();
    base::WriteToConsole("\rTerminating cypress bridge.\n");
    (void)client->Close();
    base::WriteToConsole("\rTerminated cypress bridge.\n");
    base::ExitProcess(0);
  }).detach();
}

}  // namespace bridge

namespace bridge {

namespace {

// What one request of the session may take, and which of its headers carry credentials.
net::HttpOptions OptionsFor(const shared::HttpRequest& req) {
  net::HttpOptions options;
  options.proxy = req.proxy;
  options.timeout = std::chrono::nanoseconds(req.timeout);
  // A bounded request gives the connection a third of its time at most.
  if (req.timeout > 0) options.connectTimeout = std::chrono::nanoseconds(req.timeout / 3);
  options.maxBodyBytes = req.maxBody;
  options.credentialHeaders = {"Corvane.user", "Corvane.api-Token"};
  return options;
}

}  // namespace

shared::HttpTransport HttpTransport() {
  return [](shared::HttpRequest req) -> boost::asio::awaitable<base::Result<shared::HttpResponse>> {
    net::HttpOptions options = OptionsFor(req);
    net::HttpRequest r{req.method, req.url, req.headers, req.body};
    auto answer = co_await net::Request(std::move(r), std::move(options));
    if (!answer) co_return base::Fail(answer.error());
    // Go's status text: the code, then the reason phrase when there is one.
    std::string status = std::to_string(answer->status);
    if (!answer->reason.empty()) status += " " + answer->reason;
    co_return shared::HttpResponse{answer->proto, std::move(status), answer->status, std::move(answer->body),
                                   answer->bodyCut};
  };
}

}  // namespace bridge
