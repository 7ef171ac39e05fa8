#include "ssh/cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <openssl/err.h>

#include <atomic>
#include <cstring>

#include "base/format.h"

namespace ssh {

namespace {

constexpr size_t kTagSize = 16;

// Checked calls still to go before the one a test makes fail; 0: none.
std::atomic<uint64_t> failCountdown{0};

bool FailureInjected() { return failCountdown.load(std::memory_order_relaxed) != 0 && failCountdown.fetch_sub(1) == 1; }

// Runs the OpenSSL calls of one cipher: each is checked, and the first that fails is named in
// the error. A packet whose sealing failed never goes out, as it may hold plaintext.
class Calls {
 public:
  // call() returns OpenSSL's 1 for success. One that a test makes fail is not made at all.
  template <class F>
  bool Check(const char* name, F&& call) {
    if (!FailureInjected() && call() == 1) return true;
    if (failed_ == nullptr) failed_ = name;
    ERR_clear_error();
    return false;
  }
  bool Failed() const { return failed_ != nullptr; }
  // The error for the failed call; the next packet starts clean.
  base::Error TakeError() {
    base::Error e = base::Errorf("ssh: %s failed", failed_ == nullptr ? "OpenSSL call" : failed_);
    failed_ = nullptr;
    return e;
  }

 private:
  const char* failed_ = nullptr;
};

// RFC 4253 section 6: at least four bytes of padding, the covered length a multiple of the
// block size.
size_t PaddingFor(size_t alignedLen, size_t block) {
  size_t pad = block - alignedLen % block;
  if (pad < 4) pad += block;
  return pad;
}

// The packet length field for a payload of n bytes.
uint32_t PacketLength(size_t n, size_t block, bool lengthCovered) {
  return uint32_t(1 + n + PaddingFor(1 + n + (lengthCovered ? 4 : 0), block));
}

// Random padding drawn from a pool: the generator, with its locks, runs once per many
// packets instead of once per packet.
class PaddingSource {
 public:
  PaddingSource() = default;
  PaddingSource(const PaddingSource&) = delete;
  PaddingSource& operator=(const PaddingSource&) = delete;
  ~PaddingSource() { OPENSSL_cleanse(pool_, sizeof pool_); }

  void Fill(uint8_t* p, size_t n) {
    if (n > sizeof pool_ - used_) {
      RandomBytes(pool_);
      used_ = 0;
    }
    std::memcpy(p, pool_ + used_, n);
    used_ += n;
  }

 private:
  uint8_t pool_[1024];
  size_t used_ = sizeof pool_;
};

// A packet being sealed: [length][padding length][head] and the padding are written in
// place, while the body stays where the caller has it until the cipher reads it, so that
// encryption moves it into the packet (a copy first would be a pass over it for nothing).
struct Frame {
  uint8_t* p;
  size_t prefix;  // bytes before the body
  std::span<const uint8_t> body;
  size_t end;  // the packet without its MAC or tag

