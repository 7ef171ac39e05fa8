/*
 * Runs the client's half of an SSH key exchange and turns its outcome into packet ciphers. A
 * KexMethod makes its key pair on construction; Client then sends the public value, reads the
 * server's reply, has Agree compute the shared secret and hashes what both sides saw. The
 * signature in the result is not checked here: the caller must verify it over the exchange hash
 * before it passes the result to DeriveKeys. DeriveKeys stretches secret and hash into key
 * material for each direction through DeriveKey and Digest.
 */
#include "ssh/kex.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <tuple>

#include "base/format.h"
#include "ssh/messages.h"

namespace ssh {

namespace {

// One deleter for several OpenSSL types; the pointer type picks the overload. Big numbers are
// cleared as they are freed, since they may hold the private exponent or the shared secret.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyFree>;
using Bn = std::unique_ptr<BIGNUM, PkeyFree>;

base::Error KexFail(std::string_view what) { return base::Errorf("ssh: key exchange failed: %s", std::string(what)); }

// Serves both the X25519 and the EC keys. The derive call with a null buffer only reports how much
// room is needed; the second one writes the secret.
base::Result<Secret> Derive(EVP_PKEY* ours, EVP_PKEY* peer) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(ours, nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1)
    return base::Fail(KexFail("server public value rejected"));
  Secret s;
  s.magnitude.resize(n);
  if (EVP_PKEY_derive(ctx.get(), s.magnitude.data(), &n) != 1) return base::Fail(KexFail("derivation"));
  // The second call sets n to the bytes really written, which may be fewer than the room asked
  // for, so the tail is cut before the zero check.
  s.magnitude.resize(n);
  // RFC 8731 section 3: an all-zero result means a low-order point.
  if (std::all_of(s.magnitude.begin(), s.magnitude.end(), [](uint8_t b) { return b == 0; }))
    return base::Fail(KexFail("shared secret is zero"));
  return s;
}

class Curve25519Kex final : public KexMethod {
 public:
  // The key pair must exist before any reply, because InitPacket may be sent as a guess along with
  // KEXINIT. A constructor has no error to return, so a failure here ends the process.
  Curve25519Kex() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")) {
    size_t n = 32;
    pub_.resize(32);
    if (!key_ || EVP_PKEY_get_raw_public_key(key_.get(), pub_.data(), &n) != 1) std::abort();
  }
  const Bytes& ClientPublic() const override { return pub_; }
  base::Result<Secret> Agree(std::span<const uint8_t> server) override {
    if (server.size() != 32) return base::Fail(KexFail("server public value is not 32 bytes"));
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, server.data(), server.size()));
    if (!peer) return base::Fail(KexFail("server public value rejected"));
    return Derive(key_.get(), peer.get());
  }
  const char* Hash() const override { return "SHA256"; }

 private:
  Pkey key_;
  Bytes pub_;
};

class EcdhKex final : public KexMethod {
 public:
  // Keeps the group and hash pointers without copying the strings, so they must outlive the
  // object, as the literals from NewKexMethod do.
  EcdhKex(const char* group, const char* hash, size_t pointSize)
      : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group)), group_(group), hash_(hash), pointSize_(pointSize) {
    size_t n = 0;
    if (!key_) std::abort();
    pub_.resize(pointSize);
    // Requiring n to equal pointSize means pub_ is filled exactly: a shorter encoding would leave
    // zero bytes at the end, and those would be sent and hashed.
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub_.data(), pub_.size(), &n) !=
            1 ||
        n != pointSize)
      std::abort();
  }
  const Bytes& ClientPublic() const override { return pub_; }
  base::Result<Secret> Agree(std::span<const uint8_t> server) override {
    // A leading 4 marks an uncompressed point. The size is compared first, so an empty value is
    // refused before server[0] is read.
    if (server.size() != pointSize_ || server[0] != 4) return base::Fail(KexFail("server point is malformed"));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    // The parameters point at group_ and the server's bytes rather than copying them, so both must
    // last until the import below. The casts are there because OSSL_PARAM takes non-const
    // pointers; the import only reads. Length 0 means the name is measured to its terminator.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group_), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(server.data()), server.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* peer = nullptr;
    // Importing the point checks that it lies on the curve.
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &peer, EVP_PKEY_PUBLIC_KEY, params) != 1)
      return base::Fail(KexFail("server point is not on the curve"));
    Pkey owned(peer);
    return Derive(key_.get(), peer);
  }
  const char* Hash() const override { return hash_; }

 private:
  Pkey key_;
  const char* group_;
  const char* hash_;
  size_t pointSize_;
  Bytes pub_;
};

