// The session logic: creates the remote Cypress session over the service's HTTP API, keeps it
// alive with heartbeats, starts the tunnels and ends the session.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "shared/client.h"
#include "shared/config.h"
#include "shared/http.h"
#include "shared/logger.h"

namespace shared {

// What the session needs of a tunnel's SSH connection: closing it from another thread.
class TunnelConn {
 public:
  virtual ~TunnelConn() = default;
  virtual base::Result<void> Close() = 0;
};

// The body of the session-creation request, compact JSON in Go's form: keys in order,
// slotId left out when empty, <, > and & escaped, invalid UTF-8 replaced.
std::string StartCypressDTOJson(const CypressConfig& c);

// The session logic; its logger's operations are its own.
class CypressLogic : public Logger {
 public:
  CypressLogic(Logger logger, const Client& client, const CypressConfig& cypress, HttpTransport http);
  // Stops the heartbeat. The process never gets here (it ends by _exit); tests do.
  ~CypressLogic();
  CypressLogic(const CypressLogic&) = delete;
  CypressLogic& operator=(const CypressLogic&) = delete;

  // Creates the session and starts the heartbeat and the tunnels; fails only when creation does.
  base::Result<void> Start(std::shared_ptr<base::Context> ctx);
  base::Result<void> CreateCypressSession();
  // Ends the session; may run twice, and on two threads at once.
  base::Result<void> Terminate();

  // The tunnels; each returns when its tunnel has ended.
  base::Result<void> StartCDPTunnel(std::shared_ptr<base::Context> ctx);
  base::Result<void> StartFoxDriverTunnel(std::shared_ptr<base::Context> ctx);
  base::Result<void> StartMarionetteTunnel(std::shared_ptr<base::Context> ctx);
  base::Result<void> StartProxyTunnel(std::shared_ptr<base::Context> ctx);

  const std::string& SessionId() const { return cypressSessionId; }
  void SetHeartbeatInterval(Nanos interval) { heartbeatInterval_ = interval; }
  void SetTerminatePause(Nanos pause) { terminatePause_ = pause; }

  // Fields the tunnels store and Terminate reads from other threads.
  std::atomic<std::shared_ptr<TunnelConn>> cdpSSHConn;
  std::atomic<std::shared_ptr<TunnelConn>> marionetteSSHConn;
  std::atomic<std::shared_ptr<TunnelConn>> foxDriverSSHConn;
  std::atomic<std::shared_ptr<TunnelConn>> proxySSHConn;

 private:
  void sendHeartbeat(Nanos interval);
  void lowerCreationMark();
  // Runs a tunnel on a thread of its own; a failure is written once, since nobody reads the result.
  void runTunnel(const char* name, base::Result<void> (CypressLogic::*tunnel)(std::shared_ptr<base::Context>));

  ClientConfig clientConfig;
  SSHSettings sshConfig;
  CypressConfig cypressConfig;
  HttpTransport http_;
  Nanos SessionTimeout;
  std::string cypressSessionId;  // written by creation before any other thread reads it
  std::atomic<std::shared_ptr<base::Context>> ctx_;

  // The creation mark: raised from construction until creation is over, on every path.
  std::mutex wgMu_;
  std::condition_variable wgCv_;
  bool creating_ = true;

  std::thread heartbeat_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;

  Nanos heartbeatInterval_ = 10 * base::kSecond;
  Nanos terminatePause_ = 2 * base::kSecond;
};

}  // namespace shared
