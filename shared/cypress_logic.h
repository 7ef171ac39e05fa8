// The session logic: creates the remote Cypress session over the service's HTTP API, keeps it
// alive with heartbeats, starts the tunnels and ends the session.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/context.h"
#include "base/error.h"
#include "net/conn_ws.h"
#include "net/websocket.h"
#include "shared/config.h"
#include "shared/connstats.h"
#include "shared/http.h"
#include "shared/logger.h"
#include "shared/proxy.h"
#include "ssh/client.h"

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
class CypressLogic : public Logger, public std::enable_shared_from_this<CypressLogic> {
 public:
  CypressLogic(Logger logger, ClientConfig client, SshSettings ssh, Nanos sessionTimeout, CypressConfig cypress,
               HttpTransport http);
  // Ends the heartbeat. The process never gets here (it ends by _exit); tests do.
  ~CypressLogic();
  CypressLogic(const CypressLogic&) = delete;
  CypressLogic& operator=(const CypressLogic&) = delete;

  // Creates the session and starts the heartbeat and the tunnels; fails only when creation does.
  base::Result<void> Start(std::shared_ptr<base::Context> ctx);
  base::Result<void> CreateCypressSession();
  // Ends the session; may run twice, and on two threads at once.
  base::Result<void> Terminate();

  // The tunnels, on the network thread; each completes when its tunnel has ended.
  boost::asio::awaitable<base::Result<void>> StartCDPTunnel(std::shared_ptr<base::Context> ctx);
  boost::asio::awaitable<base::Result<void>> StartFoxDriverTunnel(std::shared_ptr<base::Context> ctx);
  boost::asio::awaitable<base::Result<void>> StartMarionetteTunnel(std::shared_ptr<base::Context> ctx);
  boost::asio::awaitable<base::Result<void>> StartProxyTunnel(std::shared_ptr<base::Context> ctx);

  // The texts and choices that tell the tunnels apart.
  struct TunnelTexts {
    FormatString urlFormat;
    FormatString opening;
    bool progress = false;  // the FoxDriver tunnel's dots
    FormatString dialFailure;
    std::optional<FormatString> afterDial = std::nullopt;
    FormatString handshake;
    FormatString connected;
    FormatString portLine;
    FormatString proxyLine;
    bool errorLine = false;  // the FoxDriver tunnel writes the reason its connection ended
    FormatString endLine;
    bool connectingAtInfo = false;
    bool proxyTunnel = false;
  };

  // One tunnel as a record: its texts, the port it serves, how it starts, and the fields that
  // hold its SSH connection and its local proxy (none for the proxy tunnel).
  struct TunnelRecord {
    const TunnelTexts* texts;
    int64_t CypressConfig::*port;
    boost::asio::awaitable<base::Result<void>> (CypressLogic::*start)(std::shared_ptr<base::Context>);
    std::shared_ptr<TunnelConn> CypressLogic::*conn;
    std::shared_ptr<TCPProxy> CypressLogic::*proxy;
  };
  enum Tunnel { kCDP, kFoxDriver, kMarionette, kProxy, kTunnelCount };
  static const TunnelRecord kTunnels[kTunnelCount];

  const std::string& SessionId() const { return cypressSessionId_; }
  void SetTerminatePause(Nanos pause) { terminatePause_ = pause; }

  // The tunnels' SSH connections, stored by the tunnels on the network thread; Terminate
  // reads the proxy and CDP ones there too.
  std::shared_ptr<TunnelConn> cdpSSHConn;
  std::shared_ptr<TunnelConn> marionetteSSHConn;
  std::shared_ptr<TunnelConn> foxDriverSSHConn;
  std::shared_ptr<TunnelConn> proxySSHConn;

 private:
  // On the network thread: a beat at once, then one every interval, until the logic is gone.
  static boost::asio::awaitable<void> sendHeartbeat(std::weak_ptr<CypressLogic> weak,
                                                    std::shared_ptr<boost::asio::steady_timer> timer, Nanos interval);
  void LowerCreationMark();
  // Runs a tunnel as a task of the network thread; a failure is written once, since nobody
  // reads the result.
  void RunTunnel(boost::asio::awaitable<base::Result<void>> tunnel);
  // The tunnels this session runs: CDP always, FoxDriver and Marionette for Firefox, and the
  // proxy tunnel where Cypress has a local proxy.
  std::vector<const TunnelRecord*> SessionTunnels() const;
  // Starts the connections of the tunnels that Start runs (see preDialed_).
  void PreDialTunnels(const std::vector<const TunnelRecord*>& tunnels);

  struct Connected {
    std::shared_ptr<net::wsConn> stream;
    std::shared_ptr<ssh::Conn> conn;  // none after the service refused the login
    base::Error authError;
  };
  ssh::ClientConfig SshClientConfig() const;
  boost::asio::awaitable<base::Result<Connected>> ConnectTunnel(const TunnelTexts& t, ssh::ClientConfig config);
  boost::asio::awaitable<base::Result<void>> ForwardTunnel(const TunnelRecord& tunnel,
                                                           std::shared_ptr<base::Context> ctx);
  void handleSSHChannel(ssh::NewChannel nc, const Remote& remote);
  boost::asio::awaitable<void> IdleTimer(std::shared_ptr<boost::asio::steady_timer> timer);

  ClientConfig clientConfig_;
  SshSettings sshConfig_;
  CypressConfig cypressConfig_;
  HttpTransport http_;
  Nanos sessionTimeout_;
  std::string cypressSessionId_;  // written by creation before any other thread reads it
  ConnStats connStats_;           // the proxy tunnel's channels
  // Written and read on the network thread only.
  std::shared_ptr<TCPProxy> cdpTcpProxy_, marionetteTcpProxy_, foxdriverTcpProxy_;
  std::shared_ptr<boost::asio::steady_timer> timeoutChan_;
  // Also on the network thread only: the connections of the tunnels that Start will run,
  // made while the session is created; each tunnel takes its own, a failed creation drops
  // them all.
  std::map<const TunnelTexts*, std::unique_ptr<net::PreDialed>> preDialed_;
  // The state other threads reach only through the network thread (RunOnNetwork,
  // AwaitOnNetwork), the one way they synchronise with it.
  // Stored by Start, cancelled by Terminate.
  std::shared_ptr<base::Context> ctx_;
  // Raised when Terminate begins, long before it cancels ctx_: a tunnel that connects from
  // then on belongs to a session that is being deleted.
  bool terminating_ = false;
  bool SessionEnded(const base::Context& ctx) const { return terminating_ || ctx.Done(); }
  // The creation mark: raised from construction until creation is over, on every path. A
  // Terminate waits for it on a timer of its own, which lowering the mark cancels.
  bool creating_ = true;
  std::vector<std::weak_ptr<boost::asio::steady_timer>> creationWaiters_;
  // The session's id once creation is over, or none when that takes longer than bound.
  boost::asio::awaitable<std::string> IdOnceCreated(Nanos bound);

  // Made by creation, then the heartbeat's; cancelled when the logic goes.
  std::shared_ptr<boost::asio::steady_timer> heartbeatTimer_;

  static constexpr Nanos kHeartbeatInterval = 10 * base::kSecond;
  Nanos terminatePause_ = 2 * base::kSecond;
};

}  // namespace shared