  // Calls f(in, out, n) over the plain packet from offset `from` (at most prefix) on, until
  // one returns false.
  template <class F>
  bool Transform(size_t from, F&& f) const {
    if (prefix > from && !f(p + from, p + from, prefix - from)) return false;
    if (!body.empty() && !f(body.data(), p + prefix, body.size())) return false;
    size_t rest = prefix + body.size();
    return f(p + rest, p + rest, end - rest);
  }
};

Frame WriteFrame(uint8_t* p, std::span<const uint8_t> head, std::span<const uint8_t> body, size_t block,
                 bool lengthCovered, PaddingSource& padding) {
  size_t n = head.size() + body.size();
  uint32_t length = PacketLength(n, block, lengthCovered);
  size_t pad = length - 1 - n;
  PutUint32(p, length);
  p[4] = uint8_t(pad);
  if (!head.empty()) std::memcpy(p + 5, head.data(), head.size());
  padding.Fill(p + 5 + n, pad);
  return Frame{p, 5 + head.size(), body, 4 + size_t(length)};
}

base::Error LengthError(uint32_t length) {
  return base::Errorf("ssh: invalid packet length %d (limit %d)", int64_t(length), int64_t(kMaxPacket));
}

// The payload of a decrypted body [padding length][payload][padding].
base::Result<std::span<const uint8_t>> PayloadOf(std::span<const uint8_t> body) {
  uint8_t pad = body[0];
  if (pad < 4 || size_t(pad) + 1 >= body.size())
    return base::Fail(base::Errorf("ssh: invalid padding length %d in packet of %d bytes", int(pad), int(body.size())));
  return body.subspan(1, body.size() - 1 - pad);
}

base::Error TagError() { return base::Error("ssh: message authentication failed (bad MAC or tag)"); }

class NoneCipher final : public PacketCipher {
 public:
  size_t SealedSize(size_t n) const override { return 4 + PacketLength(n, 8, true); }
  base::Result<void> SealInto(uint32_t, std::span<const uint8_t> head, std::span<const uint8_t> body,
                              uint8_t* out) override {
    Frame f = WriteFrame(out, head, body, 8, true, padding_);
    if (!body.empty()) std::memcpy(out + f.prefix, body.data(), body.size());
    return {};
  }
  size_t FirstBlockSize() const override { return 4; }
  base::Result<size_t> RestSize(uint32_t, std::span<uint8_t> first) override {
    uint32_t length = GetUint32(first.data());
    if (length > kMaxPacket || length < 5 || (length + 4) % 8 != 0) return base::Fail(LengthError(length));
    return length;
  }
  base::Result<std::span<const uint8_t>> Open(uint32_t, std::span<uint8_t> packet) override {
    return PayloadOf(packet.subspan(4));
  }

 private:
  PaddingSource padding_;
};

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = nullptr;
  explicit CipherCtx(Calls& calls) {
    calls.Check("EVP_CIPHER_CTX_new", [&] { return (ctx = EVP_CIPHER_CTX_new()) != nullptr ? 1 : 0; });
  }
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

struct MacCtx {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  MacCtx(Calls& calls, const char* name) {
    if (calls.Check("EVP_MAC_fetch", [&] { return (mac = EVP_MAC_fetch(nullptr, name, nullptr)) != nullptr ? 1 : 0; }))
      calls.Check("EVP_MAC_CTX_new", [&] { return (ctx = EVP_MAC_CTX_new(mac)) != nullptr ? 1 : 0; });
  }
  ~MacCtx() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

// A cipher whose set-up is checked: NewCipher hands out only those whose calls all succeeded.
class CheckedCipher : public PacketCipher {
 public:
  base::Result<void> SetUp() {
    if (calls_.Failed()) return base::Fail(calls_.TakeError());
    return {};
  }

 protected:
  base::Result<void> Failure() { return base::Fail(calls_.TakeError()); }
  Calls calls_;
};

// chacha20-poly1305@openssh.com: the length is encrypted with its own key, the tag is
// Poly1305 over the encrypted length and body, keyed from the first ChaCha20 block.
// Each key stays set in its context; a packet only sets the nonce. The main stream's block 0
// yields the Poly1305 key and the body continues at block 1, so one nonce set serves both.
class ChachaPolyCipher final : public CheckedCipher {
 public:
  explicit ChachaPolyCipher(std::span<const uint8_t> key) : main_(calls_), header_(calls_), poly_(calls_, "POLY1305") {
    if (!calls_.Failed() && Init(main_, key.data())) Init(header_, key.data() + 32);
  }

  size_t SealedSize(size_t n) const override { return 4 + PacketLength(n, 8, false) + kTagSize; }

  base::Result<void> SealInto(uint32_t seq, std::span<const uint8_t> head, std::span<const uint8_t> body,
                              uint8_t* p) override {
    Frame f = WriteFrame(p, head, body, 8, false, padding_);
    uint8_t polyKey[kBlock];
    if (!SetNonce(header_, seq) || !Crypt(header_, p, p, 4) || !StartMain(seq, polyKey) ||
        !f.Transform(4, [this](const uint8_t* in, uint8_t* out, size_t n) { return Crypt(main_, in, out, n); }) ||
        !Tag(polyKey, {p, f.end}, p + f.end)) {
      OPENSSL_cleanse(polyKey, kBlock);
      return Failure();
    }
    return {};
  }

