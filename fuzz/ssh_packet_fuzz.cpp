// Decoders on arbitrary bytes: packet framing under each cipher, every message parser,
// host keys and signatures, algorithm negotiation. The first byte picks the cipher (% 5)
// and whether the key exchange reply carries an mpint (bit 0); all decoders then read the
// rest. For the host keys the rest is a key blob, a signature blob, and the signed data.
//
// Seeds: `ssh_packet_fuzz --write-seeds=DIR` writes the kept corpus (fuzz/corpus/ssh_packet):
// a packet under each cipher, each message the client parses, and keys of each type with a
// valid signature. It checks that each seed decodes; write them again after a change of a
// format.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fixed_random.h"
#include "ssh/algorithms.h"
#include "ssh/cipher.h"
#include "ssh/keys.h"
#include "ssh/messages.h"

namespace {

std::unique_ptr<ssh::PacketCipher> Cipher(int which) {
  if (which == 0) return ssh::NewNoneCipher();
  const char* names[] = {"chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com", "aes128-ctr", "aes256-ctr"};
  // chacha20-poly1305 and aes-gcm authenticate packets on their own, so a MAC name matters only
  // for the two ctr ciphers.
  const char* macs[] = {"", "", "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512"};
  const char* name = names[(which - 1) % 4];
  const char* mac = macs[(which - 1) % 4];
  // Neither this lookup nor NewCipher below is checked, so each name in the tables has to be one
  // the ssh library knows.
  const ssh::CipherInfo* info = ssh::FindCipher(name);
  ssh::DirectionKeys k;
  // The fill bytes are arbitrary, but stored frame seeds are sealed under them: change one and the
  // seeds have to be written again.
  k.key.assign(info->keySize, 1);
  k.iv.assign(info->ivSize, 2);
  k.macKey.assign(ssh::MacKeySize(mac), 3);
  return std::move(*ssh::NewCipher(name, mac, k));
}

// The packet's sequence number.
constexpr uint32_t kSeq = 3;

// Seeds.

struct Seed {
  std::string name;
  // The complete file contents, selector byte first; decodes is given what follows that byte.
  ssh::Bytes input;
  std::function<bool(std::span<const uint8_t>)> decodes;  // the decoder the seed is for takes it
};

// Puts the selector byte in front, giving the layout that LLVMFuzzerTestOneInput takes apart.
ssh::Bytes With(uint8_t first, std::span<const uint8_t> rest) {
  ssh::Bytes b{first};
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// The check is the parser of Msg itself, so passing means that Parse accepts the payload, not that
// its fields were compared. The default first byte 0 selects the none cipher and the reply form
// without an mpint.
template <class Msg>
Seed MessageSeed(std::string name, const ssh::Bytes& payload, uint8_t first = 0) {
  return {"msg_" + name, With(first, payload), [](std::span<const uint8_t> in) { return bool(Msg::Parse(in)); }};
}

// Lets unique_ptr release a key through OpenSSL, which owns the layout and the reference count of
// EVP_PKEY.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Signs data in one shot. Ed25519 takes a null digest, because it does its own hashing and OpenSSL
// refuses a separate one. A failure gives an empty result rather than an error.
ssh::Bytes Sign(EVP_PKEY* key, const char* digest, std::span<const uint8_t> data) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t n = 0;
  ssh::Bytes sig;
  // The first EVP_DigestSign has no output buffer and only reports the largest length the
  // signature can have; the second one signs.
  if (EVP_DigestSignInit_ex(md, nullptr, digest, nullptr, nullptr, key, nullptr) == 1 &&
      EVP_DigestSign(md, nullptr, &n, data.data(), data.size()) == 1) {
    sig.resize(n);
    if (EVP_DigestSign(md, sig.data(), &n, data.data(), data.size()) != 1) n = 0;
    // A DER encoded ECDSA signature can be shorter than the reported maximum, so the buffer is cut
    // to the length written, or to nothing after a failure.
    sig.resize(n);
  }
  EVP_MD_CTX_free(md);
  return sig;
}

// Gives an integer key parameter as big-endian bytes without leading zeros: 65537 becomes 01 00
// 01. OpenSSL allocates the BIGNUM because bn starts as null, so it has to be freed here.
ssh::Bytes BnBytes(EVP_PKEY* key, const char* param) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, param, &bn);
  ssh::Bytes b(BN_num_bytes(bn));
  BN_bn2bin(bn, b.data());
  BN_free(bn);
  return b;
}

