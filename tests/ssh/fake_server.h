// A scripted SSH server for hostile-peer tests: it completes a real key exchange
// (curve25519, ssh-ed25519, chacha20-poly1305) and "none" authentication, then sends
// whatever a test tells it to, well-formed or not.
#pragma once

#include <openssl/evp.h>

#include <memory>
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

  bool strict = false;                  // offer strict key exchange
  bool badSignature = false;            // sign something other than the exchange hash
  std::vector<ssh::Bytes> beforeKexInit;  // packets sent ahead of the server's KEXINIT

  boost::asio::awaitable<base::Result<void>> Ident();
  // Identification, key exchange, service request and "none" authentication.
  boost::asio::awaitable<base::Result<void>> Handshake();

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
};

}  // namespace sshtest
