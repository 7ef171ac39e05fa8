/*
 * Plays the server's half of an SSH connection over a given stream, with an Ed25519 host key made
 * for each object. Handshake runs identification, key exchange and authentication in that order;
 * KeyExchange can be run again later for a re-key. Ident has to come first because the exchange
 * hash covers the client's version, and the first exchange sets the session id that later ones
 * reuse. Send seals a payload with the transport's current keys, while SendRaw puts bytes on the
 * stream untouched, which is how a test sends damaged or unframed data.
 */
#include "tests/ssh/fake_server.h"

#include <boost/asio/buffer.hpp>

#include "ssh/algorithms.h"
#include "ssh/cipher.h"
#include "ssh/kex.h"
#include "ssh/messages.h"

namespace sshtest {

namespace asio = boost::asio;

// The stream is shared: stream_ takes its copy first, as it is declared first, and then the
// transport gets the moved pointer. SendRaw writes through the copy, past the transport.
FakeServer::FakeServer(std::shared_ptr<base::Stream> stream) : stream_(stream), t_(std::move(stream)) {
  hostKey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  uint8_t pub[32];
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(hostKey_, pub, &n);
  hostBlob_ = ssh::WireWriter().String("ssh-ed25519").String(std::span<const uint8_t>(pub, 32)).Take();
}

FakeServer::~FakeServer() { EVP_PKEY_free(hostKey_); }

asio::awaitable<base::Result<void>> FakeServer::Ident() {
  auto v = co_await t_.ExchangeVersions("SSH-2.0-fake", false);
  if (!v) co_return base::Fail(v.error());
  clientVersion_ = *v;
  co_return base::Result<void>{};
}

// Uses the transport's write cipher and sequence number as they stand, so sealed packets have to
// reach the client in the order they were sealed.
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

asio::awaitable<bool> FakeServer::Send(std::span<const uint8_t> payload) { co_return co_await SendRaw(Seal(payload)); }

asio::awaitable<base::Result<ssh::Bytes>> FakeServer::Read() {
  auto p = co_await t_.ReadPacket();
  if (!p) co_return base::Fail(p.error());
  // The payload is copied, so a caller can keep it across later reads.
  co_return ssh::Bytes(p->begin(), p->end());
}

asio::awaitable<base::Result<ssh::Bytes>> FakeServer::ReadType(uint8_t type) {
  base::Result<ssh::Bytes> p;
  // The first payload byte is the message type. Other messages are dropped, and a read error ends
  // the loop and is what the caller gets.
  do {
    p = co_await Read();
  } while (p && (*p)[0] != type);
  co_return p;
}

asio::awaitable<base::Result<void>> FakeServer::Handshake() {
  auto id = co_await Ident();
  if (!id) co_return id;
  for (const auto& p : beforeKexInit) co_await Send(p);
  auto kexDone = co_await KeyExchange();
  if (!kexDone) co_return kexDone;
  auto sr = co_await ReadType(ssh::kMsgServiceRequest);
  if (!sr) co_return base::Fail(sr.error());
  auto auth = co_await ReadType(ssh::kMsgUserAuthRequest);
  if (!auth) co_return base::Fail(auth.error());
  ssh::WireReader r(*auth);
  // Type, user name and service name are stepped over to reach the method name. Nothing here is
  // checked, so whatever the client offers is accepted.
  r.Byte();
  r.String();
  r.String();
  authMethods.emplace_back(ssh::AsView(r.String()));
  co_await Send(ssh::WireWriter(ssh::kMsgServiceAccept).String("ssh-userauth").Take());
  co_await Send(ssh::WireWriter(ssh::kMsgUserAuthSuccess).Take());
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> FakeServer::KeyExchange() {
  auto fail = [](const char* what) { return base::Fail(base::Error(std::string("fake server: ") + what)); };
  // The session id is empty until the first exchange sets it, which tells the first exchange from
  // a re-key.
  bool first = sessionId_.empty();
  ssh::KexInitMsg m;
  m.kexAlgos = {kex};
  if (strict && first) m.kexAlgos.push_back(ssh::kStrictKexServer);
  m.hostKeyAlgos = {hostKeyAlgo};
  // The server signs with its Ed25519 key whatever stands first, so that algorithm has to stay in
  // the list for the client to agree on.
  if (hostKeyAlgo != "ssh-ed25519") m.hostKeyAlgos.push_back("ssh-ed25519");
  m.ciphersClientServer = m.ciphersServerClient = {cipher};
  m.macsClientServer = m.macsServerClient = {mac};
  m.compressionClientServer = m.compressionServerClient = {"none"};
  m.firstKexFollows = guessedPacket.has_value();
  // These exact bytes are kept because the exchange hash covers both KEXINIT payloads as they were
  // sent.
  ssh::Bytes serverKexInit = m.Marshal();
  co_await Send(serverKexInit);
  if (guessedPacket) {
    co_await Send(*guessedPacket);
    guessedPacket.reset();
  }

  auto clientKexInit = co_await ReadType(ssh::kMsgKexInit);
  if (!clientKexInit) co_return base::Fail(clientKexInit.error());
  auto theirs = ssh::KexInitMsg::Parse(*clientKexInit);
  if (!theirs) co_return base::Fail(theirs.error());
  // RFC 4253 section 7: a guess on other first algorithms than ours is dropped.
  clientGuessed = theirs->firstKexFollows;
  // Example: the client guesses curve25519-sha256 while this server lists ecdh-sha2-nistp256
  // first, so the guess is dropped. A different first host key algorithm is enough too.
  guessDropped = clientGuessed && (theirs->kexAlgos.empty() || theirs->kexAlgos[0] != m.kexAlgos[0] ||
                                   theirs->hostKeyAlgos.empty() || theirs->hostKeyAlgos[0] != m.hostKeyAlgos[0]);
  if (guessDropped) {
    // Read takes the very next packet, since a guess directly follows its KEXINIT. A right guess
    // is not read here and serves as the init below.
    auto guess = co_await Read();
    if (!guess) co_return base::Fail(guess.error());
    if ((*guess)[0] != ssh::kMsgKexEcdhInit) co_return fail("the guessed packet is no key exchange init");
  }
  auto init = co_await ReadType(ssh::kMsgKexEcdhInit);
  if (!init) co_return base::Fail(init.error());
  auto method = ssh::NewKexMethod(kex);
  if (!method) co_return base::Fail(method.error());
  // Finite-field methods carry their public values as mpints, the curve methods as strings. The
  // same choice is used for reading the client's value, for the hash and for the reply; otherwise
  // the two hashes would differ.
  bool mpint = (*method)->UsesMpint();
  ssh::WireReader r(*init);
  r.Byte();
  auto qc = mpint ? r.Mpint() : r.String();
  // The exchange is symmetric: the method's "client" value serves as the server's.
  auto secret = (*method)->Agree(qc);
  if (!secret) co_return fail("agree");
  const ssh::Bytes& qs = (*method)->ClientPublic();
  const char* hash = (*method)->Hash();
  auto exchangeHash = ssh::ExchangeHash(hash, {clientVersion_, "SSH-2.0-fake", *clientKexInit, serverKexInit, hostBlob_,
                                               qc, qs, mpint, secret->magnitude});
  if (!exchangeHash) co_return base::Fail(exchangeHash.error());
  ssh::Bytes h = *exchangeHash;
  // A re-key makes a new hash but keeps the first one as session id, and the key derivation below
  // takes both.
  if (first) sessionId_ = h;
  uint8_t sig[64];
  size_t sigLen = 64;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, hostKey_);
  // The bit is flipped in a copy, so the signature is well formed but over other data, while the
  // keys still come from the true hash.
  ssh::Bytes signedData = h;
  if (badSignature) signedData[0] ^= 1;
  EVP_DigestSign(md, sig, &sigLen, signedData.data(), signedData.size());
  EVP_MD_CTX_free(md);
  ssh::Bytes sigBlob = ssh::WireWriter().String("ssh-ed25519").String(std::span<const uint8_t>(sig, sigLen)).Take();
  ssh::WireWriter reply(ssh::kMsgKexEcdhReply);
  reply.String(hostBlob_);
  if (mpint) {
    reply.Mpint(qs);
  } else {
    reply.String(qs);
  }
  co_await Send(reply.String(sigBlob).Take());

  const ssh::CipherInfo* info = ssh::FindCipher(cipher);
  if (info == nullptr) co_return fail("cipher");
  // Builds the cipher for one direction from its three letters. An AEAD cipher authenticates by
  // itself, so no MAC key is derived and the MAC name stays empty.
  auto keys = [&](char iv, char key, char macKey) -> base::Result<std::unique_ptr<ssh::PacketCipher>> {
    ssh::DirectionKeys d;
    auto derive = [&](char letter, size_t size) {
      return ssh::DeriveKey(hash, secret->magnitude, h, letter, sessionId_, size);
    };
    auto ivBytes = derive(iv, info->ivSize);
    auto keyBytes = derive(key, info->keySize);
    if (!ivBytes || !keyBytes) return base::Fail("fake server: key derivation");
    d.iv = *ivBytes;
    d.key = *keyBytes;
    if (!info->aead) {
      auto macBytes = derive(macKey, ssh::MacKeySize(mac));
      if (!macBytes) return base::Fail("fake server: key derivation");
      d.macKey = *macBytes;
    }
    return ssh::NewCipher(cipher, info->aead ? "" : mac, d);
  };
  // B, D and F are the IV, key and MAC key from server to client; A, C and E are those from client
  // to server.
  auto out = keys('B', 'D', 'F');
  auto in = keys('A', 'C', 'E');
  if (!out || !in) co_return fail("keys");
  co_await Send(ssh::WireWriter(ssh::kMsgNewKeys).Take());
  // NEWKEYS itself still goes out under the old keys, so the switch comes after the send. The read
  // side below likewise switches once the client's NEWKEYS has been read.
  t_.SetWriteCipher(std::move(*out));
  // Under strict rules the sequence numbers start again at every NEWKEYS, not only the first.
  if (strict) t_.ResetWriteSeq();
  auto nk = co_await ReadType(ssh::kMsgNewKeys);
  if (!nk) co_return base::Fail(nk.error());
  t_.SetReadCipher(std::move(*in));
  if (strict) t_.ResetReadSeq();
  co_return base::Result<void>{};
}

}  // namespace sshtest