  size_t FirstBlockSize() const override { return 4; }

  base::Result<size_t> RestSize(uint32_t seq, std::span<uint8_t> first) override {
    uint8_t len[4];
    if (!SetNonce(header_, seq) || !Crypt(header_, first.data(), len, 4)) return base::Fail(calls_.TakeError());
    uint32_t length = GetUint32(len);
    if (length > kMaxPacket || length < 8 || length % 8 != 0) return base::Fail(LengthError(length));
    return length + kTagSize;
  }

  base::Result<std::span<const uint8_t>> Open(uint32_t seq, std::span<uint8_t> packet) override {
    size_t n = packet.size() - kTagSize;
    uint8_t polyKey[kBlock], tag[kTagSize];
    if (!StartMain(seq, polyKey) || !Tag(polyKey, packet.first(n), tag)) {
      OPENSSL_cleanse(polyKey, kBlock);
      return base::Fail(calls_.TakeError());
    }
    if (CRYPTO_memcmp(tag, packet.data() + n, kTagSize) != 0) return base::Fail(TagError());
    if (!Crypt(main_, packet.data() + 4, packet.data() + 4, n - 4)) return base::Fail(calls_.TakeError());
    return PayloadOf(packet.subspan(4, n - 4));
  }

 private:
  static constexpr size_t kBlock = 64;

  bool Init(CipherCtx& c, const uint8_t* key) {
    return calls_.Check("EVP_CipherInit_ex",
                        [&] { return EVP_CipherInit_ex(c.ctx, EVP_chacha20(), nullptr, key, nullptr, 1); });
  }

  // The original ChaCha20 with a 64-bit counter and a 64-bit nonce (the sequence number);
  // OpenSSL takes the counter's low word and three nonce words, which is the same layout.
  bool SetNonce(CipherCtx& c, uint32_t seq) {
    uint8_t iv[16] = {};
    PutUint32(iv + 12, seq);
    return calls_.Check("EVP_CipherInit_ex",
                        [&] { return EVP_CipherInit_ex(c.ctx, nullptr, nullptr, nullptr, iv, -1); });
  }

  bool Crypt(CipherCtx& c, const uint8_t* in, uint8_t* out, size_t n) {
    int outl = 0;
    return n == 0 ||
           calls_.Check("EVP_EncryptUpdate", [&] { return EVP_EncryptUpdate(c.ctx, out, &outl, in, int(n)); });
  }

  // Sets the main stream to the packet's nonce and takes block 0 as the Poly1305 key.
  bool StartMain(uint32_t seq, uint8_t (&polyKey)[kBlock]) {
    std::memset(polyKey, 0, kBlock);
    return SetNonce(main_, seq) && Crypt(main_, polyKey, polyKey, kBlock);
  }

  // Takes the key from polyKey (its first 32 bytes) and clears it.
  bool Tag(uint8_t (&polyKey)[kBlock], std::span<const uint8_t> data, uint8_t* tag) {
    size_t outl = 0;
    bool keyed = calls_.Check("EVP_MAC_init", [&] { return EVP_MAC_init(poly_.ctx, polyKey, 32, nullptr); });
    OPENSSL_cleanse(polyKey, kBlock);
    return keyed &&
           calls_.Check("EVP_MAC_update", [&] { return EVP_MAC_update(poly_.ctx, data.data(), data.size()); }) &&
           calls_.Check("EVP_MAC_final", [&] { return EVP_MAC_final(poly_.ctx, tag, &outl, kTagSize); });
  }

