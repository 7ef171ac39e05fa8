/*
 * Turns a byte stream into an identification line followed by packets, in both directions. Input
 * collects in in_, where Fill() makes enough bytes available and the read cipher opens each
 * packet; output is sealed into pending_, which TakePending() swaps with writing_ for one large
 * write. Each direction has its own cipher and sequence number, and the number advances only after
 * a packet succeeds. The identification must pass before the first packet, as both share these
 * buffers.
 */
#include "ssh/transport.h"

#include <openssl/crypto.h>

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/gotext.h"

namespace ssh {

namespace asio = boost::asio;

namespace {
// The input buffer, and the least room a read is given: reads of many packets at a time,
// and a packet's partial tail moved to the front once per buffer rather than once per read.
constexpr size_t kReadBuffer = 256 * 1024;
constexpr size_t kMinRead = 16 * 1024;
}  // namespace

base::Error StreamError(const base::Stream& stream, const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return base::Error("EOF");
  // What the stream says of its end (a WebSocket close message) is handed up as it stands,
  // as Go's SSH library hands up its connection's errors.
  if (std::string text = stream.DescribeError(ec); !text.empty()) return base::Error(std::move(text));
  return base::Errorf("ssh: connection lost: %s", base::ErrorCodeText(ec));
}

Transport::Transport(std::shared_ptr<base::Stream> stream)
    : stream_(std::move(stream)), readCipher_(NewNoneCipher()), writeCipher_(NewNoneCipher()) {}

void Transport::ClearKeys() {
  // Replaced rather than set to null, because the packet methods call through these pointers
  // without a check.
  readCipher_ = NewNoneCipher();
  writeCipher_ = NewNoneCipher();
}

// May move or reallocate in_, so spans into it from before the call are no longer valid.
asio::awaitable<base::Result<void>> Transport::Fill(size_t n) {
  while (inEnd_ - inStart_ < n) {
    if (inStart_ == inEnd_) inStart_ = inEnd_ = 0;
    // Makes room when n bytes cannot fit behind inStart_ or the free tail is too short for a
    // worthwhile read.
    if (in_.size() - inStart_ < n || in_.size() - inEnd_ < kMinRead) {
      if (inStart_ > 0) {
        std::memmove(in_.data(), in_.data() + inStart_, inEnd_ - inStart_);
        inEnd_ -= inStart_;
        inStart_ = 0;
      }
      // For n = 35000 an empty buffer becomes 262144 bytes, as 51384 is less. That size then
      // serves every n up to 245760. Since fewer than n bytes are held here, more than kMinRead
      // stay free.
      if (in_.size() < n + kMinRead) in_.resize(std::max(n + kMinRead, kReadBuffer));
    }
    auto [ec, got] = co_await stream_->ReadSome(asio::buffer(in_.data() + inEnd_, in_.size() - inEnd_));
    if (ec) co_return base::Fail(StreamError(*stream_, ec));
    // A read of nothing is not the end of the stream: read again.
    inEnd_ += got;
  }
  co_return base::Result<void>{};
}

base::Result<void> Transport::QueueVersion(const std::string& ours) {
  // The 2 stands for CR LF, so ours may have at most 253 bytes. A line break inside it would end
  // the line early.
  if (ours.size() + 2 > kMaxVersionLine || ours.find_first_of("\r\n") != std::string::npos || !ours.starts_with("SSH-"))
    return base::Fail(base::Errorf("ssh: invalid client identification %s", ours));
  std::string line = ours + "\r\n";
  std::memcpy(pending_.Extend(line.size()), line.data(), line.size());
  return {};
}

asio::awaitable<base::Result<std::string>> Transport::ExchangeVersions(const std::string& ours, bool requireV2) {
  auto queued = QueueVersion(ours);
  if (!queued) co_return base::Fail(queued.error());
  auto [ec, n] = co_await WritePending();
  if (ec) co_return base::Fail(StreamError(*stream_, ec));
  co_return co_await ReadVersion(requireV2);
}

asio::awaitable<base::Result<std::string>> Transport::ReadVersion(bool requireV2) {
  size_t lines = 0, total = 0;
  while (true) {
    std::string current;
    while (true) {
      // Fill() reads ahead in bulk and returns at once while bytes remain. What follows the line
      // stays in in_ for ReadPacket().
      auto filled = co_await Fill(1);
      if (!filled) co_return base::Fail(filled.error());
      char c = char(in_[inStart_++]);
      ++total;
      if (c == '\n') break;
      current += c;
      // 253 characters and a CR make 254, and the LF then ends the line in time; a 255th byte
      // before the LF fails. Other lines are bounded only by the total.
      if (current.size() >= kMaxVersionLine && current.starts_with("SSH-"))
        co_return base::Fail(base::Errorf("ssh: server identification longer than %d bytes", int(kMaxVersionLine)));
      if (total > kMaxPreambleBytes)
        co_return base::Fail(base::Errorf("ssh: no identification in the first %d bytes", int(kMaxPreambleBytes)));
    }
    // A line ending in a bare LF is accepted too.
    if (!current.empty() && current.back() == '\r') current.pop_back();
    if (current.starts_with("SSH-")) {
      // By RFC 4253, 1.99 marks a server that speaks version 2 and also older versions.
      if (requireV2 && !current.starts_with("SSH-2.0-") && !current.starts_with("SSH-1.99-"))
        co_return base::Fail(base::Errorf("ssh: incompatible server version %s", base::EscapePeerText(current)));
      co_return current;
    }
    if (++lines > kMaxPreambleLines)
      co_return base::Fail(base::Errorf("ssh: more than %d lines before the identification", int(kMaxPreambleLines)));
  }
}

asio::awaitable<base::Result<std::span<const uint8_t>>> Transport::ReadPacket() {
  // A packet already buffered whole is taken without a call into Fill.
  size_t first = readCipher_->FirstBlockSize();
  if (inEnd_ - inStart_ < first) {
    auto f = co_await Fill(first);
    if (!f) co_return base::Fail(f.error());
  }
  // The first block is enough for the cipher to tell how many bytes of the packet follow.
  auto rest = readCipher_->RestSize(readSeq_, {in_.data() + inStart_, first});
  if (!rest) co_return base::Fail(rest.error());
  if (inEnd_ - inStart_ < first + *rest) {
    auto f = co_await Fill(first + *rest);
    if (!f) co_return base::Fail(f.error());
  }
  // Formed only after the second Fill(), which may have moved the buffer.
  std::span<uint8_t> packet(in_.data() + inStart_, first + *rest);
  // Only the offset moves; the bytes stay in place until the next Fill().
  inStart_ += packet.size();
  auto payload = readCipher_->Open(readSeq_, packet);
  if (!payload) co_return base::Fail(payload.error());
  // Callers can therefore read the message type from the first byte without a length check.
  if (payload->empty()) co_return base::Fail(base::Error("ssh: empty packet"));
  ++readSeq_;
  co_return *payload;
}

base::Result<void> Transport::SealPacket(std::span<const uint8_t> payload, Bytes& out) {
  auto sealed = writeCipher_->Seal(writeSeq_, payload, out);
  if (sealed) ++writeSeq_;
  return sealed;
}

base::Result<void> Transport::SealPending(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  const size_t n = writeCipher_->SealedSize(head.size() + body.size());
  // p holds only until the next Extend(), which may reallocate.
  uint8_t* p = pending_.Extend(n);
  auto sealed = writeCipher_->SealInto(writeSeq_, head, body, p);
  if (!sealed) {
    // Half sealed, the packet may hold plaintext: it goes before the writer can take it.
    OPENSSL_cleanse(p, n);
    pending_.Shrink(n);
    return sealed;
  }
  ++writeSeq_;
  return sealed;
}

std::span<const uint8_t> Transport::TakePending() {
  // The previous write must have finished: its buffer becomes pending_ and is overwritten by the
  // next packets. Clear() keeps the capacity, so the two buffers are reused in turn.
  writing_.Swap(pending_);
  pending_.Clear();
  return {writing_.Data(), writing_.Size()};
}

base::Error Transport::ErrorOf(const boost::system::error_code& ec) const { return StreamError(*stream_, ec); }

uint8_t* OutBuffer::Extend(size_t n) {
  if (capacity_ - size_ < n) {
    // At least doubles, so that repeated appends stay cheap: with 60000 of 65536 bytes used, 10000
    // more give a capacity of 131072.
    size_t capacity = std::max({capacity_ * 2, size_ + n, size_t(64 * 1024)});
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[capacity]);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = capacity;
  }
  uint8_t* p = data_.get() + size_;
  size_ += n;
  return p;
}

}  // namespace ssh
