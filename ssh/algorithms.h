// Algorithm negotiation (RFC 4253 section 7.1): which of the offered algorithms a key exchange
// uses, decided from the two KEXINIT messages.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "ssh/messages.h"

namespace ssh {

// Offered only in the first KEXINIT, and recognised in the server's (OpenSSH's strict key
// exchange, against prefix truncation).
inline constexpr char kStrictKexClient[] = "kex-strict-c-v00@openssh.com";
inline constexpr char kStrictKexServer[] = "kex-strict-s-v00@openssh.com";

struct Algorithms {
  std::string kex, hostKey, cipherOut, cipherIn, macOut, macIn;
};

// The first of the client's names that the server also lists, for each slot.
base::Result<Algorithms> Negotiate(const KexInitMsg& client, const KexInitMsg& server);

// The key type a host-key algorithm's key blob must have ("rsa-sha2-256" -> "ssh-rsa").
std::string KeyTypeFor(const std::string& hostKeyAlgorithm);

}  // namespace ssh
