// Packet protection: the binary packet layout (RFC 4253 section 6) for each cipher mode.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/wire.h"

namespace ssh {

class PacketCipher {
 public:
  virtual ~PacketCipher() = default;

  // Size of the protected packet for a payload of n bytes (the padding depends on n only).
  virtual size_t SealedSize(size_t n) const = 0;
  // Writes the protected packet whose payload is head followed by body to out, which has
  // room for SealedSize(head.size() + body.size()) bytes. Two parts, so that channel data is
  // sealed straight from the caller's buffer. On an error out may hold plaintext: it must not
  // be sent, and the cipher is not to be used again.
  virtual base::Result<void> SealInto(uint32_t seq, std::span<const uint8_t> head, std::span<const uint8_t> body,
                                      uint8_t* out) = 0;
  // Appends the whole protected packet for payload to out; on an error out is left as it was.
  base::Result<void> Seal(uint32_t seq, std::span<const uint8_t> payload, Bytes& out);

  // Bytes that must be in hand before the packet length can be known.
  virtual size_t FirstBlockSize() const = 0;
  // Learns the length from the first block (which may be decrypted in place) and returns
  // how many bytes of the packet follow it, the tag included. Bounded by kMaxPacket.
  virtual base::Result<size_t> RestSize(uint32_t seq, std::span<uint8_t> first) = 0;
  // Checks and decrypts the whole packet in place; returns the payload inside it.
  virtual base::Result<std::span<const uint8_t>> Open(uint32_t seq, std::span<uint8_t> packet) = 0;
};

// Directional key material as the key exchange derives it.
struct DirectionKeys {
  Bytes iv, key, macKey;
  ~DirectionKeys();
};

struct CipherInfo {
  std::string name;
  size_t keySize = 0;
  size_t ivSize = 0;
  bool aead = false;  // no separate MAC
};

// The ciphers in our order of preference, and lookup by name.
const std::vector<std::string>& SupportedCiphers();
const std::vector<std::string>& SupportedMacs();
const CipherInfo* FindCipher(std::string_view name);
size_t MacKeySize(std::string_view mac);

// No protection: the first key exchange runs with this.
std::unique_ptr<PacketCipher> NewNoneCipher();
// Builds the cipher for a negotiated pair; mac is ignored by AEAD ciphers.
base::Result<std::unique_ptr<PacketCipher>> NewCipher(std::string_view cipher, std::string_view mac,
                                                      const DirectionKeys& keys);

// Random bytes from OpenSSL's generator.
void RandomBytes(std::span<uint8_t> out);

// For tests only: the n-th OpenSSL call the ciphers and the key derivation check from now on
// (1: the next one, on any thread) fails without being made; 0 disarms.
void FailOpensslCallForTest(uint64_t n);
// True where a test made this checked call fail (FailOpensslCallForTest); it is then not made.
bool OpensslCallFailedForTest();

}  // namespace ssh
