/*
 * Turns host key blobs from the wire into OpenSSL keys and checks signatures with them. Load does
 * the parsing for both PublicKey::Parse, which keeps just the type and the bytes, and
 * PublicKey::Verify, which loads the key afresh from those bytes on each call. Verify unwraps the
 * signature blob, ties its algorithm name to the negotiated one and to the key type, and passes
 * the inner signature to VerifyDigest. The algorithm list and the MD5 fingerprint stand apart and
 * use no parsed key.
 */
#include "ssh/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>

#include "base/format.h"
#include "base/gotext.h"

namespace ssh {

namespace {

// Keys larger than this are refused: RSA verification cost grows with the modulus.
constexpr size_t kMaxRsaModulusBytes = 16384 / 8;

// Overload resolution picks the free function by pointer type, so using Owned with a further
// OpenSSL type needs its own overload here.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Deleter>;

// keyType serves twice: Load matches it against the blob's type, and Verify requires it as the
// signature algorithm.
struct CurveInfo {
  const char* keyType;
  const char* curveId;  // the name inside the blob
  const char* group;    // OpenSSL's group name
  const char* digest;
  // Length of an uncompressed point: a marker byte, then x and y at full field width. P-521
  // coordinates take 66 bytes, so 1 + 2 * 66 = 133.
  size_t pointSize;
};

const CurveInfo kCurves[] = {
    {"ecdsa-sha2-nistp256", "nistp256", "P-256", "SHA256", 65},
    {"ecdsa-sha2-nistp384", "nistp384", "P-384", "SHA384", 97},
    {"ecdsa-sha2-nistp521", "nistp521", "P-521", "SHA512", 133},
};

// Null means the type is not ECDSA; otherwise the pointer is into the static table and is not to
// be freed.
const CurveInfo* FindCurve(std::string_view keyType) {
  for (const auto& c : kCurves)
    if (keyType == c.keyType) return &c;
  return nullptr;
}

base::Error KeyError(std::string_view what) { return base::Errorf("ssh: malformed host key: %s", std::string(what)); }

// Imports the parameters collected in bld, which stays the caller's, as a public key. Null stands
// for failure at any step, and Load turns it into an error.
Owned<EVP_PKEY> FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return Owned<EVP_PKEY>(key);
}

// The builder refers to bn and be until FromParams converts it, so both must live that long. The
// arguments come in wire order, exponent first.
Owned<EVP_PKEY> RsaKey(std::span<const uint8_t> e, std::span<const uint8_t> n) {
  Owned<BIGNUM> bn(BN_bin2bn(n.data(), int(n.size()), nullptr));
  Owned<BIGNUM> be(BN_bin2bn(e.data(), int(e.size()), nullptr));
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bn || !be || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1)
    return nullptr;
  return FromParams("RSA", bld.get());
}

// OpenSSL decodes the point during the import, so one that is not on the curve comes back as null.
Owned<EVP_PKEY> EcKey(const CurveInfo& c, std::span<const uint8_t> point) {
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, c.group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
    return nullptr;
  return FromParams("EC", bld.get());
}

// The parsed key, ready for OpenSSL.
base::Result<Owned<EVP_PKEY>> Load(std::span<const uint8_t> blob, std::string* typeOut) {
  // The branches check r.Ok() before using what they read, and the test for leftover bytes waits
  // until the last field of the type is consumed.
  WireReader r(blob);
  std::string type = r.StringCopy();
  Owned<EVP_PKEY> key;
  if (type == "ssh-ed25519") {
    auto pub = r.String();
    if (!r.Ok() || pub.size() != 32) return base::Fail(KeyError("ed25519 key length"));
    key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  } else if (type == "ssh-rsa") {
    auto e = r.Mpint();
    auto n = r.Mpint();
    // The modulus must take 128 to 2048 bytes (a 2048-bit key takes 256), the exponent 1 to 8
    // (65537 takes 3).
    if (!r.Ok() || n.size() > kMaxRsaModulusBytes || n.size() < 1024 / 8 || e.empty() || e.size() > 8)
      return base::Fail(KeyError("rsa key size"));
    key = RsaKey(e, n);
  } else if (const CurveInfo* c = FindCurve(type)) {
    auto curve = r.StringView();
    auto point = r.String();
    // The size test comes before point[0], so an empty point is not indexed. The leading 4 marks
    // the uncompressed form.
    if (!r.Ok() || curve != c->curveId || point.size() != c->pointSize || point[0] != 4)
      return base::Fail(KeyError("ecdsa point"));
    key = EcKey(*c, point);
  } else {
    // A blob too short to hold a type is reported as such, not as an unsupported type.
    if (!r.Ok()) return base::Fail(KeyError("short key"));
    return base::Fail(base::Errorf("ssh: unsupported host key type \"%s\"", base::EscapePeerText(type)));
  }
  if (!r.Ok() || !r.Empty()) return base::Fail(KeyError("trailing data"));
  if (!key) return base::Fail(KeyError("rejected by the crypto library"));
  // Written on success only; Verify passes null because it already has the type.
  if (typeOut != nullptr) *typeOut = std::move(type);
  return key;
}

