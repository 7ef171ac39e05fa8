// The packet transport (RFC 4253 sections 4.2 and 6): it owns the stream, the ciphers and the
// sequence numbers of both directions, and turns the stream into the identification exchange
// and protected binary packets. One reader and one writer at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "base/error.h"
#include "base/stream.h"
#include "ssh/cipher.h"
#include "ssh/wire.h"

namespace ssh {

// RFC 4253 section 4.2: an identification line is at most 255 bytes with its CR LF.
inline constexpr size_t kMaxVersionLine = 255;
// Lines the server may send before its identification, and their total size.
inline constexpr size_t kMaxPreambleLines = 1024;
inline constexpr size_t kMaxPreambleBytes = 64 * 1024;

// A growable byte buffer whose new room is left uninitialised: sealing overwrites all of it.
class OutBuffer {
 public:
  // n more bytes at the end.
  uint8_t* Extend(size_t n);
  // Gives back the last n bytes.
  void Shrink(size_t n) { size_ -= n; }
  const uint8_t* Data() const { return data_.get(); }
  size_t Size() const { return size_; }
  void Clear() { size_ = 0; }
  void Swap(OutBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0, capacity_ = 0;
};

class Transport {
 public:
  explicit Transport(std::shared_ptr<base::Stream> stream);

  std::string RemoteAddress() const { return stream_->RemoteAddress(); }
  // Ends a read or write waiting on the stream.
  void Close() { stream_->Close(); }

  // Puts our identification line into the pending output, before any packet: the packets
  // sealed after it leave in the same write, without waiting for the peer's line (RFC 4253
  // section 4.2 allows it).
  base::Result<void> QueueVersion(const std::string& ours);
  // Reads the peer's identification (without CR LF). A client insists on a version 2 server; a
  // test server takes any "SSH-" line.
  boost::asio::awaitable<base::Result<std::string>> ReadVersion(bool requireV2 = true);
  // Sends ours, then reads the peer's.
  boost::asio::awaitable<base::Result<std::string>> ExchangeVersions(const std::string& ours, bool requireV2 = true);

  // Reads one packet; the payload stays valid until the next read.
  boost::asio::awaitable<base::Result<std::span<const uint8_t>>> ReadPacket();

  // Protects payload with the current output cipher, appends it to out and counts it. On an
  // error nothing is appended, and the transport must not send again.
  base::Result<void> SealPacket(std::span<const uint8_t> payload, Bytes& out);
  // The same for the payload head followed by body, appended to the pending output.
  base::Result<void> SealPending(std::span<const uint8_t> head, std::span<const uint8_t> body = {});
  // Sealed bytes not yet taken for writing.
  size_t Pending() const { return pending_.Size(); }
  // Hands the pending output over for one write; it stays valid until the next call.
  std::span<const uint8_t> TakePending();
  // Writes all the pending output in one write: fewer system calls than one per packet. The
  // stream's own write, handed back as it stands, so that no coroutine frame is added per write.
  boost::asio::awaitable<base::IoResult> WritePending() {
    auto out = TakePending();
    return stream_->Write(boost::asio::buffer(out.data(), out.size()));
  }
  // The error text for a failed read or write on the stream.
  base::Error ErrorOf(const boost::system::error_code& ec) const;
  void DropPending() { pending_.Clear(); }

  void SetReadCipher(std::unique_ptr<PacketCipher> c) { readCipher_ = std::move(c); }
  void SetWriteCipher(std::unique_ptr<PacketCipher> c) { writeCipher_ = std::move(c); }
  void ResetReadSeq() { readSeq_ = 0; }
  void ResetWriteSeq() { writeSeq_ = 0; }
  uint32_t ReadSeq() const { return readSeq_; }
  uint32_t WriteSeq() const { return writeSeq_; }
  // Drops the ciphers, and with them the key material.
  void ClearKeys();

 private:
  // Ensures n bytes are buffered after inStart_.
  boost::asio::awaitable<base::Result<void>> Fill(size_t n);

  std::shared_ptr<base::Stream> stream_;
  std::unique_ptr<PacketCipher> readCipher_, writeCipher_;
  uint32_t readSeq_ = 0, writeSeq_ = 0;
  Bytes in_;
  size_t inStart_ = 0, inEnd_ = 0;
  // Packets sealed and waiting, and the batch the stream is writing (double buffered, so
  // that sealing goes on during a write).
  OutBuffer pending_, writing_;
};

// The error text for a failed read or write on the stream: the stream's own account of the
// error where it has one, else the code's message.
base::Error StreamError(const base::Stream& stream, const boost::system::error_code& ec);

}  // namespace ssh
