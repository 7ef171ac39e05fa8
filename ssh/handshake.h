// The handshake layer, between the packet transport and everything above it: it alone runs key
// exchanges, the first and every later one, and holds back other output while one runs. Above
// it, packets are written and read as if keys never changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "base/stream.h"
#include "ssh/algorithms.h"
#include "ssh/event.h"
#include "ssh/kex.h"
#include "ssh/keys.h"
#include "ssh/messages.h"
#include "ssh/packet_conn.h"
#include "ssh/transport.h"

namespace ssh {

// Output that may pile up while the peer does not read: beyond it the connection ends.
inline constexpr size_t kMaxQueuedOutHard = 16 << 20;

using HostKeyCallback = std::function<base::Result<void>(const std::string& hostname, const std::string& remoteAddress,
                                                         const PublicKey& key)>;

// What became of the key exchange packet we send with our first KEXINIT, on a guess.
enum class KexGuess {
  kNone,   // not sent, or the server's KEXINIT has not come yet
  kRight,  // the server took it: the first key exchange needed no packet more
  kWrong,  // the server dropped it, and we sent one for the negotiated method
};

struct HandshakeConfig {
  std::string hostname;
  std::string clientVersion;
  HostKeyCallback hostKeyCallback;
  uint64_t rekeyThreshold = 0;
  // A later key exchange that is not done this long after it began ends the connection (the
  // first one's deadline is the connection's own); zero: none.
  std::chrono::steady_clock::duration rekeyTimeout{};
  // Empty lists mean our defaults, in our order of preference.
  std::vector<std::string> kexAlgorithms, hostKeyAlgorithms, ciphers, macs;
};

// A part of the connection that owns it: the writer task holds that owner (given to Start), so
// that both live until the task has seen Close(). Everything runs on the stream's executor.
class HandshakeTransport final : public PacketConn, private KexConn {
 public:
  HandshakeTransport(std::shared_ptr<base::Stream> stream, HandshakeConfig config, boost::asio::any_io_executor ex);
  ~HandshakeTransport() override;
  HandshakeTransport(const HandshakeTransport&) = delete;
  HandshakeTransport& operator=(const HandshakeTransport&) = delete;

  // Called once, on the network thread, when writing fails (a seal, the stream, or a peer that
  // does not read); the owner ends the connection, and with it calls Close().
  void OnWriteFailure(std::function<void(base::Error)> f) { onWriteFailure_ = std::move(f); }

  // Sends our identification, our KEXINIT and our guessed key exchange packet in one write,
  // starts the writer, and reads the server's identification. The first key exchange runs
  // inside the first ReadPacket; what is written until it is done waits for its keys.
  boost::asio::awaitable<base::Result<void>> Start(std::shared_ptr<void> owner);
  // The connection is set up: from now on, traffic beyond the threshold starts a new key
  // exchange, and so does RequestKeyChange.
  void SetEstablished() { established_ = true; }

  // Reads the next packet that is not a transport message (those are handled here, key
  // exchanges run here); the payload stays valid until the next read.
  boost::asio::awaitable<base::Result<std::span<const uint8_t>>> ReadPacket() override;
  // Seals payload at once, or holds it while a key exchange blocks ordinary output.
  void WritePacket(Bytes payload) override;
  // The same for channel data given as message head and data, sealed without a copy first.
  void WriteData(std::span<const uint8_t> head, std::span<const uint8_t> data) override;
  // A packet that holds a secret: wiped once sealed, or dropped unsent.
  void WriteSecretPacket(Bytes payload);
  // Output not yet handed to the stream: held back and sealed.
  size_t Backlog() const override { return queuedBytes_ + transport_.Pending(); }
  // Completes once output has drained, or something else worth a writer's look happened.
  boost::asio::awaitable<void> WaitRoom() override { return roomEvent_.Wait(); }
  void NotifyRoom() override { roomEvent_.Notify(); }