// diffie-hellman-group14-sha256 (RFC 8268) over the 2048-bit MODP group of RFC 3526.
class Dh14Kex final : public KexMethod {
 public:
  // Computes e = 2^x mod p and keeps x_ for Agree. pub_ has no leading zero bytes, so it can be
  // shorter than 256 bytes.
  Dh14Kex() : p_(BN_get_rfc3526_prime_2048(nullptr)), x_(BN_new()), ctx_(BN_CTX_new()) {
    Bn g(BN_new());
    Bn e(BN_new());
    // A 512-bit exponent: twice the 256-bit strength the hash gives.
    if (!p_ || !x_ || !ctx_ || !g || !e || BN_set_word(g.get(), 2) != 1 ||
        BN_priv_rand(x_.get(), 512, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_mod_exp(e.get(), g.get(), x_.get(), p_.get(), ctx_.get()) != 1)
      std::abort();
    pub_.resize(BN_num_bytes(e.get()));
    BN_bn2bin(e.get(), pub_.data());
  }
  const Bytes& ClientPublic() const override { return pub_; }
  // Switches the public values from strings to mpints in the init packet, the parsed reply and the
  // exchange hash alike. Were one of them to differ, our hash would not match the server's and its
  // signature would fail to verify.
  bool UsesMpint() const override { return true; }
  base::Result<Secret> Agree(std::span<const uint8_t> server) override {
    // The prime has 2048 bits, which is 256 bytes; anything longer is refused before conversion.
    if (server.size() > 256) return base::Fail(KexFail("server value out of range"));
    Bn f(BN_bin2bn(server.data(), int(server.size()), nullptr));
    // The values refused below would fix the secret in advance: f = 0 gives 0, f = 1 gives 1, and
    // f = p-1 gives 1 or p-1 depending on whether x is even or odd.
    Bn pm1(BN_dup(p_.get()));
    Bn k(BN_new());
    // RFC 4253 section 8: 1 < f < p-1.
    if (!f || !pm1 || !k || BN_sub_word(pm1.get(), 1) != 1 || BN_cmp(f.get(), BN_value_one()) <= 0 ||
        BN_cmp(f.get(), pm1.get()) >= 0)
      return base::Fail(KexFail("server value out of range"));
    if (BN_mod_exp(k.get(), f.get(), x_.get(), p_.get(), ctx_.get()) != 1) return base::Fail(KexFail("dh"));
    Secret s;
    s.magnitude.resize(BN_num_bytes(k.get()));
    BN_bn2bin(k.get(), s.magnitude.data());
    return s;
  }
  const char* Hash() const override { return "SHA256"; }

 private:
  Bn p_, x_;
  std::unique_ptr<BN_CTX, PkeyFree> ctx_;
  Bytes pub_;
};

}  // namespace

Secret::~Secret() { OPENSSL_cleanse(magnitude.data(), magnitude.size()); }

// The secret is wiped by its own destructor; this adds the exchange hash, which is also an input
// to the keys.
KexResult::~KexResult() { OPENSSL_cleanse(exchangeHash.data(), exchangeHash.size()); }

Bytes KexMethod::InitPacket() const { return KexEcdhInitMsg{ClientPublic(), UsesMpint()}.Marshal(); }