  CipherCtx main_, header_;
  MacCtx poly_;
  PaddingSource padding_;
};

// aes*-gcm@openssh.com (RFC 5647 with OpenSSH's naming): the length is additional data,
// the nonce a fixed part and a 64-bit packet counter.
class GcmCipher final : public CheckedCipher {
 public:
  GcmCipher(std::span<const uint8_t> key, std::span<const uint8_t> iv) : ctx_(calls_) {
    std::memcpy(iv_, iv.data(), 12);
    const EVP_CIPHER* aes = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
    if (!calls_.Failed())
      calls_.Check("EVP_CipherInit_ex",
                   [&] { return EVP_CipherInit_ex(ctx_.ctx, aes, nullptr, key.data(), nullptr, -1); });
  }

  size_t SealedSize(size_t n) const override { return 4 + PacketLength(n, 16, false) + kTagSize; }

  base::Result<void> SealInto(uint32_t, std::span<const uint8_t> head, std::span<const uint8_t> body,
                              uint8_t* p) override {
    Frame f = WriteFrame(p, head, body, 16, false, padding_);
    size_t n = f.end;
    int outl = 0;
    bool sealed =
        Start(1) && Update(nullptr, p, 4) &&
        f.Transform(4, [this](const uint8_t* in, uint8_t* out, size_t len) { return Update(out, in, len); }) &&
        calls_.Check("EVP_CipherFinal_ex", [&] { return EVP_CipherFinal_ex(ctx_.ctx, p + n, &outl); }) &&
        calls_.Check("EVP_CIPHER_CTX_ctrl",
                     [&] { return EVP_CIPHER_CTX_ctrl(ctx_.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, p + n); });
    if (!sealed) return Failure();
    Next();
    return {};
  }

  size_t FirstBlockSize() const override { return 4; }

  base::Result<size_t> RestSize(uint32_t, std::span<uint8_t> first) override {
    uint32_t length = GetUint32(first.data());
    if (length > kMaxPacket || length < 16 || length % 16 != 0) return base::Fail(LengthError(length));
    return length + kTagSize;
  }

  base::Result<std::span<const uint8_t>> Open(uint32_t, std::span<uint8_t> packet) override {
    size_t n = packet.size() - kTagSize;
    uint8_t* p = packet.data();
    int outl = 0;
    if (!Start(0) || !Update(nullptr, p, 4) || !Update(p + 4, p + 4, n - 4) ||
        !calls_.Check("EVP_CIPHER_CTX_ctrl",
                      [&] { return EVP_CIPHER_CTX_ctrl(ctx_.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, p + n); }))
      return base::Fail(calls_.TakeError());
    // The final step compares the tag in constant time; its failure is a wrong tag.
    if (EVP_CipherFinal_ex(ctx_.ctx, p + n, &outl) != 1) {
      ERR_clear_error();
      return base::Fail(TagError());
    }
    Next();
    return PayloadOf(packet.subspan(4, n - 4));
  }

 private:
  // A packet's nonce, to seal (1) or to open (0).
  bool Start(int encrypt) {
    return calls_.Check("EVP_CipherInit_ex",
                        [&] { return EVP_CipherInit_ex(ctx_.ctx, nullptr, nullptr, nullptr, iv_, encrypt); });
  }
  // out null: in is additional data.
  bool Update(uint8_t* out, const uint8_t* in, size_t n) {
    int outl = 0;
    return calls_.Check("EVP_CipherUpdate", [&] { return EVP_CipherUpdate(ctx_.ctx, out, &outl, in, int(n)); });
  }
  void Next() {
    for (int i = 11; i >= 4; --i)
      if (++iv_[i] != 0) break;
  }

