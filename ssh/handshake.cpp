#include "ssh/handshake.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <tuple>

#include "base/format.h"
#include "base/gotext.h"
#include "base/spawn.h"
#include "ssh/kex.h"

namespace ssh {

namespace asio = boost::asio;

namespace {

const std::vector<std::string>& Or(const std::vector<std::string>& configured,
                                   const std::vector<std::string>& defaults) {
  return configured.empty() ? defaults : configured;
}

bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

base::Error DisconnectError(const DisconnectMsg& d) {
  return base::Errorf("ssh: disconnect, reason %d: %s", int64_t(d.reason), base::EscapePeerText(d.message));
}

// Payloads that hold the password are wiped once sealed or dropped.
void Wipe(Bytes& payload) {
  if (payload[0] == kMsgUserAuthRequest) OPENSSL_cleanse(payload.data(), payload.size());
}

// What a packet held back costs: its slot in the queue and its buffer as the allocator hands it
// out (a header word, 16-byte steps, 32 bytes at least). A flood of one-byte replies during a
// stalled key exchange is charged its memory, not its payload.
size_t HeldCost(const Bytes& payload) {
  return sizeof(Bytes) + std::max<size_t>(32, (payload.capacity() + sizeof(size_t) + 15) / 16 * 16);
}

}  // namespace

HandshakeTransport::HandshakeTransport(std::shared_ptr<base::Stream> stream, HandshakeConfig config,
                                       asio::any_io_executor ex)
    : config_(std::move(config)),
      ex_(ex),
      transport_(std::move(stream)),
      rekeyTimer_(ex),
      writeEvent_(ex),
      roomEvent_(ex) {}

HandshakeTransport::~HandshakeTransport() {
  for (auto& p : queue_) Wipe(p);
  transport_.ClearKeys();
}

asio::awaitable<base::Result<void>> HandshakeTransport::Start(std::shared_ptr<void> owner) {
  // Our identification, KEXINIT and guessed packet are all pending before the writer starts,
  // which sends them in one write.
  auto queued = transport_.QueueVersion(config_.clientVersion);
  if (!queued) co_return base::Fail(queued.error());
  SendKexInit();
  base::Spawn(ex_, WriteLoop(std::move(owner)));
  // The exchange hash needs the server's identification, which comes before its KEXINIT.
  auto version = co_await transport_.ReadVersion();
  if (!version) co_return base::Fail(version.error());
  serverVersion_ = *version;
  co_return base::Result<void>{};
}

void HandshakeTransport::SendKexInit() {
  KexInitMsg m;
  RandomBytes(m.cookie);
  m.kexAlgos = Or(config_.kexAlgorithms, SupportedKexAlgorithms());
  if (kexCount_ == 0) m.kexAlgos.push_back(kStrictKexClient);
  m.hostKeyAlgos = Or(config_.hostKeyAlgorithms, SupportedHostKeyAlgorithms());
  m.ciphersClientServer = m.ciphersServerClient = Or(config_.ciphers, SupportedCiphers());
  m.macsClientServer = m.macsServerClient = Or(config_.macs, SupportedMacs());
  m.compressionClientServer = m.compressionServerClient = {"none"};
  // The first key exchange guesses (RFC 4253 section 7): our packet for our first choice
  // follows the KEXINIT at once, which saves a round trip where the server's first choices
  // are ours, and costs none where they are not (the server drops the packet, and we send one
  // for the method negotiated, as without a guess). So we guess whenever we implement our first
  // choice, which is always. Re-keys run beside the traffic, and keep to the plain exchange.
  if (kexCount_ == 0) {
    if (auto method = NewKexMethod(m.kexAlgos[0])) guess_ = std::move(*method);
  }
  m.firstKexFollows = guess_ != nullptr;
  ourKexInit_ = m.Marshal();
  ourKexInitMsg_ = std::move(m);
  sentKexInit_ = true;
  kexBlocked_ = true;
  if (kexCount_ > 0) StartRekeyDeadline();
  SendKex(ourKexInit_);
  if (guess_) SendKex(KexEcdhInitMsg{guess_->ClientPublic(), guess_->UsesMpint()}.Marshal());
}

void HandshakeTransport::StartRekeyDeadline() {
  if (config_.rekeyTimeout <= std::chrono::steady_clock::duration::zero()) return;
  rekeyTimer_.expires_after(config_.rekeyTimeout);
  // The timer dies with this object, and then its wait ends with an error before this is touched.
  rekeyTimer_.async_wait([this, kexes = kexCount_](const boost::system::error_code& ec) {
    if (ec || closed_ || kexCount_ != kexes) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(config_.rekeyTimeout).count();
    Fail(base::Errorf("ssh: re-key failed: no answer within %dms", int64_t(ms)));
  });
}

void HandshakeTransport::RequestKeyChange() {
  if (!closed_ && established_ && !sentKexInit_) SendKexInit();
}

asio::awaitable<base::Result<void>> HandshakeTransport::RunKex(std::span<const uint8_t> serverKexInitIn) {
  Bytes serverKexInit(serverKexInitIn.begin(), serverKexInitIn.end());
  auto theirs = KexInitMsg::Parse(serverKexInit);
  if (!theirs) co_return base::Fail(theirs.error());
  bool first = kexCount_ == 0;
  if (first && Contains(theirs->kexAlgos, kStrictKexServer)) {
    strict_ = true;
    if (transport_.ReadSeq() != 1)
      co_return base::Fail(base::Error("ssh: strict key exchange violated: KEXINIT was not the first packet"));
  }
  if (!sentKexInit_) SendKexInit();
  auto algos = Negotiate(ourKexInitMsg_, *theirs);
  if (!algos) co_return base::Fail(algos.error());
  // A guess, ours or the server's, holds where the first key exchange and host key algorithms
  // of both lists are the same (RFC 4253 section 7; the rule of OpenSSH and Go too).
  bool firstsAgree = !theirs->kexAlgos.empty() && !ourKexInitMsg_.kexAlgos.empty() &&
                     theirs->kexAlgos[0] == ourKexInitMsg_.kexAlgos[0] && !theirs->hostKeyAlgos.empty() &&
                     !ourKexInitMsg_.hostKeyAlgos.empty() && theirs->hostKeyAlgos[0] == ourKexInitMsg_.hostKeyAlgos[0];
  // The packet after a wrongly guessing server's KEXINIT is dropped unread, whatever its type.
  bool skipGuess = theirs->firstKexFollows && !firstsAgree;
  std::unique_ptr<KexMethod> method = std::move(guess_);
  if (method) {
    firstKexGuess_ = firstsAgree ? KexGuess::kRight : KexGuess::kWrong;
    if (!firstsAgree) method.reset();
  }
  if (!method) {
    auto fresh = NewKexMethod(algos->kex);
    if (!fresh) co_return base::Fail(fresh.error());
    method = std::move(*fresh);
    SendKex(KexEcdhInitMsg{method->ClientPublic(), method->UsesMpint()}.Marshal());
  }

  // During the first exchange under strict rules nothing but its own messages may arrive.
  bool lenient = !(strict_ && first);
  auto next = [&](uint8_t expected) -> asio::awaitable<base::Result<std::span<const uint8_t>>> {
    while (true) {
      auto p = co_await transport_.ReadPacket();
      if (!p) co_return p;
      uint8_t t = (*p)[0];
      if (t == kMsgDisconnect) {
        auto d = DisconnectMsg::Parse(*p);
        if (!d) co_return base::Fail(d.error());
        co_return base::Fail(DisconnectError(*d));
      }
      if (lenient && (t == kMsgIgnore || t == kMsgDebug)) continue;
      if (skipGuess) {
        skipGuess = false;
        continue;
      }
      if (t != expected) co_return base::Fail(UnexpectedMessageError(expected, t));
      co_return p;
    }
  };

  auto p = co_await next(kMsgKexEcdhReply);
  if (!p) co_return base::Fail(p.error());
  auto reply = KexEcdhReplyMsg::Parse(*p, method->UsesMpint());
  if (!reply) co_return base::Fail(reply.error());
  auto key = PublicKey::Parse(reply->hostKey);
  if (!key) co_return base::Fail(key.error());
  if (key->Type() != KeyTypeFor(algos->hostKey))
    co_return base::Fail(
        base::Errorf("ssh: host key type %s does not match the negotiated %s", key->Type(), algos->hostKey));
  auto secret = method->Agree(reply->serverPub);
  if (!secret) co_return base::Fail(secret.error());
  const char* hash = method->Hash();
  auto exchangeHash =
      ExchangeHash(hash, {config_.clientVersion, serverVersion_, ourKexInit_, serverKexInit, reply->hostKey,
                          method->ClientPublic(), reply->serverPub, method->UsesMpint(), secret->magnitude});
  if (!exchangeHash) co_return base::Fail(exchangeHash.error());
  Bytes h = std::move(*exchangeHash);
  // The signature proves the server holds the key; only then does the caller judge the key.
  auto verified = key->Verify(algos->hostKey, h, reply->signature);
  if (!verified) co_return base::Fail(base::Errorf("ssh: handshake failed: %w", verified.error()));
  if (first) {
    sessionId_ = h;
    auto accepted = config_.hostKeyCallback(config_.hostname, transport_.RemoteAddress(), *key);
    if (!accepted) co_return base::Fail(base::Errorf("ssh: handshake failed: %w", accepted.error()));
    hostKey_ = *key;
  } else if (key->Marshal() != hostKey_->Marshal()) {
    co_return base::Fail(base::Error("ssh: handshake failed: host key changed in a later key exchange"));
  }

  auto derive = [&](char iv, char k, char mac, const std::string& cipher,
                    const std::string& macName) -> base::Result<std::unique_ptr<PacketCipher>> {
    const CipherInfo* info = FindCipher(cipher);
    DirectionKeys keys;
    size_t ivSize = info != nullptr ? info->ivSize : 0, keySize = info != nullptr ? info->keySize : 0;
    for (auto [letter, size, into] : {std::tuple{iv, ivSize, &keys.iv}, std::tuple{k, keySize, &keys.key},
                                      std::tuple{mac, macName.empty() ? 0 : MacKeySize(macName), &keys.macKey}}) {
      if (size == 0) continue;
      auto material = DeriveKey(hash, secret->magnitude, h, letter, sessionId_, size);
      if (!material) return base::Fail(material.error());
      *into = std::move(*material);
    }
    return NewCipher(cipher, macName, keys);
  };
  auto out = derive('A', 'C', 'E', algos->cipherOut, algos->macOut);
  auto in = derive('B', 'D', 'F', algos->cipherIn, algos->macIn);
  OPENSSL_cleanse(h.data(), h.size());
  if (!out) co_return base::Fail(out.error());
  if (!in) co_return base::Fail(in.error());

  SendKex(WireWriter(kMsgNewKeys).Take(), std::move(*out));
  p = co_await next(kMsgNewKeys);
  if (!p) co_return base::Fail(p.error());
  transport_.SetReadCipher(std::move(*in));
  if (strict_) transport_.ResetReadSeq();
  algorithms_ = *algos;
  sentKexInit_ = false;
  bytesIn_ = 0;
  ++kexCount_;
  rekeyTimer_.cancel();
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<std::span<const uint8_t>>> HandshakeTransport::ReadPacket() {
  while (true) {
    auto p = co_await transport_.ReadPacket();
    if (!p) co_return p;
    bytesIn_ += p->size();
    uint8_t t = (*p)[0];
    switch (t) {
      case kMsgDisconnect: {
        auto d = DisconnectMsg::Parse(*p);
        if (!d) co_return base::Fail(d.error());
        co_return base::Fail(DisconnectError(*d));
      }
      case kMsgIgnore:
      case kMsgDebug: continue;
      case kMsgUnimplemented: {
        // We send nothing optional, so this only tells of a peer that is behind; go on.
        auto u = UnimplementedMsg::Parse(*p);
        if (!u) co_return base::Fail(u.error());
        continue;
      }
      case kMsgKexInit: {
        auto r = co_await RunKex(*p);
        if (!r) co_return base::Fail(r.error());
        continue;
      }
      default:
        if (kexCount_ == 0) co_return base::Fail(UnexpectedMessageError(kMsgKexInit, t));
        if (established_ && bytesIn_ > config_.rekeyThreshold) RequestKeyChange();
        co_return p;
    }
  }
}

asio::awaitable<void> HandshakeTransport::WriteLoop(std::shared_ptr<void> owner) {
  while (!closed_) {
    if (transport_.Pending() == 0) {
      co_await writeEvent_.Wait();
      continue;
    }
    bytesOut_ += transport_.Pending();
    auto [ec, n] = co_await transport_.WritePending();
    if (ec) {
      Fail(transport_.ErrorOf(ec));
      break;
    }
    roomEvent_.Notify();
    if (established_ && bytesOut_ > config_.rekeyThreshold) RequestKeyChange();
  }
}

bool HandshakeTransport::Seal(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  if (auto sealed = transport_.SealPending(head, body); !sealed) {
    Fail(sealed.error());
    return false;
  }
  if (Backlog() > kMaxQueuedOutHard) {
    Fail(base::Errorf("ssh: peer does not read: %d bytes waiting to be sent", int64_t(Backlog())));
    return false;
  }
  return true;
}

void HandshakeTransport::SealOut(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  // The writer starts on this packet before the caller reads on: on the round trip of a small
  // message, the send goes out before the next read's EAGAIN and epoll rounds.
  if (Seal(head, body)) writeEvent_.NotifyNow();
}

void HandshakeTransport::WritePacket(Bytes payload) {
  if (closed_) return;
  if (kexBlocked_) {
    queuedBytes_ += HeldCost(payload);
    queue_.push_back(std::move(payload));
    if (queuedBytes_ > kMaxQueuedOutHard)
      Fail(base::Errorf("ssh: peer does not read: %d bytes waiting to be sent", int64_t(Backlog())));
    return;
  }
  SealOut(payload);
  Wipe(payload);
}

void HandshakeTransport::WriteData(std::span<const uint8_t> head, std::span<const uint8_t> data) {
  if (closed_) return;
  if (kexBlocked_) {
    Bytes payload(head.begin(), head.end());
    payload.insert(payload.end(), data.begin(), data.end());
    WritePacket(std::move(payload));
    return;
  }
  SealOut(head, data);
}

void HandshakeTransport::SendKex(std::span<const uint8_t> payload, std::unique_ptr<PacketCipher> nextCipher) {
  if (closed_) return;
  if (!nextCipher) {
    SealOut(payload);
    return;
  }
  if (!Seal(payload)) return;
  transport_.SetWriteCipher(std::move(nextCipher));
  if (strict_) transport_.ResetWriteSeq();
  kexBlocked_ = false;
  bytesOut_ = 0;
  // What waited for the new keys goes out under them, in order, and in one write with NEWKEYS
  // (the first time: the service and the password requests).
  auto held = std::move(queue_);
  queue_.clear();
  queuedBytes_ = 0;
  for (auto& p : held)
    if (!closed_) Seal(p);
  for (auto& p : held) Wipe(p);
  if (!closed_) writeEvent_.NotifyNow();
  roomEvent_.Notify();
}

void HandshakeTransport::Fail(base::Error reason) {
  if (closed_) return;
  if (onWriteFailure_) onWriteFailure_(std::move(reason));
  Close();
}

void HandshakeTransport::Close() {
  if (closed_) return;
  closed_ = true;
  rekeyTimer_.cancel();
  transport_.Close();
  for (auto& p : queue_) Wipe(p);
  queue_.clear();
  queuedBytes_ = 0;
  transport_.DropPending();
  transport_.ClearKeys();
  writeEvent_.Notify();
  roomEvent_.Notify();
}

}  // namespace ssh