// Pass initSent as true only if this very object made the packet already sent. The reply answers
// that public value, and another object's private key would yield a different secret.
boost::asio::awaitable<base::Result<KexResult>> KexMethod::Client(KexConn& conn, const KexMagics& magics,
                                                                  bool initSent) {
  if (!initSent) conn.SendKexPacket(InitPacket());
  auto p = co_await conn.ReadKexPacket(kMsgKexEcdhReply);
  if (!p) co_return base::Fail(p.error());
  auto reply = KexEcdhReplyMsg::Parse(*p, UsesMpint());
  if (!reply) co_return base::Fail(reply.error());
  KexResult r;
  r.hash = Hash();
  // The packet's bytes last only until the next read, so the result takes its own copies.
  r.hostKey.assign(reply->hostKey.begin(), reply->hostKey.end());
  r.signature.assign(reply->signature.begin(), reply->signature.end());
  auto secret = Agree(reply->serverPub);
  if (!secret) co_return base::Fail(secret.error());
  r.secret = std::move(*secret);
  // Hashing both identifications and both KEXINITs ties the signature to the negotiation: if
  // either was altered on the way, the two sides' hashes differ.
  auto h = ExchangeHash(r.hash, {magics.clientVersion, magics.serverVersion, magics.clientKexInit, magics.serverKexInit,
                                 r.hostKey, ClientPublic(), reply->serverPub, UsesMpint(), r.secret.magnitude});
  if (!h) co_return base::Fail(h.error());
  r.exchangeHash = std::move(*h);
  co_return r;
}

// Letters A, C and E give IV, key and MAC key from client to server, our output; B, D and F give
// the other direction. The session id is the first exchange's hash and stays the same in later
// ones, so the caller must set it before the first call.
base::Result<NewKeys> DeriveKeys(const KexResult& result, std::span<const uint8_t> sessionId,
                                 const Algorithms& algorithms) {
  auto derive = [&](char iv, char k, char mac, const std::string& cipher,
                    const std::string& macName) -> base::Result<std::unique_ptr<PacketCipher>> {
    const CipherInfo* info = FindCipher(cipher);
    DirectionKeys keys;
    // An unknown cipher gets zero sizes, so no IV or key is derived for it and NewCipher is left
    // to judge the name. An empty MAC name likewise leaves macKey empty.
    size_t ivSize = info != nullptr ? info->ivSize : 0, keySize = info != nullptr ? info->keySize : 0;
    for (auto [letter, size, into] : {std::tuple{iv, ivSize, &keys.iv}, std::tuple{k, keySize, &keys.key},
                                      std::tuple{mac, macName.empty() ? 0 : MacKeySize(macName), &keys.macKey}}) {
      if (size == 0) continue;
      auto material = DeriveKey(result.hash, result.secret.magnitude, result.exchangeHash, letter, sessionId, size);
      if (!material) return base::Fail(material.error());
      *into = std::move(*material);
    }
    return NewCipher(cipher, macName, keys);
  };
  NewKeys keys;
  auto out = derive('A', 'C', 'E', algorithms.cipherOut, algorithms.macOut);
  if (!out) return base::Fail(out.error());
  auto in = derive('B', 'D', 'F', algorithms.cipherIn, algorithms.macIn);
  if (!in) return base::Fail(in.error());
  keys.out = std::move(*out);
  keys.in = std::move(*in);
  return keys;
}

// The order is our preference, and the first name is the one guessed at connection start. Each
// name here needs a branch in NewKexMethod, or negotiation could settle on a method that cannot be
// made.
const std::vector<std::string>& SupportedKexAlgorithms() {
  static const std::vector<std::string> names = {"curve25519-sha256",  "curve25519-sha256@libssh.org",
                                                 "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
                                                 "ecdh-sha2-nistp521", "diffie-hellman-group14-sha256"};
  return names;
}

// Each call generates a new key pair. The EC sizes are one format byte plus two coordinates: 1 +
// 2*32 = 65, 1 + 2*48 = 97, and 1 + 2*66 = 133, since 521 bits take 66 bytes.
base::Result<std::unique_ptr<KexMethod>> NewKexMethod(std::string_view name) {
  if (name == "curve25519-sha256" || name == "curve25519-sha256@libssh.org") return std::make_unique<Curve25519Kex>();
  if (name == "ecdh-sha2-nistp256") return std::make_unique<EcdhKex>("P-256", "SHA256", 65);
  if (name == "ecdh-sha2-nistp384") return std::make_unique<EcdhKex>("P-384", "SHA384", 97);
  if (name == "ecdh-sha2-nistp521") return std::make_unique<EcdhKex>("P-521", "SHA512", 133);
  if (name == "diffie-hellman-group14-sha256") return std::make_unique<Dh14Kex>();
  return base::Fail(base::Errorf("ssh: unsupported key exchange %s", std::string(name)));
}

