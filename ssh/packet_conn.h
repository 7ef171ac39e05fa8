// The seam under the connection layer: what the channel mux needs of the layers below it, which
// run the key exchanges and the encryption out of its sight. The handshake layer implements it
// over the network; tests put two muxes on an in-memory pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "ssh/wire.h"

namespace ssh {

// Output waiting to be written beyond which channel writers wait.
inline constexpr size_t kMaxQueuedOut = 1 << 20;

class PacketConn {
 public:
  virtual ~PacketConn() = default;

  // The next packet for the layers above; the payload stays valid until the next read. After
  // Close() reads fail.
  virtual boost::asio::awaitable<base::Result<std::span<const uint8_t>>> ReadPacket() = 0;
  // Queues a packet; it goes out in order with everything written before.
  virtual void WritePacket(Bytes payload) = 0;
  // The same for channel data given as message head and data, without joining them first.
  virtual void WriteData(std::span<const uint8_t> head, std::span<const uint8_t> data) = 0;
  // Back-pressure: output written and not yet handed to the network, and a wait that completes
  // once it has drained or something else worth a writer's look happened (NotifyRoom).
  virtual size_t Backlog() const = 0;
  virtual boost::asio::awaitable<void> WaitRoom() = 0;
  virtual void NotifyRoom() = 0;
  // Ends the connection below: a waiting read fails, output is dropped.
  virtual void Close() = 0;
  virtual std::string RemoteAddress() const = 0;
};

}  // namespace ssh
