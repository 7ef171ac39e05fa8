// Key exchange methods (RFC 5656, RFC 8731, RFC 4253 section 8) and the derivation of the
// session keys (RFC 4253 section 7.2).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/cipher.h"
#include "ssh/wire.h"

namespace ssh {

// The shared secret K, cleared when dropped.
struct Secret {
  Bytes magnitude;  // big-endian, as the mpint K is hashed
  ~Secret();
};

class KexMethod {
 public:
  virtual ~KexMethod() = default;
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

// Key material for one letter ('A'..'F'): HASH(K || H || letter || session_id), extended
// as RFC 4253 section 7.2 says until it has size bytes.
base::Result<Bytes> DeriveKey(const char* hash, std::span<const uint8_t> secret, std::span<const uint8_t> exchangeHash,
                              char letter, std::span<const uint8_t> sessionId, size_t size);

// A one-shot digest; an error names the hash where OpenSSL could not make it.
base::Result<Bytes> Digest(const char* hash, std::span<const uint8_t> data);

}  // namespace ssh
