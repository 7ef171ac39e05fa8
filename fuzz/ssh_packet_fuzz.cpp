// Decoders on arbitrary bytes: packet framing under each cipher, every message parser,
// host keys and signatures, algorithm negotiation.
#include <cstddef>
#include <cstdint>

#include "ssh/cipher.h"
#include "ssh/handshake.h"
#include "ssh/keys.h"
#include "ssh/messages.h"

namespace {

std::unique_ptr<ssh::PacketCipher> Cipher(int which) {
  if (which == 0) return ssh::NewNoneCipher();
  const char* names[] = {"chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com", "aes128-ctr", "aes256-ctr"};
  const char* macs[] = {"", "", "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512"};
  const char* name = names[(which - 1) % 4];
  const char* mac = macs[(which - 1) % 4];
  const ssh::CipherInfo* info = ssh::FindCipher(name);
  ssh::DirectionKeys k;
  k.key.assign(info->keySize, 1);
  k.iv.assign(info->ivSize, 2);
  k.macKey.assign(ssh::MacKeySize(mac), 3);
  return std::move(*ssh::NewCipher(name, mac, k));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);

  // Framing: the length first, then the whole packet, as the transport reads it.
  auto c = Cipher(data[0] % 5);
  ssh::Bytes buf(in.begin(), in.end());
  size_t first = c->FirstBlockSize();
  if (buf.size() >= first) {
    auto rest = c->RestSize(3, {buf.data(), first});
    if (rest && *rest <= buf.size() - first) {
      auto payload = c->Open(3, {buf.data(), first + *rest});
      if (payload && payload->data() < buf.data()) __builtin_trap();
    }
  }

  // Every parser on the same bytes.
  (void)ssh::DisconnectMsg::Parse(in);
  (void)ssh::UnimplementedMsg::Parse(in);
  (void)ssh::ServiceAcceptMsg::Parse(in);
  if (auto k = ssh::KexInitMsg::Parse(in)) {
    ssh::KexInitMsg ours;
    ours.kexAlgos = {"curve25519-sha256"};
    ours.hostKeyAlgos = {"ssh-ed25519", "rsa-sha2-256"};
    ours.ciphersClientServer = ours.ciphersServerClient = ssh::SupportedCiphers();
    ours.macsClientServer = ours.macsServerClient = ssh::SupportedMacs();
    (void)ssh::Negotiate(ours, *k);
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

  // Host key blobs, and a signature check with the rest of the input as signature.
  ssh::Reader r(in);
  auto blob = r.String();
  auto sig = r.String();
  if (auto key = ssh::PublicKey::Parse(blob)) {
    for (const auto& algo : ssh::SupportedHostKeyAlgorithms()) (void)key->Verify(algo, in, sig);
  }
  return 0;
}