base::Result<Bytes> X25519(std::span<const uint8_t> privateKey, std::span<const uint8_t> peerPublic) {
  if (privateKey.size() != 32 || peerPublic.size() != 32) return base::Fail(KexFail("x25519 values are 32 bytes"));
  Pkey ours(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size()));
  if (!ours || !peer) return base::Fail(KexFail("x25519 key rejected"));
  auto s = Derive(ours.get(), peer.get());
  if (!s) return base::Fail(s.error());
  // This returns a copy: the Secret wipes its own bytes on return, and wiping the copy is up to
  // the caller.
  return s->magnitude;
}

base::Result<Bytes> Digest(const char* hash, std::span<const uint8_t> data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_MD* md = EVP_MD_fetch(nullptr, hash, nullptr);
  // An empty digest would leave the key derivation extending for ever.
  bool made = !OpensslCallFailedForTest() && md != nullptr &&
              EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) == 1 && n > 0;
  EVP_MD_free(md);
  if (!made) {
    // OpenSSL's error queue belongs to the thread, and entries left in it could be taken for the
    // failure of a later call.
    ERR_clear_error();
    return base::Fail(base::Errorf("ssh: %s digest failed", hash));
  }
  out.resize(n);
  return out;
}

base::Result<Bytes> ExchangeHash(const char* hash, const ExchangeHashInput& in) {
  WireWriter w;
  w.String(in.clientVersion).String(in.serverVersion).String(in.clientKexInit).String(in.serverKexInit);
  w.String(in.hostKey);
  if (in.mpintPublics) {
    w.Mpint(in.clientPublic).Mpint(in.serverPublic);
  } else {
    w.String(in.clientPublic).String(in.serverPublic);
  }
  // The secret is an mpint for every method, even where the public values are strings. Thus a
  // magnitude of 80 01 is hashed as 00 80 01 after its length, the zero keeping it positive.
  w.Mpint(in.secret);
  Bytes data = w.Take();
  auto h = Digest(hash, data);
  OPENSSL_cleanse(data.data(), data.size());
  return h;
}

// The first block hashes secret, exchange hash, letter and session id; each further block hashes
// secret, exchange hash and all output so far. With SHA256 and size 64, the first block gives 32
// bytes and one round of the loop the rest; for size 24 the first block is cut.
base::Result<Bytes> DeriveKey(const char* hash, std::span<const uint8_t> secret, std::span<const uint8_t> exchangeHash,
                              char letter, std::span<const uint8_t> sessionId, size_t size) {
  WireWriter k;
  k.Mpint(secret);
  Bytes kh = k.Take();
  kh.insert(kh.end(), exchangeHash.begin(), exchangeHash.end());
  Bytes first = kh;
  first.push_back(uint8_t(letter));
  first.insert(first.end(), sessionId.begin(), sessionId.end());
  auto out = Digest(hash, first);
  while (out && out->size() < size) {
    Bytes more = kh;
    more.insert(more.end(), out->begin(), out->end());
    auto d = Digest(hash, more);
    OPENSSL_cleanse(more.data(), more.size());
    // A failure midway wipes the partial key and puts the error in its place, which also skips the
    // final resize.
    if (!d) {
      OPENSSL_cleanse(out->data(), out->size());
      out = base::Fail(d.error());
      break;
    }
    out->insert(out->end(), d->begin(), d->end());
    OPENSSL_cleanse(d->data(), d->size());
  }
  OPENSSL_cleanse(kh.data(), kh.size());
  OPENSSL_cleanse(first.data(), first.size());
  if (out) out->resize(size);
  return out;
}

}  // namespace ssh
