/*
 * Picks one algorithm per slot from the two KEXINIT messages, the client's order deciding. Slots
 * are settled in a fixed sequence, and the first without a match ends the negotiation with an
 * error, so a caller never gets a half-filled result. No state is kept between calls.
 */
#include "ssh/algorithms.h"

#include <algorithm>

#include "base/format.h"
#include "base/gotext.h"
#include "ssh/cipher.h"

namespace ssh {

namespace {

base::Result<std::string> FindCommon(const char* what, const std::vector<std::string>& client,
                                     const std::vector<std::string>& server) {
  // Client "aes128-ctr, aes256-ctr" against server "aes256-ctr, aes128-ctr" gives aes128-ctr.
  for (const auto& c : client)
    if (std::find(server.begin(), server.end(), c) != server.end()) return c;
  std::string theirs;
  for (const auto& s : server) theirs += (theirs.empty() ? "" : ",") + s;
  return base::Fail(
      base::Errorf("ssh: no common algorithm for %s; server offered: [%s]", what, base::EscapePeerText(theirs)));
}

}  // namespace

base::Result<Algorithms> Negotiate(const KexInitMsg& client, const KexInitMsg& server) {
  Algorithms a;
  // These two names are signals carried in the key exchange list, not methods; left in, one that
  // the server also listed could be chosen as the key exchange.
  std::vector<std::string> clientKex;
  for (const auto& k : client.kexAlgos)
    if (k != kStrictKexClient && k != "ext-info-c") clientKex.push_back(k);
  auto kex = FindCommon("key exchange", clientKex, server.kexAlgos);
  if (!kex) return base::Fail(kex.error());
  a.kex = *kex;
  auto hk = FindCommon("host key", client.hostKeyAlgos, server.hostKeyAlgos);
  if (!hk) return base::Fail(hk.error());
  a.hostKey = *hk;
  auto co = FindCommon("client to server cipher", client.ciphersClientServer, server.ciphersClientServer);
  if (!co) return base::Fail(co.error());
  a.cipherOut = *co;
  auto ci = FindCommon("server to client cipher", client.ciphersServerClient, server.ciphersServerClient);
  if (!ci) return base::Fail(ci.error());
  a.cipherIn = *ci;
  // AEAD ciphers carry their own integrity; the MAC lists are not consulted for them.
  if (const CipherInfo* c = FindCipher(a.cipherOut); c == nullptr || !c->aead) {
    auto m = FindCommon("client to server MAC", client.macsClientServer, server.macsClientServer);
    if (!m) return base::Fail(m.error());
    a.macOut = *m;
  }
  // Each direction follows its own cipher: with chacha20-poly1305 out and aes128-ctr in, macOut
  // stays empty and macIn is set.
  if (const CipherInfo* c = FindCipher(a.cipherIn); c == nullptr || !c->aead) {
    auto m = FindCommon("server to client MAC", client.macsServerClient, server.macsServerClient);
    if (!m) return base::Fail(m.error());
    a.macIn = *m;
  }
  // The client's compression lists are not consulted; an empty server list fails too.
  for (auto* l : {&server.compressionClientServer, &server.compressionServerClient})
    if (std::find(l->begin(), l->end(), "none") == l->end())
      return base::Fail(base::Error("ssh: no common algorithm for compression; server requires compression"));
  return a;
}

// The SHA-2 names differ only in signature hash; other names return unchanged, known or not.
std::string KeyTypeFor(const std::string& hostKeyAlgorithm) {
  if (hostKeyAlgorithm == "rsa-sha2-256" || hostKeyAlgorithm == "rsa-sha2-512") return "ssh-rsa";
  return hostKeyAlgorithm;
}

}  // namespace ssh
