// Server host keys: parsing the wire blob, checking signatures, fingerprints.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/wire.h"

namespace ssh {

// A server's public key as sent in the key exchange (RFC 4253 section 6.6).
class PublicKey {
 public:
  PublicKey() = default;
  // Checks that blob is a key of a supported type, well formed.
  static base::Result<PublicKey> Parse(std::span<const uint8_t> blob);

  // The key type inside the blob, for example "ssh-ed25519" or "ssh-rsa".
  const std::string& Type() const { return type_; }
  // The wire blob, exactly as the server sent it.
  const Bytes& Marshal() const { return blob_; }

  // Checks sig (a signature blob) over data for the negotiated host-key algorithm.
  base::Result<void> Verify(std::string_view algorithm, std::span<const uint8_t> data,
                            std::span<const uint8_t> sig) const;

 private:
  std::string type_;
  Bytes blob_;
};

// The host-key algorithms we accept, in order of preference.
const std::vector<std::string>& SupportedHostKeyAlgorithms();

// MD5 of the key's wire blob as 16 lower-case hex pairs joined by ':' (the legacy OpenSSH
// fingerprint).
std::string FingerprintKey(std::span<const uint8_t> publicKeyBlob);

}  // namespace ssh
