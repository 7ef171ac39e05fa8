// A request from the server (RFC 4254 sections 4 and 5.4), global or for a channel, and the
// order its replies must keep.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "ssh/wire.h"

namespace ssh {

class Mux;

// Answer with Reply(); one dropped without an answer is answered negatively when it wants a
// reply. Replies go out in request order. It holds its mux weakly: one kept past the end of
// the connection answers nothing.
class Request {
 public:
  // Made by the mux and the channels as requests arrive; slot is its place in the reply order.
  Request(std::weak_ptr<Mux> mux, std::optional<uint32_t> channel, uint64_t slot, std::string type, bool wantReply,
          Bytes payload);
  // The reply owed moves with it: the moved-from request is inert, as if answered.
  Request(Request&& other) noexcept;
  // The request overwritten is answered first, as if dropped.
  Request& operator=(Request&& other) noexcept;
  ~Request();

  const std::string& Type() const { return type_; }
  bool WantReply() const { return wantReply_; }
  const Bytes& Payload() const { return payload_; }
  void Reply(bool ok, std::span<const uint8_t> payload = {});

 private:
  std::weak_ptr<Mux> mux_;
  std::optional<uint32_t> channel_;  // local id, or none for a global request
  uint64_t slot_ = 0;
  std::string type_;
  bool wantReply_ = false;
  bool answered_ = false;
  Bytes payload_;
};

using RequestHandler = std::function<void(Request)>;

// Replies held back until the earlier requests are answered.
class ReplyOrder {
 public:
  // The slot of the next request that wants a reply.
  uint64_t Assign() { return assigned_++; }
  // Puts the reply of slot in place; send gets every reply now due, in order.
  template <typename Send>
  void Put(uint64_t slot, Bytes reply, Send&& send) {
    ready_[slot] = std::move(reply);
    for (auto it = ready_.find(next_); it != ready_.end(); it = ready_.find(next_)) {
      send(std::move(it->second));
      ready_.erase(it);
      ++next_;
    }
  }

 private:
  uint64_t next_ = 0;      // slot of the next reply to send
  uint64_t assigned_ = 0;  // slots handed out
  std::unordered_map<uint64_t, Bytes> ready_;
};

}  // namespace ssh
