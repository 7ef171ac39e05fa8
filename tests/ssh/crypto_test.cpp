// Known answers for the primitives, host-key parsing and signature checks.
#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ssh/cipher.h"
#include "ssh/kex.h"
#include "ssh/keys.h"
#include "tests/ssh/hex.h"

namespace sshtest {
namespace {

using ::testing::HasSubstr;

// Private times base point must give the known public keys, then private times the peer's public
// key must give one shared secret from either side, and last a peer value that yields no usable
// secret must be refused.
TEST(X25519, Rfc7748Vectors) {
  ssh::Bytes alicePriv = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  ssh::Bytes alicePub = Hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  ssh::Bytes bobPriv = Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  ssh::Bytes bobPub = Hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // The base point is the number 9 in little-endian form: 9 in byte 0, then 31 zero bytes.
  // Multiplying it by a private key gives that key's public half.
  ssh::Bytes base(32, 0);
  base[0] = 9;
  EXPECT_EQ(ToHex(*ssh::X25519(alicePriv, base)), ToHex(alicePub));
  EXPECT_EQ(ToHex(*ssh::X25519(bobPriv, base)), ToHex(bobPub));
  EXPECT_EQ(ToHex(*ssh::X25519(alicePriv, bobPub)), shared);
  EXPECT_EQ(ToHex(*ssh::X25519(bobPriv, alicePub)), shared);
  // A low-order point gives an all-zero secret, which RFC 8731 says to refuse.
  EXPECT_FALSE(ssh::X25519(alicePriv, ssh::Bytes(32, 0)).has_value());
}

TEST(ChachaPoly, OpensAPacketSealedByAnIndependentImplementation) {
  // Built with Go's x/crypto chacha20 and poly1305 following OpenSSH's PROTOCOL.chacha20poly1305:
  // key bytes 0..63, sequence number 7, payload "hello, corvane", nine bytes of 0xaa padding.
  ssh::Bytes packet = Hex("a39afcb2212e702f22ec067e0f02c986b6e1b6869e189a9cd449972946bb51d78b016c1fa1a560ccbab9278f");
  // The cipher takes 64 bytes of key, two ChaCha20 keys of 32: the first half covers the packet
  // body, the second its length field. The bytes all differ, so swapped halves would not open the
  // packet.
  ssh::DirectionKeys keys;
  for (int i = 0; i < 64; ++i) keys.key.push_back(uint8_t(i));
  auto c = ssh::NewCipher("chacha20-poly1305@openssh.com", "", keys);
  ASSERT_TRUE(c.has_value());
  // RestSize gets the four encrypted length bytes and tells how much is still to come. Here the
  // length is 24 (one padding-length byte, 14 of payload, nine of padding) and the tag adds 16, so
  // 40 of the 44 bytes remain.
  auto rest = (*c)->RestSize(7, {packet.data(), 4});
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, packet.size() - 4);
  // The sequence number is the nonce, so it has to be the same 7 that RestSize got and the packet
  // was sealed with. Open takes the whole packet, length bytes included, because the tag covers
  // them too.
  auto payload = (*c)->Open(7, packet);
  ASSERT_TRUE(payload.has_value()) << payload.error().Message();
  EXPECT_EQ(std::string(ssh::AsView(*payload)), "hello, corvane");
}

TEST(ExchangeHash, MatchesGoEncodingOfTheSameInputs) {
  // Expected values: SHA-256 over Go's ssh.Marshal of the same fields, K as *big.Int.
  struct Case {
    // The shared secret as hex magnitude, hashed as an mpint. 800102 has its top bit set and gains
    // a zero byte in front (length 4), while 00007fff loses its leading zeros (length 2, bytes 7f
    // ff).
    const char* k;
    const char* hash;
  } cases[] = {
      {"800102", "d3858a0d9f3ecb6d724b5b66e5da3954f17602882b7be9a6e752d1a0b8a0869c"},
      {"00007fff", "b8dbbc2078fe8d14735df88464a4e18531521e0583de9d26b0156e7389121ddb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    ssh::Bytes k = Hex(c.k), ci = {20, 1, 2}, si = {20, 3};
    ssh::ExchangeHashInput in{"SSH-corvane-v0.1-client", "SSH-2.0-Go",       ci,    si, ssh::AsSpan("hostkey"),
                              ssh::AsSpan("q_c"),        ssh::AsSpan("q_s"), false, k};
    EXPECT_EQ(ToHex(ssh::ExchangeHash("SHA256", in).value()), c.hash);
  }
}

TEST(DeriveKey, ExtendsWithTheHashOfWhatCameBefore) {
  // The 32 bytes of SHA-256 make one block, so a key of 32 bytes is K1 alone and one of 64 is K1
  // followed by K2.
  ssh::Bytes k = {1, 2, 3}, h(32, 0x11), sid(32, 0x22);
  ssh::Bytes first = ssh::DeriveKey("SHA256", k, h, 'C', sid, 32).value();
  ssh::Bytes longer = ssh::DeriveKey("SHA256", k, h, 'C', sid, 64).value();
  // RFC 4253 section 7.2: K1 = HASH(K || H || X || session_id), K2 = HASH(K || H || K1).
  ssh::WireWriter w;
  // Raw adds the hash without a length prefix, as the derivation wants it, while the secret goes
  // in as an mpint. Both blocks start with these same bytes, so the writer is used twice.
  w.Mpint(k).Raw(h);
  ssh::Bytes k1in = w.Data();
  k1in.push_back('C');
  k1in.insert(k1in.end(), sid.begin(), sid.end());
  ssh::Bytes k2in = w.Data();
  k2in.insert(k2in.end(), first.begin(), first.end());
  EXPECT_EQ(ToHex(first), ToHex(ssh::Digest("SHA256", k1in).value()));
  EXPECT_EQ(ToHex(std::span(longer).subspan(32)), ToHex(ssh::Digest("SHA256", k2in).value()));
  // The letter alone tells the keys of one exchange apart, so another letter has to give other
  // bytes.
  EXPECT_NE(ToHex(ssh::DeriveKey("SHA256", k, h, 'D', sid, 32).value()), ToHex(first));
}

// A digest OpenSSL does not make is an error, never an empty result: the derivation would
// extend an empty key for ever.
TEST(DeriveKey, AFailedDigestFailsTheDerivation) {
  ssh::Bytes k = {1, 2, 3}, h(32, 0x11), sid(32, 0x22);
  struct Case {
    const char* name;
    // Which checked call fails, counted from the moment the hook is set. The 96 bytes asked for
    // below are three blocks of 32, so calls 1, 2 and 3 fall on the three digests.
    uint64_t failingCall;
  } cases[] = {{"the first block", 1}, {"an extension block", 2}, {"the last extension block", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ssh::FailOpensslCallForTest(c.failingCall);
    auto key = ssh::DeriveKey("SHA256", k, h, 'C', sid, 96);
    // Zero disarms the hook. This comes before the assertions because a failed ASSERT returns at
    // once and would leave the hook set for later tests.
    ssh::FailOpensslCallForTest(0);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().Message(), "ssh: SHA256 digest failed");
  }
  ssh::FailOpensslCallForTest(1);
  auto hash = ssh::ExchangeHash("SHA256", {"c", "s", {}, {}, {}, {}, {}, false, k});
  ssh::FailOpensslCallForTest(0);
  EXPECT_FALSE(hash.has_value());
  EXPECT_FALSE(ssh::Digest("NO-SUCH-HASH", k).has_value());
}

TEST(Fingerprint, Md5OfTheBlobAsColonHex) {
  EXPECT_EQ(ssh::FingerprintKey({}), "d4:1d:8c:d9:8f:00:b2:04:e9:80:09:98:ec:f8:42:7e");
  std::string fp = ssh::FingerprintKey(ssh::AsSpan("abc"));
  EXPECT_EQ(fp, "90:01:50:98:3c:d2:4f:b0:d6:96:3f:7d:28:e1:7f:72");
  // Sixteen digest bytes as two digits make 32 characters, and the 15 colons between them bring it
  // to 47.
  EXPECT_EQ(fp.size(), 47u);
}

// An Ed25519 key made here, its blob, and a signature blob over data.
struct TestKey {
  ssh::Bytes blob;
  // Owned here, from the constructor's key generation to the destructor; the struct is used in
  // place and not copied.
  EVP_PKEY* key = nullptr;
  TestKey() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    uint8_t pub[32];
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(key, pub, &n);
    blob = ssh::WireWriter().String("ssh-ed25519").String(std::span<const uint8_t>(pub, 32)).Take();
  }
  ~TestKey() { EVP_PKEY_free(key); }
  // The algorithm name goes into the blob alone and does not change the signature, so a test can
  // label a good Ed25519 signature as something else.
  ssh::Bytes Sign(std::span<const uint8_t> data, const char* algo = "ssh-ed25519") {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    uint8_t sig[64];
    size_t n = 64;
    // No digest is named because Ed25519 does its own hashing; for the same reason the data is
    // signed in one call, not in updates.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(md, sig, &n, data.data(), data.size());
    EVP_MD_CTX_free(md);
    return ssh::WireWriter().String(algo).String(std::span<const uint8_t>(sig, n)).Take();
  }
};

TEST(HostKey, SignatureChecks) {
  TestKey k;
  auto pub = ssh::PublicKey::Parse(k.blob);
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(pub->Type(), "ssh-ed25519");
  EXPECT_EQ(pub->Marshal(), k.blob);
  ssh::Bytes h(32, 7), other(32, 8);
  ssh::Bytes sig = k.Sign(h);
  EXPECT_TRUE(pub->Verify("ssh-ed25519", h, sig).has_value());
  EXPECT_FALSE(pub->Verify("ssh-ed25519", other, sig).has_value());
  EXPECT_FALSE(pub->Verify("rsa-sha2-256", h, sig).has_value());
  // The signature bytes are right for this key and data, but the name inside the blob is not the
  // algorithm asked for.
  EXPECT_FALSE(pub->Verify("ssh-ed25519", h, k.Sign(h, "ssh-rsa")).has_value());
  // One byte short: the blob's inner length still says 64 while 63 bytes follow.
  ssh::Bytes cut(sig.begin(), sig.end() - 1);
  EXPECT_FALSE(pub->Verify("ssh-ed25519", h, cut).has_value());
}

TEST(HostKey, MalformedBlobsAreRefused) {
  // An uncompressed P-256 point is the byte 4 and two coordinates of 32 bytes, 65 in all. With
  // every coordinate byte 1 it has the right shape but is not on the curve, so a length check
  // cannot catch it.
  ssh::Bytes p256(65, 1);
  p256[0] = 4;
  struct Case {
    const char* name;
    ssh::Bytes blob;
    const char* error;
  } cases[] = {
      {"empty", {}, "malformed"},
      {"unknown type", ssh::WireWriter().String("ssh-dss").String("x").Take(), "unsupported host key type"},
      {"short ed25519", ssh::WireWriter().String("ssh-ed25519").String(ssh::Bytes(31, 1)).Take(), "malformed"},
      {"trailing data", ssh::WireWriter().String("ssh-ed25519").String(ssh::Bytes(32, 1)).Byte(0).Take(), "malformed"},
      {"tiny rsa modulus", ssh::WireWriter().String("ssh-rsa").Mpint(Hex("010001")).Mpint(Hex("c5")).Take(),
       "malformed"},
      {"curve name differs", ssh::WireWriter().String("ecdsa-sha2-nistp256").String("nistp384").String(p256).Take(),
       "malformed"},
      {"point off the curve", ssh::WireWriter().String("ecdsa-sha2-nistp256").String("nistp256").String(p256).Take(),
       "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = ssh::PublicKey::Parse(c.blob);
    ASSERT_FALSE(k.has_value());
    EXPECT_THAT(k.error().Message(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace sshtest
