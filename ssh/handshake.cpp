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

// Secret payloads are wiped once sealed or dropped.
void Wipe(Bytes& payload, bool secret) {
  if (secret) OPENSSL_cleanse(payload.data(), payload.size());
}

// What a packet held back costs: its slot in the queue and its buffer as the allocator hands it
// out (a header word, 16-byte steps, 32 bytes at least). A flood of one-byte replies during a
// stalled key exchange is charged its memory, not its payload.
size_t HeldCost(const Bytes& payload, size_t slot) {
  return slot + std::max<size_t>(32, (payload.capacity() + sizeof(size_t) + 15) / 16 * 16);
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
  for (auto& p : queue_) Wipe(p.payload, p.secret);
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
  if (guess_) SendKex(guess_->InitPacket());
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
  auto method = PickKexMethod(*theirs, algos->kex);
  if (!method) co_return base::Fail(method.error());
  const bool initSent = method->sent;
  // During the first exchange under strict rules nothing but its own messages may arrive.
  kexLenient_ = !(strict_ && first);
  auto result = co_await method->method->Client(
      *this, KexMagics{config_.clientVersion, serverVersion_, ourKexInit_, serverKexInit}, initSent);
  if (!result) co_return base::Fail(result.error());
  auto checked = CheckHostKey(*result, algos->hostKey, first);
  if (!checked) co_return checked;
  if (first) sessionId_ = result->exchangeHash;
  auto keys = DeriveKeys(*result, sessionId_, *algos);
  if (!keys) co_return base::Fail(keys.error());

  SendKex(WireWriter(kMsgNewKeys).Take(), std::move(keys->out));
  auto p = co_await ReadKexPacket(kMsgNewKeys);
  if (!p) co_return base::Fail(p.error());
  transport_.SetReadCipher(std::move(keys->in));
  if (strict_) transport_.ResetReadSeq();
  algorithms_ = *algos;
  sentKexInit_ = false;
  bytesIn_ = 0;
  ++kexCount_;
  rekeyTimer_.cancel();
  co_return base::Result<void>{};
}

base::Result<HandshakeTransport::PickedKex> HandshakeTransport::PickKexMethod(const KexInitMsg& theirs,
                                                                              const std::string& negotiated) {
  // A guess, ours or the server's, holds where the first key exchange and host key algorithms
  // of both lists are the same (RFC 4253 section 7; the rule of OpenSSH and Go too).
  const KexInitMsg& ours = ourKexInitMsg_;
  const bool firstsAgree = !theirs.kexAlgos.empty() && !ours.kexAlgos.empty() &&
                           theirs.kexAlgos[0] == ours.kexAlgos[0] && !theirs.hostKeyAlgos.empty() &&
                           !ours.hostKeyAlgos.empty() && theirs.hostKeyAlgos[0] == ours.hostKeyAlgos[0];
  // The packet after a wrongly guessing server's KEXINIT is dropped unread, whatever its type.
  skipGuess_ = theirs.firstKexFollows && !firstsAgree;
  PickedKex picked{std::move(guess_), false};
  if (picked.method) {
    firstKexGuess_ = firstsAgree ? KexGuess::kRight : KexGuess::kWrong;
    if (firstsAgree) {
      picked.sent = true;
      return picked;
    }
  }
  auto fresh = NewKexMethod(negotiated);
  if (!fresh) return base::Fail(fresh.error());
  picked.method = std::move(*fresh);
  return picked;
}

base::Result<void> HandshakeTransport::CheckHostKey(const KexResult& result, const std::string& algorithm, bool first) {
  auto key = PublicKey::Parse(result.hostKey);
  if (!key) return base::Fail(key.error());
  if (key->Type() != KeyTypeFor(algorithm))
    return base::Fail(base::Errorf("ssh: host key type %s does not match the negotiated %s", key->Type(), algorithm));
  // The signature proves the server holds the key; only then does the caller judge the key.
  auto verified = key->Verify(algorithm, result.exchangeHash, result.signature);
  if (!verified) return base::Fail(base::Errorf("ssh: handshake failed: %w", verified.error()));
  if (first) {
    auto accepted = config_.hostKeyCallback(config_.hostname, transport_.RemoteAddress(), *key);
    if (!accepted) return base::Fail(base::Errorf("ssh: handshake failed: %w", accepted.error()));
    hostKey_ = *key;
  } else if (key->Marshal() != hostKey_->Marshal()) {
    return base::Fail(base::Error("ssh: handshake failed: host key changed in a later key exchange"));
  }
  return {};
}

void HandshakeTransport::SendKexPacket(std::span<const uint8_t> payload) { SendKex(payload); }

asio::awaitable<base::Result<std::span<const uint8_t>>> HandshakeTransport::ReadKexPacket(uint8_t expected) {
  while (true) {
    auto p = co_await transport_.ReadPacket();
    if (!p) co_return p;
    const uint8_t t = (*p)[0];
    if (t == kMsgDisconnect) {
      auto d = DisconnectMsg::Parse(*p);
      if (!d) co_return base::Fail(d.error());
      co_return base::Fail(DisconnectError(*d));
    }
    if (kexLenient_ && (t == kMsgIgnore || t == kMsgDebug)) continue;
    if (skipGuess_) {
      skipGuess_ = false;
      continue;
    }
    if (t != expected) co_return base::Fail(UnexpectedMessageError(expected, t));
    co_return p;
  }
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

void HandshakeTransport::WritePacket(Bytes payload) { Write(std::move(payload), false); }

void HandshakeTransport::WriteSecretPacket(Bytes payload) { Write(std::move(payload), true); }

void HandshakeTransport::Write(Bytes payload, bool secret) {
  if (closed_) {
    Wipe(payload, secret);
    return;
  }
  if (kexBlocked_) {
    queuedBytes_ += HeldCost(payload, sizeof(Held));
    queue_.push_back(Held{std::move(payload), secret});
    if (queuedBytes_ > kMaxQueuedOutHard)
      Fail(base::Errorf("ssh: peer does not read: %d bytes waiting to be sent", int64_t(Backlog())));
    return;
  }
  SealOut(payload);
  Wipe(payload, secret);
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
    if (!closed_) Seal(p.payload);
  for (auto& p : held) Wipe(p.payload, p.secret);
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
  for (auto& p : queue_) Wipe(p.payload, p.secret);
  queue_.clear();
  queuedBytes_ = 0;
  transport_.DropPending();
  transport_.ClearKeys();
  writeEvent_.Notify();
  roomEvent_.Notify();
}

}  // namespace ssh
