/*
 * Sets up an SSH client connection over an already open stream and hands back a Conn only once
 * authentication has succeeded. The handshake layer is built on the stream and the mux on the
 * handshake layer, but the mux is started last, after key exchange and login. One timer bounds
 * that whole stretch, and a failure at any step ends the mux with the same error the caller gets.
 */
#include "ssh/client.h"

#include <openssl/crypto.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

#include "base/format.h"
#include "ssh/auth.h"

namespace ssh {

namespace asio = boost::asio;

asio::awaitable<base::Result<std::shared_ptr<Conn>>> NewClientConn(std::shared_ptr<base::Stream> stream,
                                                                   std::string hostname, ClientConfig config) {
  auto ex = co_await asio::this_coro::executor;
  if (!config.hostKeyCallback) co_return base::Fail("ssh: must specify a host key callback");
  // Moves most lists and callbacks out of config, so later code may read only what stays: the
  // user, the password, the timeouts and the mux's handlers. The handshake timeout also serves as
  // the limit for rekeying.
  auto handshake =
      std::make_shared<HandshakeTransport>(std::move(stream),
                                           HandshakeConfig{.hostname = std::move(hostname),
                                                           .clientVersion = std::move(config.clientVersion),
                                                           .hostKeyCallback = std::move(config.hostKeyCallback),
                                                           .rekeyThreshold = config.rekeyThreshold,
                                                           .rekeyTimeout = config.handshakeTimeout,
                                                           .kexAlgorithms = std::move(config.kexAlgorithms),
                                                           .hostKeyAlgorithms = std::move(config.hostKeyAlgorithms),
                                                           .ciphers = std::move(config.ciphers),
                                                           .macs = std::move(config.macs)},
                                           ex);
  auto mux = std::make_shared<Mux>(handshake, ex,
                                   MuxConfig{.channelOpenTimeout = config.channelOpenTimeout,
                                             .channelHandler = std::move(config.channelHandler),
                                             .globalRequestHandler = std::move(config.globalRequestHandler)});
  // Held weakly, so that the handshake layer does not own the mux that was itself given the
  // handshake layer.
  handshake->OnWriteFailure([weak = std::weak_ptr<Mux>(mux)](base::Error reason) {
    if (auto m = weak.lock()) m->Fail(std::move(reason));
  });

  // One deadline over the whole handshake: on expiry the stream is closed, which ends
  // whatever read or write the handshake waits in.
  struct Deadline {
    bool expired = false;
    bool over = false;  // the handshake is over: an expiry already queued changes nothing
  };
  // Shared with the timer's handler, which can still run after this coroutine has finished.
  auto deadline = std::make_shared<Deadline>();
  asio::steady_timer timer(ex, config.handshakeTimeout);
  timer.async_wait(
      [weak = std::weak_ptr<HandshakeTransport>(handshake), deadline](const boost::system::error_code& ec) {
        // Cancelling sets ec, but an expiry already queued arrives without an error, so the flag
        // is needed too.
        if (ec || deadline->over) return;
        if (auto h = weak.lock()) {
          deadline->expired = true;
          h->CloseStream();
        }
      });
  auto done = co_await handshake->Start(handshake);
  // The service and password requests wait until the first key exchange is done; reading the
  // answer runs that exchange.
  if (done) done = co_await Authenticate(*handshake, config.user, config.password);
  // Done before the result is examined, so a failed login wipes this copy as well.
  OPENSSL_cleanse(config.password.data(), config.password.size());
  deadline->over = true;
  timer.cancel();
  // A write failure may have ended the mux although both steps reported success.
  if (done && mux->Ended()) done = base::Fail(mux->Reason());
  if (!done) {
    base::Error err = done.error();
    // Checked first, because closing the stream makes the pending step fail with a secondary
    // error. With the default 45 seconds the message says 45000ms.
    if (deadline->expired) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(config.handshakeTimeout).count();
      err = base::Errorf("ssh: handshake failed: no answer within %dms", int64_t(ms));
    } else if (mux->Ended() && !mux->Reason().Message().empty()) {
      err = mux->Reason();
    }
    mux->Fail(err);
    co_return base::Fail(err);
  }
  handshake->SetEstablished();
  mux->Start();
  co_return std::make_shared<Conn>(std::move(handshake), std::move(mux));
}

}  // namespace ssh
