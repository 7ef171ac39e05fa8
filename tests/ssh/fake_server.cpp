#include "tests/ssh/fake_server.h"

// GCC 12 misreads the deallocation of coroutine frames (Asio's awaitable frames) and warns
// falsely here under some optimisation and sanitizer settings.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/buffer.hpp>

#include "ssh/cipher.h"
#include "ssh/handshake.h"
#include "ssh/kex.h"
#include "ssh/messages.h"

namespace sshtest {

namespace asio = boost::asio;

FakeServer::FakeServer(std::shared_ptr<base::Stream> stream) : stream_(stream), t_(std::move(stream)) {
  hostKey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  uint8_t pub[32];
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(hostKey_, pub, &n);
  hostBlob_ = ssh::Writer().String("ssh-ed25519").String(std::span<const uint8_t>(pub, 32)).Take();
}

FakeServer::~FakeServer() { EVP_PKEY_free(hostKey_); }

asio::awaitable<base::Result<void>> FakeServer::Ident() {
  auto v = co_await t_.ExchangeVersions("SSH-2.0-fake", false);
  if (!v) co_return base::Fail(v.error());
  clientVersion_ = *v;
  co_return base::Result<void>{};
}

ssh::Bytes FakeServer::Seal(std::span<const uint8_t> payload) {
  ssh::Bytes out;
  // Empty when sealing failed: a test sees the packet missing.
  if (!t_.SealPacket(payload, out)) out.clear();
  return out;
}

asio::awaitable<bool> FakeServer::SendRaw(std::span<const uint8_t> bytes) {
  auto [ec, n] = co_await stream_->Write(asio::buffer(bytes.data(), bytes.size()));
  co_return !ec;
}

asio::awaitable<bool> FakeServer::Send(std::span<const uint8_t> payload) {
  co_return co_await SendRaw(Seal(payload));
}

asio::awaitable<base::Result<ssh::Bytes>> FakeServer::Read() {
  auto p = co_await t_.ReadPacket();
  if (!p) co_return base::Fail(p.error());
  co_return ssh::Bytes(p->begin(), p->end());
}

asio::awaitable<base::Result<ssh::Bytes>> FakeServer::ReadType(uint8_t type) {
  base::Result<ssh::Bytes> p;
  do {
    p = co_await Read();
  } while (p && (*p)[0] != type);
  co_return p;
}

asio::awaitable<base::Result<void>> FakeServer::Handshake() {
  auto fail = [](const char* what) { return base::Fail(base::Error(std::string("fake server: ") + what)); };
  auto id = co_await Ident();
  if (!id) co_return id;
  for (const auto& p : beforeKexInit) co_await Send(p);
  ssh::KexInitMsg m;
  m.kexAlgos = {"curve25519-sha256"};
  if (strict) m.kexAlgos.push_back(ssh::kStrictKexServer);
  m.hostKeyAlgos = {"ssh-ed25519"};
  m.ciphersClientServer = m.ciphersServerClient = {"chacha20-poly1305@openssh.com"};
  m.macsClientServer = m.macsServerClient = {"hmac-sha2-256"};
  m.compressionClientServer = m.compressionServerClient = {"none"};
  ssh::Bytes serverKexInit = m.Marshal();
  co_await Send(serverKexInit);

  auto clientKexInit = co_await ReadType(ssh::kMsgKexInit);
  if (!clientKexInit) co_return base::Fail(clientKexInit.error());
  auto init = co_await ReadType(ssh::kMsgKexEcdhInit);
  if (!init) co_return base::Fail(init.error());
  ssh::Reader r(*init);
  r.Byte();
  auto qc = r.String();
  auto method = ssh::NewKexMethod("curve25519-sha256");
  auto secret = (*method)->Agree(qc);
  if (!secret) co_return fail("agree");
  const ssh::Bytes& qs = (*method)->ClientPublic();
  ssh::Bytes h = ssh::ExchangeHash("SHA256", {clientVersion_, "SSH-2.0-fake", *clientKexInit, serverKexInit,
                                              hostBlob_, qc, qs, false, secret->magnitude});
  uint8_t sig[64];
  size_t sigLen = 64;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, hostKey_);
  ssh::Bytes signedData = h;
  if (badSignature) signedData[0] ^= 1;
  EVP_DigestSign(md, sig, &sigLen, signedData.data(), signedData.size());
  EVP_MD_CTX_free(md);
  ssh::Bytes sigBlob = ssh::Writer().String("ssh-ed25519").String(std::span<const uint8_t>(sig, sigLen)).Take();
  co_await Send(ssh::Writer(ssh::kMsgKexEcdhReply).String(hostBlob_).String(qs).String(sigBlob).Take());

  auto keys = [&](char iv, char k) {
    ssh::DirectionKeys d;
    d.key = ssh::DeriveKey("SHA256", secret->magnitude, h, k, h, 64);
    (void)iv;
    return std::move(*ssh::NewCipher("chacha20-poly1305@openssh.com", "", d));
  };
  co_await Send(ssh::Writer(ssh::kMsgNewKeys).Take());
  t_.SetWriteCipher(keys('B', 'D'));
  if (strict) t_.ResetWriteSeq();
  auto nk = co_await ReadType(ssh::kMsgNewKeys);
  if (!nk) co_return base::Fail(nk.error());
  t_.SetReadCipher(keys('A', 'C'));
  if (strict) t_.ResetReadSeq();

  auto sr = co_await ReadType(ssh::kMsgServiceRequest);
  if (!sr) co_return base::Fail(sr.error());
  co_await Send(ssh::Writer(ssh::kMsgServiceAccept).String("ssh-userauth").Take());
  auto auth = co_await ReadType(ssh::kMsgUserAuthRequest);
  if (!auth) co_return base::Fail(auth.error());
  co_await Send(ssh::Writer(ssh::kMsgUserAuthSuccess).Take());
  co_return base::Result<void>{};
}

}  // namespace sshtest
