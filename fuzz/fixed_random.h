// A fixed stand-in for OpenSSL's random generator, for the fuzz targets and their seed
// writers only: an input then runs the same way each time, and a recorded handshake replays.
#pragma once

#include <openssl/rand.h>

#include <cstdint>

namespace fuzz {

namespace detail {
inline bool everyDrawAlike = true;
inline uint64_t drawn = 0;

inline int FixedBytes(unsigned char* out, int n) {
  for (int i = 0; i < n; ++i) {
    uint64_t x = (everyDrawAlike ? i : drawn++) * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
    out[i] = uint8_t(x >> 56 ^ x >> 29);
  }
  return 1;
}
inline int FixedStatus() { return 1; }
inline const RAND_METHOD kFixedRandom = {nullptr, FixedBytes, nullptr, nullptr, FixedBytes, FixedStatus};
}  // namespace detail

// everyDrawAlike: each draw returns the same bytes (the first n of one fixed sequence), so
// what a party draws does not depend on who drew before it: the client's cookie and
// ephemeral key are the same with a scripted server in the process as without one.
// Otherwise draws continue one sequence, as key generation that retries on a bad draw
// (RSA primes) needs.
inline void UseFixedRandom(bool everyDrawAlike) {
  detail::everyDrawAlike = everyDrawAlike;
  detail::drawn = 0;
  // Deprecated, but the one hook that reaches the key generation inside OpenSSL's providers.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
  RAND_set_rand_method(&detail::kFixedRandom);
#pragma clang diagnostic pop
}

}  // namespace fuzz