// A key blob, a signature blob by that key over data, and data, as the host key part reads them.
Seed KeySeed(const std::string& name, const std::string& algorithm) {
  // Take returns the encoded form, so the signed bytes include the string's length prefix. The
  // reader gets the same bytes back as its rest.
  const ssh::Bytes data = ssh::WireWriter().String("an exchange hash stands here").Take();
  ssh::WireWriter blob, sig;
  Pkey key;
  if (algorithm == "ssh-ed25519") {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    uint8_t pub[32];
    size_t n = sizeof pub;
    EVP_PKEY_get_raw_public_key(key.get(), pub, &n);
    blob.String(algorithm).String(std::span<const uint8_t>(pub, n));
    sig.String(algorithm).String(Sign(key.get(), nullptr, data));
  } else if (algorithm.starts_with("ecdsa-")) {
    std::string curve = algorithm.substr(algorithm.rfind('-') + 1);  // nistp256
    // Dropping the five letters "nistp" turns nistp384 into P-384, a curve name OpenSSL accepts.
    std::string group = "P-" + curve.substr(5);
    // SSH ties the digest to the curve, so a signature made with another one would not verify.
    const char* digest = curve == "nistp256" ? "SHA256" : curve == "nistp384" ? "SHA384" : "SHA512";
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group.c_str()));
    // Room for the largest uncompressed point, the one on P-521: a format byte and two coordinates
    // of 66 bytes, 1 + 2 * 66 = 133.
    uint8_t point[133];
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &n);
    blob.String(algorithm).String(curve).String(std::span<const uint8_t>(point, n));
    // The blob holds r and s as mpints where OpenSSL gives DER.
    ssh::Bytes der = Sign(key.get(), digest, data);
    // d2i_ECDSA_SIG moves the pointer it is given past what it read, hence a separate variable.
    const uint8_t* p = der.data();
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
    auto mpint = [](const BIGNUM* bn) {
      ssh::Bytes b(BN_num_bytes(bn));
      BN_bn2bin(bn, b.data());
      return b;
    };
    // The get0 calls only lend r and s, which still belong to es, so their bytes are copied out
    // before es is freed.
    ssh::Bytes rs = ssh::WireWriter().Mpint(mpint(ECDSA_SIG_get0_r(es))).Mpint(mpint(ECDSA_SIG_get0_s(es))).Take();
    sig.String(algorithm).String(rs);
    ECDSA_SIG_free(es);
  } else {
    // The cast is needed: EVP_PKEY_Q_keygen is variadic and reads the RSA key size as a size_t,
    // which a plain int does not match.
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    // The key blob says ssh-rsa whichever signature algorithm is used; the choice of hash shows
    // only in the signature blob. The exponent goes ahead of the modulus.
    blob.String("ssh-rsa")
        .Mpint(BnBytes(key.get(), OSSL_PKEY_PARAM_RSA_E))
        .Mpint(BnBytes(key.get(), OSSL_PKEY_PARAM_RSA_N));
    // As a signature algorithm, ssh-rsa means SHA-1, which is the last case here.
    const char* digest = algorithm == "rsa-sha2-256" ? "SHA256" : algorithm == "rsa-sha2-512" ? "SHA512" : "SHA1";
    sig.String(algorithm).String(Sign(key.get(), digest, data));
  }
  // Both blobs carry a length but the signed data gets none added, because the reader takes
  // everything after the signature as data. The leading 0 is the selector byte.
  ssh::Bytes in = ssh::WireWriter().Byte(0).String(blob.Data()).String(sig.Data()).Raw(data).Take();
  return {"key_" + name, in, [algorithm](std::span<const uint8_t> rest) {
            ssh::WireReader r(rest);
            auto b = r.String();
            auto s = r.String();
            auto k = ssh::PublicKey::Parse(b);
            // Rest is what remains after the two String calls, so blob and signature have to be
            // read first and in that order.
            return k && k->Verify(algorithm, r.Rest(), s);
          }};
}

