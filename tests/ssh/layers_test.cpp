// Each layer of the client alone: the packet transport between two ends of a pipe, and two
// muxes joined by an in-memory packet seam, without a handshake or keys between them.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ssh/cipher.h"
#include "ssh/messages.h"
#include "ssh/mux.h"
#include "ssh/transport.h"
#include "tests/ssh/support.h"

namespace {

using namespace sshtest;
using namespace boost::asio::experimental::awaitable_operators;
using ssh::Bytes;

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 131 + (i >> 9));
  return b;
}

ssh::DirectionKeys KeysFor(const std::string& cipher, const std::string& mac) {
  const ssh::CipherInfo* info = ssh::FindCipher(cipher);
  ssh::DirectionKeys k;
  k.key = Pattern(info->keySize, 1);
  k.iv = Pattern(info->ivSize, 2);
  k.macKey = Pattern(ssh::MacKeySize(mac), 3);
  return k;
}

// Packets sealed by one transport are read whole and in order by the other, under every cipher
// we offer; a byte changed on the way fails the read instead of handing out other bytes.
TEST(TransportLayer, PacketsCrossUnderEveryCipherAndAChangedByteFails) {
  for (const std::string& cipher : ssh::SupportedCiphers()) {
    SCOPED_TRACE(cipher);
    const std::string mac = ssh::SupportedMacs().front();
    asio::io_context io;
    RunTest(io, [&]() -> asio::awaitable<void> {
      auto [a, b] = NewPipe(io.get_executor());
      ssh::Transport sender(a), receiver(b);
      auto out = ssh::NewCipher(cipher, mac, KeysFor(cipher, mac));
      auto in = ssh::NewCipher(cipher, mac, KeysFor(cipher, mac));
      EXPECT_TRUE(out && in);
      if (!out || !in) co_return;
      sender.SetWriteCipher(std::move(*out));
      receiver.SetReadCipher(std::move(*in));
      const std::vector<size_t> sizes = {1, 5, 16, 255, 4096, 32768, ssh::kMaxPayloadOut};
      for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_TRUE(sender.SealPending(Pattern(sizes[i], uint8_t(i))));
      }
      auto [ec, n] = co_await sender.WritePending();
      EXPECT_FALSE(ec);
      for (size_t i = 0; i < sizes.size(); ++i) {
        auto p = co_await receiver.ReadPacket();
        EXPECT_TRUE(p) << (p ? "" : p.error().Message());
        if (!p) co_return;
        EXPECT_EQ(Bytes(p->begin(), p->end()), Pattern(sizes[i], uint8_t(i))) << "packet " << i;
      }
      EXPECT_EQ(receiver.ReadSeq(), sizes.size());

      Bytes sealed;
      EXPECT_TRUE(sender.SealPacket(Pattern(100, 9), sealed));
      sealed[sealed.size() / 2] ^= 0x40;
      co_await a->Write(asio::buffer(sealed));
      auto bad = co_await receiver.ReadPacket();
      EXPECT_FALSE(bad);
    }());
  }
}

// Two ends of an in-memory packet seam. What one writes waits in the other's inbox; the writer's
// backlog is what the reader has not taken yet, so the channels' back-pressure works as it
// does over the network.
struct SeamShared {
  explicit SeamShared(const asio::any_io_executor& ex)
      : arrived{ssh::Event(ex), ssh::Event(ex)}, room{ssh::Event(ex), ssh::Event(ex)} {}
  std::deque<Bytes> inbox[2];
  size_t bytes[2] = {0, 0};
  ssh::Event arrived[2];
  ssh::Event room[2];
  bool closed = false;
};

class SeamEnd final : public ssh::PacketConn {
 public:
  SeamEnd(std::shared_ptr<SeamShared> s, int side) : s_(std::move(s)), side_(side) {}

  asio::awaitable<base::Result<std::span<const uint8_t>>> ReadPacket() override {
    auto s = s_;
    while (!s->closed && s->inbox[side_].empty()) co_await s->arrived[side_].Wait();
    if (s->closed) co_return base::Fail("seam closed");
    current_ = std::move(s->inbox[side_].front());
    s->inbox[side_].pop_front();
    s->bytes[side_] -= current_.size();
    s->room[1 - side_].Notify();
    co_return std::span<const uint8_t>(current_);
  }
  void WritePacket(Bytes payload) override {
    if (s_->closed) return;
    written.push_back(payload);
    const int to = 1 - side_;
    s_->bytes[to] += payload.size();
    s_->inbox[to].push_back(std::move(payload));
    s_->arrived[to].Notify();
  }
  void WriteData(std::span<const uint8_t> head, std::span<const uint8_t> data) override {
    Bytes p(head.begin(), head.end());
    p.insert(p.end(), data.begin(), data.end());
    WritePacket(std::move(p));
  }
  size_t Backlog() const override { return s_->bytes[1 - side_]; }
  asio::awaitable<void> WaitRoom() override { return s_->room[side_].Wait(); }
  void NotifyRoom() override { s_->room[side_].Notify(); }
  void Close() override {
    s_->closed = true;
    for (int i = 0; i < 2; ++i) {
      s_->arrived[i].Notify();
      s_->room[i].Notify();
    }
  }
  std::string RemoteAddress() const override { return "seam"; }