  // Starts a new key exchange unless one is running.
  void RequestKeyChange();
  // Closes the stream, which ends a read or write waiting on it; the handshake goes on failing.
  void CloseStream() { transport_.Close(); }
  // Closes the stream and drops the output and the keys; the writer ends.
  void Close() override;

  std::string RemoteAddress() const override { return transport_.RemoteAddress(); }
  const std::string& ServerVersion() const { return serverVersion_; }
  const Bytes& SessionId() const { return sessionId_; }
  const Algorithms& Negotiated() const { return algorithms_; }
  bool StrictKex() const { return strict_; }
  // Key exchanges completed, the first included.
  int KeyExchanges() const { return kexCount_; }
  KexGuess FirstKexGuess() const { return firstKexGuess_; }

 private:
  boost::asio::awaitable<void> WriteLoop(std::shared_ptr<void> owner);
  // One key exchange, from the server's KEXINIT to both NEWKEYS.
  boost::asio::awaitable<base::Result<void>> RunKex(std::span<const uint8_t> serverKexInit);
  // The method of this exchange: our guess where it holds, else the negotiated one, whose
  // first packet is still to be sent.
  struct PickedKex {
    std::unique_ptr<KexMethod> method;
    bool sent;
  };
  base::Result<PickedKex> PickKexMethod(const KexInitMsg& theirs, const std::string& negotiated);
  // The server's key from an exchange: its signature over H, then the caller's judgement the
  // first time, the same key every later time.
  base::Result<void> CheckHostKey(const KexResult& result, const std::string& algorithm, bool first);
  void SendKexPacket(std::span<const uint8_t> payload) override;
  boost::asio::awaitable<base::Result<std::span<const uint8_t>>> ReadKexPacket(uint8_t expected) override;
  void SendKexInit();
  // Ends the connection unless the later key exchange running now is done in time.
  void StartRekeyDeadline();
  // Key exchange messages go out at once; nextCipher is installed right after (NEWKEYS),
  // which releases the output held back.
  void SendKex(std::span<const uint8_t> payload, std::unique_ptr<PacketCipher> nextCipher = nullptr);
  void Write(Bytes payload, bool secret);
  void SealOut(std::span<const uint8_t> head, std::span<const uint8_t> body = {});
  // Seals without waking the writer; false when sealing failed and the connection ends.
  bool Seal(std::span<const uint8_t> head, std::span<const uint8_t> body = {});
  void Fail(base::Error reason);

  HandshakeConfig config_;
  boost::asio::any_io_executor ex_;
  Transport transport_;
  std::function<void(base::Error)> onWriteFailure_;
  bool closed_ = false;
  bool established_ = false;

  std::string serverVersion_;
  Bytes sessionId_;
  std::optional<PublicKey> hostKey_;
  Algorithms algorithms_;
  Bytes ourKexInit_;
  KexInitMsg ourKexInitMsg_;
  bool sentKexInit_ = false;
  std::unique_ptr<KexMethod> guess_;  // the method of our guessed packet, until the server's KEXINIT
  KexGuess firstKexGuess_ = KexGuess::kNone;
  bool kexBlocked_ = false;  // non-kex output waits until our NEWKEYS is out
  bool kexLenient_ = true;   // IGNORE and DEBUG may come between the exchange's messages
  bool skipGuess_ = false;   // the server's wrongly guessed packet is still to come
  bool strict_ = false;
  int kexCount_ = 0;
  uint64_t bytesIn_ = 0, bytesOut_ = 0;  // since the last key exchange

  struct Held {
    Bytes payload;
    bool secret;
  };
  std::deque<Held> queue_;  // held back during a key exchange
  size_t queuedBytes_ = 0;  // what the queue costs in memory, not only its payload bytes
  boost::asio::steady_timer rekeyTimer_;
  Event writeEvent_;  // output sealed
  Event roomEvent_;   // output drained, for channel writers
};

}  // namespace ssh