// Builds the corpus in the order the target works: framing, messages, host keys. WriteSeeds
// installs the fixed generator before calling this, so key generation draws from one repeatable
// sequence.
std::vector<Seed> Seeds() {
  using namespace ssh;
  std::vector<Seed> seeds;

  // One packet under each cipher, as the framing part opens it.
  const Bytes payload = WireWriter(kMsgChannelData).Uint32(1).String("a packet's worth of channel data").Take();
  // The order has to follow the numbers of Cipher, since the index is also written as the selector
  // byte: aes128_ctr_etm at index 3 is sealed by Cipher(3).
  const char* cipherNames[] = {"none", "chacha20_poly1305", "aes128_gcm", "aes128_ctr_etm", "aes256_ctr_hmac"};
  for (int which = 0; which < 5; ++which) {
    Bytes packet;
    // Sealing and the check below use separate instances, which agree because the keys and the
    // sequence number are the same.
    Cipher(which)->Seal(kSeq, payload, packet);
    seeds.push_back({std::string("frame_") + cipherNames[which], With(uint8_t(which), packet),
                     [which, payload](std::span<const uint8_t> in) {
                       Bytes buf(in.begin(), in.end());
                       auto c = Cipher(which);
                       size_t first = c->FirstBlockSize();
                       if (buf.size() < first) return false;
                       auto rest = c->RestSize(kSeq, {buf.data(), first});
                       // A seed has to be exactly one packet, with no bytes left over. The fuzz
                       // target is less strict and lets bytes follow the packet.
                       if (!rest || first + *rest != buf.size()) return false;
                       auto p = c->Open(kSeq, buf);
                       return p && std::equal(p->begin(), p->end(), payload.begin(), payload.end());
                     }});
  }

  // Every message the client parses, as a server sends it.
  KexInitMsg kexInit;
  RandomBytes(kexInit.cookie);
  kexInit.kexAlgos = {"curve25519-sha256", "ecdh-sha2-nistp256", "diffie-hellman-group14-sha256", kStrictKexServer};
  kexInit.hostKeyAlgos = {"rsa-sha2-512", "rsa-sha2-256", "ecdsa-sha2-nistp256", "ssh-ed25519"};
  kexInit.ciphersClientServer =
      kexInit.ciphersServerClient = {"aes128-ctr", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"};
  kexInit.macsClientServer = kexInit.macsServerClient = {"hmac-sha2-256", "hmac-sha2-512-etm@openssh.com"};
  kexInit.compressionClientServer = kexInit.compressionServerClient = {"none", "zlib@openssh.com"};
  kexInit.firstKexFollows = true;
  seeds.push_back({"msg_kexinit", With(0, kexInit.Marshal()), [](std::span<const uint8_t> in) {
                     // This seed has to pass negotiation as well as parsing, so the two sides need
                     // entries in common. For the key exchange that is curve25519-sha256 alone;
                     // dropping it from kexInit would fail the check.
                     KexInitMsg ours;
                     ours.kexAlgos = {"curve25519-sha256"};
                     ours.hostKeyAlgos = {"ssh-ed25519", "rsa-sha2-256"};
                     ours.ciphersClientServer = ours.ciphersServerClient = SupportedCiphers();
                     ours.macsClientServer = ours.macsServerClient = SupportedMacs();
                     auto k = KexInitMsg::Parse(in);
                     return k && Negotiate(ours, *k);
                   }});

  // Filler of plausible lengths: a 32-byte key, a 64-byte signature, a 32-byte point and a
  // 2048-bit Diffie-Hellman value. The signature does not belong to the key, which is enough
  // because the reply seeds are only parsed.
  Bytes ed25519(32, 0x11);
  Bytes hostKey = WireWriter().String("ssh-ed25519").String(ed25519).Take();
  Bytes signature = WireWriter().String("ssh-ed25519").String(Bytes(64, 0x22)).Take();
  Bytes point(32, 0x33);
  Bytes dhValue(256, 0x44);
  // The two reply forms differ only in the server's public value: an mpint for Diffie-Hellman, a
  // plain string for the elliptic curve exchanges.
  auto reply = [&](bool mpint) {
    WireWriter w(kMsgKexEcdhReply);
    w.String(hostKey);
    if (mpint) {
      w.Mpint(dhValue);
    } else {
      w.String(point);
    }
    return w.String(signature).Take();
  };
  auto replySeed = [&](const std::string& name, bool mpint) {
    // The flag doubles as the selector byte: true is written as 1, and its bit 0 makes the target
    // parse an mpint. The same 1 makes the framing part use chacha20-poly1305.
    return Seed{"msg_" + name, With(mpint, reply(mpint)),
                [mpint](std::span<const uint8_t> in) { return bool(KexEcdhReplyMsg::Parse(in, mpint)); }};
  };
  seeds.push_back(replySeed("ecdh_reply", false));
  seeds.push_back(replySeed("dh_reply", true));

  seeds.push_back(MessageSeed<DisconnectMsg>("disconnect", DisconnectMsg{11, "closed by the server", "en"}.Marshal()));
  seeds.push_back(MessageSeed<UnimplementedMsg>("unimplemented", WireWriter(kMsgUnimplemented).Uint32(7).Take()));
  seeds.push_back(
      MessageSeed<ServiceAcceptMsg>("service_accept", WireWriter(kMsgServiceAccept).String("ssh-userauth").Take()));
  seeds.push_back(MessageSeed<UserAuthFailureMsg>(
      "userauth_failure", WireWriter(kMsgUserAuthFailure).NameList({"publickey", "password"}).Bool(false).Take()));
  seeds.push_back(MessageSeed<GlobalRequestMsg>(
      "global_request",
      GlobalRequestMsg{"tcpip-forward", true, WireWriter().String("").Uint32(8080).Take()}.Marshal()));
  // One parser takes both replies. The success carries a port as extra data, while the failure is
  // just its type byte.
  seeds.push_back(MessageSeed<GlobalReplyMsg>("request_success", WireWriter(kMsgRequestSuccess).Uint32(8080).Take()));
  seeds.push_back(MessageSeed<GlobalReplyMsg>("request_failure", WireWriter(kMsgRequestFailure).Take()));
  // The address and port that were connected to, then those of the originator.
  Bytes forwarded = WireWriter().String("127.0.0.1").Uint32(9222).String("10.1.2.3").Uint32(40000).Take();
  // The numbers are the sender's channel, a window of 2 MiB (1 << 21) and a packet limit of 32 KiB
  // (1 << 15).
  seeds.push_back(MessageSeed<ChannelOpenMsg>(
      "channel_open", ChannelOpenMsg{"forwarded-tcpip", 7, 1 << 21, 1 << 15, forwarded}.Marshal()));
  seeds.push_back(
      MessageSeed<ChannelOpenConfirmMsg>("open_confirm", ChannelOpenConfirmMsg{0, 7, 1 << 21, 1 << 15, {}}.Marshal()));
  seeds.push_back(MessageSeed<ChannelOpenFailureMsg>(
      "open_failure", ChannelOpenFailureMsg{0, kConnectionFailed, "connect failed", "en"}.Marshal()));
  seeds.push_back(MessageSeed<WindowAdjustMsg>("window_adjust", WindowAdjustMsg{0, 1 << 20}.Marshal()));
  seeds.push_back(MessageSeed<ChannelDataMsg>("data", payload));
  // ChannelDataMsg covers extended data too, which has one more number between channel and text:
  // the data type, 1 for stderr.
  seeds.push_back(MessageSeed<ChannelDataMsg>(
      "extended_data", WireWriter(kMsgChannelExtendedData).Uint32(0).Uint32(1).String("to stderr").Take()));
  seeds.push_back(MessageSeed<ChannelSimpleMsg>("eof", ChannelSimpleMsg{kMsgChannelEof, 0}.Marshal()));
  seeds.push_back(MessageSeed<ChannelRequestMsg>(
      "channel_request", ChannelRequestMsg{0, "exit-status", false, WireWriter().Uint32(0).Take()}.Marshal()));

  // Keys of each type with a signature that verifies.
  seeds.push_back(KeySeed("ed25519", "ssh-ed25519"));
  for (const char* curve : {"nistp256", "nistp384", "nistp521"})
    seeds.push_back(KeySeed(std::string("ecdsa_") + curve, std::string("ecdsa-sha2-") + curve));
  seeds.push_back(KeySeed("rsa_sha2_256", "rsa-sha2-256"));
  seeds.push_back(KeySeed("rsa_sha2_512", "rsa-sha2-512"));
  seeds.push_back(KeySeed("rsa_sha1", "ssh-rsa"));
  return seeds;
}

// Writes each seed to a file of its own name, even one that fails its check, and returns 1 if a
// check failed. The directory has to exist already, as ofstream does not create it.
int WriteSeeds(const std::string& dir) {
  // Draws go on in one sequence: RSA key generation needs fresh candidates.
  fuzz::UseFixedRandom(false);
  int bad = 0;
  for (const auto& s : Seeds()) {
    // Drops the selector byte, as the target does, before handing the bytes to the check.
    bool ok = s.decodes(std::span<const uint8_t>(s.input).subspan(1));
    std::printf("%-24s %5zu bytes%s\n", s.name.c_str(), s.input.size(), ok ? "" : ": does not decode");
    bad += !ok;
    std::ofstream(dir + "/" + s.name, std::ios::binary)
        .write(reinterpret_cast<const char*>(s.input.data()), std::streamsize(s.input.size()));
  }
  return bad == 0 ? 0 : 1;
}

}  // namespace

