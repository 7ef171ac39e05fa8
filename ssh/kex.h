// Key exchange methods (RFC 5656, RFC 8731, RFC 4253 section 8) and the derivation of the
// session keys (RFC 4253 section 7.2). A method runs its own messages and hands back the result;
// judging the server's key and installing the keys are the handshake layer's.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "ssh/algorithms.h"
#include "ssh/cipher.h"
#include "ssh/wire.h"

namespace ssh {

// The shared secret K, cleared when dropped.
struct Secret {
  Bytes magnitude;  // big-endian, as the mpint K is hashed
  Secret() = default;
  Secret(Secret&&) = default;
  Secret& operator=(Secret&&) = default;
  ~Secret();
};

// What a key exchange needs of the connection: its own packets out, and the next packet in,
// which must be of the expected type (what may come between is the connection's to skip).
class KexConn {
 public:
  virtual ~KexConn() = default;
  virtual void SendKexPacket(std::span<const uint8_t> payload) = 0;
  virtual boost::asio::awaitable<base::Result<std::span<const uint8_t>>> ReadKexPacket(uint8_t expected) = 0;
};

// What both sides said before the exchange, hashed into H.
struct KexMagics {
  std::string_view clientVersion, serverVersion;
  std::span<const uint8_t> clientKexInit, serverKexInit;
};

// The outcome of an exchange: H and K, and the server's host key with its signature over H,
// both still to be checked.
struct KexResult {
  const char* hash = nullptr;  // the exchange hash function, for the key derivation too
  Bytes exchangeHash;
  Secret secret;
  Bytes hostKey, signature;
  KexResult() = default;
  KexResult(KexResult&&) = default;
  KexResult& operator=(KexResult&&) = default;
  ~KexResult();
};

class KexMethod {
 public:
  virtual ~KexMethod() = default;
  // Runs the exchange as the client over conn: our public value (unless sent already, as a
  // guess), the server's reply, then H and K.
  boost::asio::awaitable<base::Result<KexResult>> Client(KexConn& conn, const KexMagics& magics, bool initSent);
  // The packet with our public value.
  Bytes InitPacket() const;
  // The client's ephemeral public value (Q_C, or e for finite-field DH).
  virtual const Bytes& ClientPublic() const = 0;
  // Combines the server's value with our private key.
  virtual base::Result<Secret> Agree(std::span<const uint8_t> serverPublic) = 0;
  // True where the public values travel as mpints (finite-field DH).
  virtual bool UsesMpint() const { return false; }
  // The exchange hash function: "SHA256", "SHA384" or "SHA512".
  virtual const char* Hash() const = 0;
};

// The key exchange methods we offer, in order of preference.
const std::vector<std::string>& SupportedKexAlgorithms();
base::Result<std::unique_ptr<KexMethod>> NewKexMethod(std::string_view name);

// X25519 (RFC 7748) on raw 32-byte values: exposed for known-answer tests.
base::Result<Bytes> X25519(std::span<const uint8_t> privateKey, std::span<const uint8_t> peerPublic);

// Inputs of the exchange hash H, RFC 4253 section 8 and RFC 5656 section 4.
struct ExchangeHashInput {
  std::string_view clientVersion, serverVersion;
  std::span<const uint8_t> clientKexInit, serverKexInit, hostKey, clientPublic, serverPublic;
  bool mpintPublics = false;
  std::span<const uint8_t> secret;  // K's magnitude
};
base::Result<Bytes> ExchangeHash(const char* hash, const ExchangeHashInput& in);

// The ciphers both ways that an exchange's result makes (letters A-F); sessionId is the first
// exchange's H.
struct NewKeys {
  std::unique_ptr<PacketCipher> out, in;
};
base::Result<NewKeys> DeriveKeys(const KexResult& result, std::span<const uint8_t> sessionId,
                                 const Algorithms& algorithms);

// Key material for one letter ('A'..'F'): HASH(K || H || letter || session_id), extended
// as RFC 4253 section 7.2 says until it has size bytes.
base::Result<Bytes> DeriveKey(const char* hash, std::span<const uint8_t> secret, std::span<const uint8_t> exchangeHash,
                              char letter, std::span<const uint8_t> sessionId, size_t size);

// A one-shot digest; an error names the hash where OpenSSL could not make it.
base::Result<Bytes> Digest(const char* hash, std::span<const uint8_t> data);

}  // namespace ssh