// One-shot check, which Ed25519 requires; its digest is null because the scheme hashes internally.
// With pkcs1 set, RSA uses PKCS#1 v1.5 padding.
bool VerifyDigest(EVP_PKEY* key, const char* digest, std::span<const uint8_t> data, std::span<const uint8_t> sig,
                  bool pkcs1) {
  Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
  // Belongs to md once set, so it must not be freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestVerifyInit_ex(md.get(), &pctx, digest, nullptr, nullptr, key, nullptr) != 1) return false;
  if (pkcs1 && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, hence the
  // comparison with 1.
  return EVP_DigestVerify(md.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

}  // namespace

base::Result<PublicKey> PublicKey::Parse(std::span<const uint8_t> blob) {
  PublicKey k;
  auto loaded = Load(blob, &k.type_);
  if (!loaded) return base::Fail(loaded.error());
  k.blob_.assign(blob.begin(), blob.end());
  return k;
}

base::Result<void> PublicKey::Verify(std::string_view algorithm, std::span<const uint8_t> data,
                                     std::span<const uint8_t> sigBlob) const {
  auto key = Load(blob_, nullptr);
  if (!key) return base::Fail(key.error());
  WireReader r(sigBlob);
  auto sigAlgo = r.StringView();
  auto sig = r.String();
  if (!r.Ok() || !r.Empty()) return base::Fail("ssh: malformed signature");
  // The name in the signature blob comes from the server, so it must equal the negotiated one
  // before that name selects a digest.
  if (sigAlgo != algorithm)
    return base::Fail(base::Errorf("ssh: signature type \"%s\" does not match the negotiated \"%s\"",
                                   base::EscapePeerText(sigAlgo), std::string(algorithm)));
  bool ok = false;
  if (type_ == "ssh-ed25519") {
    ok = algorithm == "ssh-ed25519" && sig.size() == 64 && VerifyDigest(key->get(), nullptr, data, sig, false);
  } else if (type_ == "ssh-rsa") {
    // One RSA key type serves three algorithms, so the digest follows the negotiated name, not
    // type_. Any other name leaves it null and the check fails.
    const char* digest = algorithm == "rsa-sha2-256"   ? "SHA256"
                         : algorithm == "rsa-sha2-512" ? "SHA512"
                         : algorithm == "ssh-rsa"      ? "SHA1"
                                                       : nullptr;
    ok = digest != nullptr && VerifyDigest(key->get(), digest, data, sig, true);
  } else if (const CurveInfo* c = FindCurve(type_)) {
    // The blob holds r and s as mpints; OpenSSL wants DER.
    WireReader sr(sig);
    auto rb = sr.Mpint();
    auto sb = sr.Mpint();
    // 66 bytes is the width of a P-521 value (521 bits rounded up); the same bound serves the
    // smaller curves, leaving their tighter range to OpenSSL.
    if (algorithm != c->keyType || !sr.Ok() || !sr.Empty() || rb.size() > 66 || sb.size() > 66)
      return base::Fail("ssh: malformed ecdsa signature");
    Owned<ECDSA_SIG> es(ECDSA_SIG_new());
    BIGNUM* br = BN_bin2bn(rb.data(), int(rb.size()), nullptr);
    BIGNUM* bs = BN_bin2bn(sb.data(), int(sb.size()), nullptr);
    // ECDSA_SIG_set0 takes over br and bs only when it succeeds. On failure they are still ours,
    // and BN_free accepts null.
    if (!es || !br || !bs || ECDSA_SIG_set0(es.get(), br, bs) != 1) {
      BN_free(br);
      BN_free(bs);
      return base::Fail("ssh: malformed ecdsa signature");
    }
    // Starting from null makes i2d_ECDSA_SIG allocate the buffer, which is why OPENSSL_free
    // follows. If encoding fails, ok stays false.
    unsigned char* der = nullptr;
    int derLen = i2d_ECDSA_SIG(es.get(), &der);
    if (derLen > 0) {
      ok = VerifyDigest(key->get(), c->digest, data, {der, size_t(derLen)}, false);
      OPENSSL_free(der);
    }
  }
  if (!ok) return base::Fail(base::Errorf("ssh: host key signature (%s) does not verify", std::string(algorithm)));
  return {};
}

// A name added here also needs a branch in Load for its key type and one in Verify for its
// signature.
const std::vector<std::string>& SupportedHostKeyAlgorithms() {
  static const std::vector<std::string> names = {"ssh-ed25519",
                                                 "ecdsa-sha2-nistp256",
                                                 "ecdsa-sha2-nistp384",
                                                 "ecdsa-sha2-nistp521",
                                                 "rsa-sha2-512",
                                                 "rsa-sha2-256",
                                                 "ssh-rsa"};
  return names;
}

std::string FingerprintKey(std::span<const uint8_t> publicKeyBlob) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(publicKeyBlob.data(), publicKeyBlob.size(), md, &n, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // The colon goes before every byte but the first, so 16 bytes give 32 digits and 15 colons, 47
  // characters. A byte 0x3f prints as "3f".
  for (unsigned i = 0; i < n; ++i) {
    if (i > 0) out += ':';
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace ssh
