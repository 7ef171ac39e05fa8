/*
 * Builds a session client and drives its life. NewCypressClient checks the addresses and puts the
 * SSH settings into a shared Client; CypressClient::Start copies them into a CypressLogic, which
 * creates the session and runs its tunnels. Close can come from another thread, so the logic is
 * handed over through an atomic pointer.
 */
#include "shared/client.h"

#include <thread>

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>

#include "base/console.h"
#include "shared/cypress_logic.h"
#include "shared/network.h"
#include "shared/version.h"
#include "ssh/keys.h"
#include "ssh/wire.h"

namespace shared {

// Splits at the first colon: "a:b:c" gives "a" and "b:c", so a password may hold colons but a user
// name may not.
std::pair<std::string, std::string> ParseAuth(std::string_view auth) {
  size_t colon = auth.find(':');
  if (colon == std::string_view::npos) return {};
  return {std::string(auth.substr(0, colon)), std::string(auth.substr(colon + 1))};
}

Client::Client(Logger logger, ClientConfig config, Nanos sessionTimeout)
    : Logger(std::move(logger)), config_(std::move(config)), sessionTimeout_(sessionTimeout) {}

base::Result<void> Client::verifyServer(const std::string& hostname, const std::string& remote,
                                        std::string_view keyBlob) const {
  std::string fingerprint = ssh::FingerprintKey(ssh::AsSpan(keyBlob));
  // A prefix is enough, so a shortened fingerprint matches; with none configured the key is
  // accepted and only logged.
  if (!config_.Fingerprint.empty() && !fingerprint.starts_with(config_.Fingerprint)) {
    return base::Fail(base::Sprintf("Invalid fingerprint (%s)", fingerprint));
  }
  Debugf("Fingerprint %s", fingerprint);
  return {};
}

CypressClient::CypressClient(std::shared_ptr<Client> client, CypressConfig cypressConfig, HttpTransport http)
    : client_(std::move(client)), cypressConfig_(std::move(cypressConfig)), http_(std::move(http)) {}

base::Result<void> CypressClient::Start() {
  // The tunnels live on the network thread, which must never block on standard output.
  base::StartConsoleWriter();
  // Must come before logic->Start, whose first step already runs on the network thread.
  StartNetworkThread();
  auto ctx = base::Context::New();
  Logger logger = client_->GetLogger().Fork("cypresslogic");
  auto logic = std::make_shared<CypressLogic>(std::move(logger), client_->Config(), client_->SshConfig(),
                                              client_->SessionTimeout(), cypressConfig_, http_);
  // Reachable from Close before it starts, so a signal during creation ends this session.
  cypressLogic_.store(logic);
  // Returns once the session exists and its tunnels are spawned. After a failure cypressLogic_
  // stays set, so Close still runs Terminate.
  return logic->Start(ctx);
}

base::Result<void> CypressClient::Run() {
  if (auto started = Start(); !started) return started;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

base::Result<void> CypressClient::Close() {
  client_->SetRunning(false);
  // Null until Start has stored the logic. The loaded pointer keeps it alive while Terminate
  // blocks; a failure there is logged and Close still succeeds.
  if (auto logic = cypressLogic_.load()) {
    if (auto done = logic->Terminate(); !done) client_->Infof("Error %s", done.error());
  }
  return {};
}

base::Result<std::unique_ptr<CypressClient>> NewCypressClient(std::shared_ptr<base::Writer> logWriter,
                                                              ClientConfig& config, CypressConfig cypressConfig,
                                                              Nanos sessionTimeout, HttpTransport http) {
  // In any case: "HTTPS://host" must stay https, not become a host named "HTTPS".
  if (!boost::urls::grammar::ci_is_equal(std::string_view(config.Server).substr(0, 4), "http")) {
    config.Server = "http://" + config.Server;
  }
  if (auto parsed = boost::urls::parse_uri_reference(config.Server); !parsed) {
    return base::Fail(base::ErrorCodeText(parsed.error()));
  }
  Logger logger = NewLogger(std::move(logWriter), "client");
  logger.Info = true;
  logger.Debug = config.Verbose;
  if (!config.Proxy.empty()) {
    if (auto proxy = boost::urls::parse_uri_reference(config.Proxy); !proxy) {
      return base::Fail(base::Sprintf("Invalid proxy URL (%s)", base::ErrorCodeText(proxy.error())));
    }
  }
  // The client copies config with its completed Server, so later changes by the caller don't reach
  // it, except through Headers, which all copies share.
  auto client = std::make_shared<Client>(std::move(logger), config, sessionTimeout);
  auto [user, password] = ParseAuth(config.Auth);
  client->sshConfig_.user = user;
  client->sshConfig_.password = password;
  client->sshConfig_.clientVersion = std::string("SSH-") + ProtocolVersion + "-client";
  // The client stores this callback itself: a shared_ptr captured here would form a cycle and keep
  // the client alive for ever.
  std::weak_ptr<Client> weak = client;
  client->sshConfig_.hostKeyCallback = [weak](const std::string& hostname, const std::string& remote,
                                              std::string_view keyBlob) -> base::Result<void> {
    auto c = weak.lock();
    // CypressLogic holds its own copy of the callback and can outlive the client; the host key is
    // then refused.
    if (!c) return base::Fail("the client is gone");
    return c->verifyServer(hostname, remote, keyBlob);
  };
  return std::make_unique<CypressClient>(std::move(client), std::move(cypressConfig), std::move(http));
}

}  // namespace shared