// libFuzzer calls this once, before the first input. With the flag, the process writes the seeds
// and exits with the status of WriteSeeds, so no fuzzing starts.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  constexpr std::string_view flag = "--write-seeds=";
  for (int i = 1; i < *argc; ++i)
    if (std::string_view a = (*argv)[i]; a.starts_with(flag)) std::exit(WriteSeeds(std::string(a.substr(flag.size()))));
  return 0;
}

// Feeds one input to each decoder in turn. A refusal to decode is a normal result and is ignored;
// what counts as a finding is a crash, a sanitizer report or one of the two traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The selector byte has to exist before data[0] is read, and size - 1 would wrap for an empty
  // input.
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);

  // Framing: the length first, then the whole packet, as the transport reads it.
  auto c = Cipher(data[0] % 5);
  // The cipher gets its own writable copy, so the parsers further down still see the input
  // unchanged.
  ssh::Bytes buf(in.begin(), in.end());
  size_t first = c->FirstBlockSize();
  if (buf.size() >= first) {
    auto rest = c->RestSize(kSeq, {buf.data(), first});
    // The check above keeps the subtraction from wrapping, and comparing this way avoids adding
    // first to a huge claimed length. With 40 bytes and a first block of 16, a rest of up to 24
    // goes on to Open.
    if (rest && *rest <= buf.size() - first) {
      auto payload = c->Open(kSeq, {buf.data(), first + *rest});
      // An opened payload may not start ahead of the packet buffer; the trap turns that into a
      // crash the fuzzer records.
      if (payload && payload->data() < buf.data()) __builtin_trap();
    }
  }

  // Every parser on the same bytes.
  (void)ssh::DisconnectMsg::Parse(in);
  (void)ssh::UnimplementedMsg::Parse(in);
  (void)ssh::ServiceAcceptMsg::Parse(in);
  // Our side offers the same lists as the check of the msg_kexinit seed, so that seed also gets
  // through negotiation here.
  if (auto k = ssh::KexInitMsg::Parse(in)) {
    ssh::KexInitMsg ours;
    ours.kexAlgos = {"curve25519-sha256"};
    ours.hostKeyAlgos = {"ssh-ed25519", "rsa-sha2-256"};
    ours.ciphersClientServer = ours.ciphersServerClient = ssh::SupportedCiphers();
    ours.macsClientServer = ours.macsServerClient = ssh::SupportedMacs();
    (void)ssh::Negotiate(ours, *k);
    // Encoding a parsed message again may not make it grow by more than 64 bytes: an input of 200
    // bytes may give at most 264. A parser that made up entries would trip this.
    if (k->Marshal().size() > in.size() + 64) __builtin_trap();
  }
  (void)ssh::KexEcdhReplyMsg::Parse(in, data[0] & 1);
  (void)ssh::UserAuthFailureMsg::Parse(in);
  (void)ssh::GlobalRequestMsg::Parse(in);
  (void)ssh::GlobalReplyMsg::Parse(in);
  (void)ssh::ChannelOpenMsg::Parse(in);
  (void)ssh::ChannelOpenConfirmMsg::Parse(in);
  (void)ssh::ChannelOpenFailureMsg::Parse(in);
  (void)ssh::WindowAdjustMsg::Parse(in);
  (void)ssh::ChannelDataMsg::Parse(in);
  (void)ssh::ChannelSimpleMsg::Parse(in);
  (void)ssh::ChannelRequestMsg::Parse(in);

  // Host key blobs, and a signature check over what follows the signature.
  ssh::WireReader r(in);
  // The layout KeySeed writes: key blob, signature blob, then the signed data up to the end.
  auto blob = r.String();
  auto sig = r.String();
  if (auto key = ssh::PublicKey::Parse(blob)) {
    // Each supported algorithm is tried whatever the key's type, so mismatched pairs, such as an
    // Ed25519 key with an RSA algorithm, go through Verify too.
    for (const auto& algo : ssh::SupportedHostKeyAlgorithms()) (void)key->Verify(algo, r.Rest(), sig);
  }
  return 0;
}
