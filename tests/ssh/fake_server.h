// A scripted SSH server for hostile-peer tests and the fuzz targets: it completes a real key
// exchange (by default curve25519, ssh-ed25519, chacha20-poly1305; later ones too) and takes
// any authentication, then sends whatever a test tells it to, well-formed or not.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/stream.h"
#include "ssh/transport.h"
#include "ssh/wire.h"

namespace sshtest {

class FakeServer {
 public:
  explicit FakeServer(std::shared_ptr<base::Stream> stream);
  ~FakeServer();

  bool strict = false;                    // offer strict key exchange
  bool badSignature = false;              // sign something other than the exchange hash
  std::vector<ssh::Bytes> beforeKexInit;  // packets sent ahead of the server's KEXINIT
  // A packet the server's KEXINIT says follows as its guess (first_kex_packet_follows), sent
  // right after it; the next key exchange only.
  std::optional<ssh::Bytes> guessedPacket;
  // The one algorithm of each kind the server offers in its next key exchange.
  std::string kex = "curve25519-sha256";
  std::string cipher = "chacha20-poly1305@openssh.com";
  std::string mac = "hmac-sha2-256";
  std::string hostKeyAlgo = "ssh-ed25519";  // the server's first; ed25519 is the one it has

  // What the client did, for the tests: whether the last KEXINIT announced a guessed packet,
  // and whether that guess was dropped as wrong; the methods of its authentication requests.
  bool clientGuessed = false, guessDropped = false;
  std::vector<std::string> authMethods;
  boost::asio::awaitable<base::Result<void>> Ident();
  // Identification, key exchange, and authentication. The service request and the first
  // authentication request are both read before either is answered: the client sends them
  // together, so a client that waited for the service acceptance would stall here.
  boost::asio::awaitable<base::Result<void>> Handshake();
  // One key exchange, the first or a later one, whichever side asked for it: the client's
  // other messages meanwhile are skipped.
  boost::asio::awaitable<base::Result<void>> KeyExchange();

  boost::asio::awaitable<base::Result<ssh::Bytes>> Read();
  // Reads until a message of this type, skipping window adjusts and the like.
  boost::asio::awaitable<base::Result<ssh::Bytes>> ReadType(uint8_t type);
  boost::asio::awaitable<bool> Send(std::span<const uint8_t> payload);
  boost::asio::awaitable<bool> SendRaw(std::span<const uint8_t> bytes);
  // The protected packet for payload, not sent.
  ssh::Bytes Seal(std::span<const uint8_t> payload);

  base::Stream& Stream() { return *stream_; }
  const std::string& ClientVersion() const { return clientVersion_; }

 private:
  std::shared_ptr<base::Stream> stream_;
  ssh::Transport t_;
  std::string clientVersion_;
  EVP_PKEY* hostKey_ = nullptr;
  ssh::Bytes hostBlob_;
  ssh::Bytes sessionId_;
};

}  // namespace sshtest