  // Everything this end wrote, for tests that read one mux's answers.
  std::vector<Bytes> written;

 private:
  std::shared_ptr<SeamShared> s_;
  int side_;
  Bytes current_;
};

struct MuxPair {
  explicit MuxPair(asio::io_context& io, ssh::MuxConfig a = {}, ssh::MuxConfig b = {}) {
    auto s = std::make_shared<SeamShared>(io.get_executor());
    seamA = std::make_shared<SeamEnd>(s, 0);
    seamB = std::make_shared<SeamEnd>(s, 1);
    muxA = std::make_shared<ssh::Mux>(seamA, io.get_executor(), std::move(a));
    muxB = std::make_shared<ssh::Mux>(seamB, io.get_executor(), std::move(b));
    muxA->Start();
    muxB->Start();
  }
  std::shared_ptr<SeamEnd> seamA, seamB;
  std::shared_ptr<ssh::Mux> muxA, muxB;
};

asio::awaitable<Bytes> ReadAll(base::Stream& s) {
  Bytes got;
  uint8_t buf[7000];
  for (;;) {
    auto [ec, n] = co_await s.ReadSome(asio::buffer(buf));
    got.insert(got.end(), buf, buf + n);
    if (ec) co_return got;
  }
}

// A channel carries megabytes both ways at once through windows and packets far smaller, then
// each direction ends on its own: EOF first, CLOSE after, and both muxes forget the channel.
TEST(MuxLayer, ChannelCarriesBothWaysThroughSmallWindowsThenEnds) {
  asio::io_context io;
  std::shared_ptr<ssh::Channel> accepted;
  ssh::MuxConfig server;
  server.channelHandler = [&](ssh::NewChannel open) {
    EXPECT_EQ(open.ChannelType(), "corvane-connect");
    EXPECT_EQ(open.ExtraData(), Bytes({1, 2, 3}));
    auto ch = open.Accept(20000, 3000);
    EXPECT_TRUE(ch);
    if (ch) accepted = *ch;
  };
  MuxPair pair(io, {}, std::move(server));
  const Bytes up = Pattern(3 << 20, 7), down = Pattern(1 << 20, 11);
  RunTest(io, [&]() -> asio::awaitable<void> {
    // Named: GCC 12 rejects a braced temporary inside a co_await expression.
    const Bytes extra = {1, 2, 3};
    auto opened = co_await pair.muxA->OpenChannel("corvane-connect", extra, 50000, 8000);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(accepted);
    if (!opened || !accepted) co_return;
    auto a = *opened;
    auto send = [](std::shared_ptr<ssh::Channel> ch, const Bytes& data) -> asio::awaitable<void> {
      auto [ec, n] = co_await ch->Write(asio::buffer(data));
      EXPECT_FALSE(ec);
      EXPECT_EQ(n, data.size());
      ch->ShutdownWrite();
    };
    auto both = co_await ((send(a, up) && ReadAll(*accepted)) && (send(accepted, down) && ReadAll(*a)));
    const Bytes& gotUp = std::get<0>(both);
    const Bytes& gotDown = std::get<1>(both);
    EXPECT_EQ(gotUp.size(), up.size());
    EXPECT_TRUE(gotUp == up);
    EXPECT_EQ(gotDown.size(), down.size());
    EXPECT_TRUE(gotDown == down);
    a->Close();
    accepted->Close();
    // Both CLOSEs cross, and then neither mux holds the channel.
    for (int i = 0; i < 100 && pair.muxA->ChannelCount() + pair.muxB->ChannelCount() > 0; ++i) {
      co_await asio::post(io, asio::use_awaitable);
    }
    EXPECT_EQ(pair.muxA->ChannelCount(), 0u);
    EXPECT_EQ(pair.muxB->ChannelCount(), 0u);
  }());
  // No packet was larger than the receiver allowed.
  for (const Bytes& p : pair.seamA.get()->written) {
    if (p[0] == ssh::kMsgChannelData) {
      EXPECT_LE(p.size(), 9u + 3000u);
    }
  }
  for (const Bytes& p : pair.seamB.get()->written) {
    if (p[0] == ssh::kMsgChannelData) {
      EXPECT_LE(p.size(), 9u + 8000u);
    }
  }
}