  uint8_t iv_[12];
  CipherCtx ctx_;
  PaddingSource padding_;
};

// aes*-ctr with hmac-sha2-*; "-etm@openssh.com" MACs the encrypted packet and leave the
// length in the clear, the others MAC the plain packet.
class CtrHmacCipher final : public CheckedCipher {
 public:
  CtrHmacCipher(std::span<const uint8_t> key, std::span<const uint8_t> iv, std::span<const uint8_t> macKey,
                const char* digest, size_t macSize, bool etm)
      : ctx_(calls_), hmac_(calls_, "HMAC"), macSize_(macSize), etm_(etm) {
    if (calls_.Failed()) return;
    const EVP_CIPHER* aes = key.size() == 16 ? EVP_aes_128_ctr() : EVP_aes_256_ctr();
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                           OSSL_PARAM_construct_end()};
    if (calls_.Check("EVP_CipherInit_ex",
                     [&] { return EVP_CipherInit_ex(ctx_.ctx, aes, nullptr, key.data(), iv.data(), 1); }))
      calls_.Check("EVP_MAC_init", [&] { return EVP_MAC_init(hmac_.ctx, macKey.data(), macKey.size(), params); });
  }

  size_t SealedSize(size_t n) const override { return 4 + PacketLength(n, 16, !etm_) + macSize_; }

  base::Result<void> SealInto(uint32_t seq, std::span<const uint8_t> head, std::span<const uint8_t> body,
                              uint8_t* p) override {
    Frame f = WriteFrame(p, head, body, 16, !etm_, padding_);
    auto crypt = [this](const uint8_t* in, uint8_t* out, size_t n) { return CryptTo(in, out, n); };
    bool sealed;
    if (etm_) {
      sealed = f.Transform(4, crypt) && Mac(seq, {p, f.end}, p + f.end);
    } else {
      // The MAC covers the plain packet: its parts where they lie, before encryption.
      sealed = MacStart(seq) &&
               f.Transform(0, [this](const uint8_t* in, uint8_t*, size_t n) { return MacUpdate(in, n); }) &&
               MacFinal(p + f.end) && f.Transform(0, crypt);
    }
    if (!sealed) return Failure();
    return {};
  }

  size_t FirstBlockSize() const override { return etm_ ? 4 : 16; }

  base::Result<size_t> RestSize(uint32_t, std::span<uint8_t> first) override {
    if (!etm_ && !Crypt(first.data(), first.size())) return base::Fail(calls_.TakeError());
    uint32_t length = GetUint32(first.data());
    size_t covered = etm_ ? length : length + 4;
    if (length > kMaxPacket || length < 12 || covered % 16 != 0) return base::Fail(LengthError(length));
    return length + 4 - FirstBlockSize() + macSize_;
  }

  base::Result<std::span<const uint8_t>> Open(uint32_t seq, std::span<uint8_t> packet) override {
    size_t n = packet.size() - macSize_;
    uint8_t mac[64];
    if (etm_) {
      if (!Mac(seq, packet.first(n), mac)) return base::Fail(calls_.TakeError());
      if (CRYPTO_memcmp(mac, packet.data() + n, macSize_) != 0) return base::Fail(TagError());
      if (!Crypt(packet.data() + 4, n - 4)) return base::Fail(calls_.TakeError());
    } else {
      if (!Crypt(packet.data() + 16, n - 16) || !Mac(seq, packet.first(n), mac)) return base::Fail(calls_.TakeError());
      if (CRYPTO_memcmp(mac, packet.data() + n, macSize_) != 0) return base::Fail(TagError());
    }
    return PayloadOf(packet.subspan(4, n - 4));
  }

 private:
  bool Crypt(uint8_t* p, size_t n) { return CryptTo(p, p, n); }
  bool CryptTo(const uint8_t* in, uint8_t* out, size_t n) {
    int outl = 0;
    return n == 0 ||
           calls_.Check("EVP_CipherUpdate", [&] { return EVP_CipherUpdate(ctx_.ctx, out, &outl, in, int(n)); });
  }
  bool MacStart(uint32_t seq) {
    uint8_t s[4];
    PutUint32(s, seq);
    return calls_.Check("EVP_MAC_init", [&] { return EVP_MAC_init(hmac_.ctx, nullptr, 0, nullptr); }) &&
           MacUpdate(s, 4);
  }
  bool MacUpdate(const uint8_t* p, size_t n) {
    return calls_.Check("EVP_MAC_update", [&] { return EVP_MAC_update(hmac_.ctx, p, n); });
  }
  bool MacFinal(uint8_t* out) {
    size_t outl = 0;
    return calls_.Check("EVP_MAC_final", [&] { return EVP_MAC_final(hmac_.ctx, out, &outl, macSize_); });
  }
  bool Mac(uint32_t seq, std::span<const uint8_t> data, uint8_t* out) {
    return MacStart(seq) && MacUpdate(data.data(), data.size()) && MacFinal(out);
  }

