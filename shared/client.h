// The session client: its construction, the SSH settings every tunnel uses, and its run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/gotext.h"
#include "base/writer.h"
#include "shared/config.h"
#include "shared/http.h"
#include "shared/logger.h"

namespace shared {

// User name and password from "user:password"; both empty without a colon.
std::pair<std::string, std::string> ParseAuth(std::string_view auth);

class CypressLogic;
class CypressClient;

// The connection half of the session client. Its logger's operations are its own.
class Client : public Logger {
 public:
  Client(Logger logger, ClientConfig config, Nanos sessionTimeout);

  Logger& GetLogger() { return *this; }

  // The host-key check: with a Fingerprint set, the key's fingerprint must begin with it.
  base::Result<void> verifyServer(const std::string& hostname, const std::string& remote,
                                  std::string_view keyBlob) const;

  const ClientConfig& Config() const { return config_; }
  const SshSettings& SshConfig() const { return sshConfig_; }
  Nanos SessionTimeout() const { return sessionTimeout_; }
  void SetRunning(bool running) { running_.store(running); }

 private:
  friend base::Result<std::unique_ptr<CypressClient>> NewCypressClient(std::shared_ptr<base::Writer>, ClientConfig&,
                                                                       CypressConfig, Nanos, HttpTransport);
  ClientConfig config_;
  SshSettings sshConfig_;
  Nanos sessionTimeout_;
  std::atomic<bool> running_{true};
};

// What the front end holds: the client, the session settings and, once started, the session.
class CypressClient {
 public:
  CypressClient(std::shared_ptr<Client> client, CypressConfig cypressConfig, HttpTransport http);

  // Starts the session, then keeps the calling thread for good; returns only when starting fails.
  base::Result<void> Run();
  base::Result<void> Start();
  // Ends the session; safe before Start, during it, and twice.
  base::Result<void> Close();

  Client& GetClient() { return *client_; }
  const CypressConfig& GetCypressConfig() const { return cypressConfig_; }
  std::shared_ptr<CypressLogic> GetCypressLogic() const { return cypressLogic_.load(); }

 private:
  std::shared_ptr<Client> client_;
  CypressConfig cypressConfig_;
  HttpTransport http_;
  std::atomic<std::shared_ptr<CypressLogic>> cypressLogic_;
};

// Completes config.Server in place ("http://" in front unless it starts with "http" in any
// letter case), checks the addresses and prepares the SSH settings.
base::Result<std::unique_ptr<CypressClient>> NewCypressClient(std::shared_ptr<base::Writer> logWriter,
                                                              ClientConfig& config, CypressConfig cypressConfig,
                                                              Nanos sessionTimeout, HttpTransport http);

}  // namespace shared