// The answers to an open: a refusal names its reason, no handler refuses, and no answer
// within the bound fails the open, after which a late acceptance is closed at once.
TEST(MuxLayer, OpenRefusedUnhandledOrUnanswered) {
  asio::io_context io;
  std::optional<ssh::NewChannel> undecided;
  std::string mode;
  ssh::MuxConfig server;
  server.channelHandler = [&](ssh::NewChannel open) {
    if (mode == "reject") open.Reject(ssh::kConnectionFailed, "nothing listens\n");
    if (mode == "keep") undecided.emplace(std::move(open));
  };
  ssh::MuxConfig client;
  client.channelOpenTimeout = std::chrono::milliseconds(50);
  MuxPair pair(io, std::move(client), std::move(server));
  RunTest(io, [&]() -> asio::awaitable<void> {
    mode = "reject";
    auto refused = co_await pair.muxA->OpenChannel("x", Bytes{}, 1000, 1000);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().Message(), "ssh: rejected: connect failed (nothing listens\\n)");
    }
    mode = "drop";
    auto dropped = co_await pair.muxA->OpenChannel("x", Bytes{}, 1000, 1000);
    EXPECT_FALSE(dropped);
    if (!dropped) {
      EXPECT_EQ(dropped.error().Message(), "ssh: rejected: administratively prohibited (not accepted)");
    }
    mode = "keep";
    auto late = co_await pair.muxA->OpenChannel("x", Bytes{}, 1000, 1000);
    EXPECT_FALSE(late);
    if (!late) {
      EXPECT_EQ(late.error().Message(), "ssh: no answer to the channel open within 50ms");
    }
    EXPECT_TRUE(undecided);
    if (!undecided) co_return;
    auto ch = undecided->Accept(1000, 1000);
    EXPECT_TRUE(ch);
    if (!ch) co_return;
    Bytes rest = co_await ReadAll(**ch);
    EXPECT_TRUE(rest.empty());
    EXPECT_FALSE(pair.muxA->Ended()) << pair.muxA->Reason().Message();
  }());
}

// One mux driven with raw packets: replies to requests leave in the order the requests came,
// whatever order the handler answers them in, and a dropped request is answered negatively.
TEST(MuxLayer, RepliesKeepTheOrderOfTheRequests) {
  asio::io_context io;
  std::vector<ssh::Request> held;
  ssh::MuxConfig config;
  config.globalRequestHandler = [&](ssh::Request r) { held.push_back(std::move(r)); };
  MuxPair pair(io, std::move(config));
  RunTest(io, [&]() -> asio::awaitable<void> {
    for (std::string type : {"first", "second", "third"}) {
      pair.seamB->WritePacket(ssh::GlobalRequestMsg{type, true, {}}.Marshal());
    }
    while (held.size() < 3) co_await asio::post(io, asio::use_awaitable);
    EXPECT_EQ(held[1].Type(), "second");
    held[2].Reply(true);
    held[1].Reply(true);
    EXPECT_TRUE(pair.seamA->written.empty());
    held[0] = ssh::Request({}, std::nullopt, 0, "none", false, {});  // the first, dropped
    co_await asio::post(io, asio::use_awaitable);
  }());
  std::vector<uint8_t> types;
  for (const Bytes& p : pair.seamA->written) types.push_back(p[0]);
  EXPECT_EQ(types, (std::vector<uint8_t>{ssh::kMsgRequestFailure, ssh::kMsgRequestSuccess, ssh::kMsgRequestSuccess}));
}

// Messages a peer must not send end the connection with a reason that names them.
TEST(MuxLayer, ProtocolFaultsEndTheConnection) {
  struct Case {
    Bytes packet;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {ssh::ChannelSimpleMsg{ssh::kMsgChannelEof, 7}.Marshal(), "ssh: invalid channel 7 (message type 96)"},
      {Bytes{200}, "ssh: unexpected message type 200"},
      {Bytes{ssh::kMsgChannelData, 0, 0}, ""},  // cut short: a parse error
      {ssh::ChannelOpenConfirmMsg{0, 5, 100, 100, {}}.Marshal(),
       "ssh: channel 0: open answer for a channel already open"},
      {ssh::WindowAdjustMsg{0, 0xffffffffu}.Marshal(), "ssh: channel 0: window adjust of 4294967295 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    asio::io_context io;
    ssh::MuxConfig server;
    server.channelHandler = [](ssh::NewChannel open) { (void)open.Accept(1000, 1000); };
    MuxPair pair(io, {}, std::move(server));
    RunTest(io, [&]() -> asio::awaitable<void> {
      // Channel 0 is open on both sides before the fault.
      auto ch = co_await pair.muxA->OpenChannel("x", Bytes{}, 1000, 1000);
      EXPECT_TRUE(ch);
      pair.seamB->WritePacket(c.packet);
      base::Error why = co_await pair.muxA->Wait();
      EXPECT_FALSE(why.Message().empty());
      EXPECT_EQ(why.Message().substr(0, c.reason.size()), c.reason);
      EXPECT_FALSE(why.Is(ssh::ErrClosed));
    }());
  }
}

}  // namespace