  CipherCtx ctx_;
  MacCtx hmac_;
  size_t macSize_;
  bool etm_;
  PaddingSource padding_;
};

const std::vector<CipherInfo>& CipherTable() {
  static const std::vector<CipherInfo> table = {
      {"chacha20-poly1305@openssh.com", 64, 0, true},
      {"aes128-gcm@openssh.com", 16, 12, true},
      {"aes256-gcm@openssh.com", 32, 12, true},
      {"aes128-ctr", 16, 16, false},
      {"aes256-ctr", 32, 16, false},
  };
  return table;
}

}  // namespace

base::Result<void> PacketCipher::Seal(uint32_t seq, std::span<const uint8_t> payload, Bytes& out) {
  size_t start = out.size();
  out.resize(start + SealedSize(payload.size()));
  auto sealed = SealInto(seq, payload, {}, out.data() + start);
  if (!sealed) {
    OPENSSL_cleanse(out.data() + start, out.size() - start);
    out.resize(start);
  }
  return sealed;
}

void FailOpensslCallForTest(uint64_t n) { failCountdown.store(n); }

bool OpensslCallFailedForTest() { return FailureInjected(); }

DirectionKeys::~DirectionKeys() {
  OPENSSL_cleanse(iv.data(), iv.size());
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(macKey.data(), macKey.size());
}

const std::vector<std::string>& SupportedCiphers() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& c : CipherTable()) v.push_back(c.name);
    return v;
  }();
  return names;
}

const std::vector<std::string>& SupportedMacs() {
  static const std::vector<std::string> names = {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com",
                                                 "hmac-sha2-256", "hmac-sha2-512"};
  return names;
}

const CipherInfo* FindCipher(std::string_view name) {
  for (const auto& c : CipherTable())
    if (c.name == name) return &c;
  return nullptr;
}

size_t MacKeySize(std::string_view mac) {
  if (mac.starts_with("hmac-sha2-256")) return 32;
  if (mac.starts_with("hmac-sha2-512")) return 64;
  return 0;
}

std::unique_ptr<PacketCipher> NewNoneCipher() { return std::make_unique<NoneCipher>(); }

base::Result<std::unique_ptr<PacketCipher>> NewCipher(std::string_view cipher, std::string_view mac,
                                                      const DirectionKeys& keys) {
  const CipherInfo* info = FindCipher(cipher);
  if (info == nullptr || keys.key.size() != info->keySize || keys.iv.size() < info->ivSize)
    return base::Fail(base::Errorf("ssh: unsupported cipher %s", std::string(cipher)));
  auto ready = [](auto c) -> base::Result<std::unique_ptr<PacketCipher>> {
    if (auto set = c->SetUp(); !set) return base::Fail(set.error());
    return c;
  };
  if (cipher == "chacha20-poly1305@openssh.com") return ready(std::make_unique<ChachaPolyCipher>(keys.key));
  if (info->aead) return ready(std::make_unique<GcmCipher>(keys.key, keys.iv));
  bool etm = mac.ends_with("-etm@openssh.com");
  size_t macKeySize = MacKeySize(mac);
  if (macKeySize == 0 || keys.macKey.size() != macKeySize)
    return base::Fail(base::Errorf("ssh: unsupported MAC %s", std::string(mac)));
  return ready(std::make_unique<CtrHmacCipher>(keys.key, keys.iv, keys.macKey, macKeySize == 32 ? "SHA256" : "SHA512",
                                               macKeySize, etm));
}

void RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), int(out.size())) != 1) std::abort();
}

}  // namespace ssh
