// The client against a scripted server on an in-memory pipe: protocol violations end the
// connection with a clear error, and nothing a peer sends makes the client crash, hang or
// hold unbounded state.
#include <malloc.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/format.h"
#include "ssh/client.h"
#include "ssh/messages.h"
#include "tests/ssh/fake_server.h"
#include "tests/ssh/hex.h"
#include "tests/ssh/support.h"

namespace sshtest {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using ::testing::HasSubstr;
using ConnResult = base::Result<std::shared_ptr<ssh::Conn>>;

// The base configuration that tests copy and adjust. It accepts any host key, so a test about host
// keys has to put in its own callback.
ssh::ClientConfig Config() {
  ssh::ClientConfig c;
  c.clientVersion = "SSH-corvane-v0.1-client";
  c.handshakeTimeout = std::chrono::seconds(20);
  c.hostKeyCallback = [](const std::string&, const std::string&, const ssh::PublicKey&) -> base::Result<void> {
    return {};
  };
  return c;
}

// The client's end of the pipe, keeping a copy of all the client wrote.
class Recorder final : public base::Stream {
 public:
  explicit Recorder(std::shared_ptr<base::Stream> s) : s_(std::move(s)) {}
  asio::awaitable<base::IoResult> ReadSome(asio::mutable_buffer buf) override { return s_->ReadSome(buf); }
  asio::awaitable<base::IoResult> Write(asio::const_buffer buf) override {
    // Recorded before the write is passed on, so the copy also holds bytes whose write then fails.
    written.append(static_cast<const char*>(buf.data()), buf.size());
    writes.emplace_back(static_cast<const char*>(buf.data()), buf.size());
    return s_->Write(buf);
  }
  void ShutdownWrite() override { s_->ShutdownWrite(); }
  void Close() override { s_->Close(); }
  std::string RemoteAddress() const override { return s_->RemoteAddress(); }

  std::string written;
  // The boundaries between writes are kept because the handshake test counts how many the client
  // needs.
  std::vector<std::string> writes;  // each write on its own

 private:
  std::shared_ptr<base::Stream> s_;
};

// Client and fake server on one pipe, each side's handshake run together.
struct Pair {
  // The ends are kept beside the objects using them so that a script can close or half-close one
  // side, or change how the client's end reads, in the middle of a connection.
  std::shared_ptr<PipeEnd> clientEnd, serverEnd;
  std::shared_ptr<Recorder> recorder;
  std::unique_ptr<FakeServer> server;
  std::shared_ptr<ssh::Conn> conn;

  asio::awaitable<bool> Start(ssh::ClientConfig cfg = Config()) {
    auto ends = NewPipe(co_await asio::this_coro::executor);
    clientEnd = ends.first;
    serverEnd = ends.second;
    recorder = std::make_shared<Recorder>(clientEnd);
    server = std::make_unique<FakeServer>(serverEnd);
    // Both handshakes have to run at once, since each waits for the other's messages. A returned
    // error is an ordinary value to the && operator and does not cancel the other side.
    auto [c, s] = co_await (ssh::NewClientConn(recorder, "fake", std::move(cfg)) && server->Handshake());
    // EXPECT is used in these coroutines because ASSERT contains a plain return, which a coroutine
    // cannot have. The text after << is evaluated only when the check fails, so error() is not
    // asked of a success.
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    if (!c || !s) co_return false;
    conn = *c;
    co_return true;
  }

  // Opens a channel from the client; the server confirms with the given window.
  asio::awaitable<std::shared_ptr<ssh::Channel>> Open(uint32_t window, uint32_t maxPacket,
                                                      uint32_t serverWindow = 1 << 20,
                                                      ssh::RequestHandler requests = {}) {
    // Answers the client's open. The server calls the channel 500 and takes packets of up to 32768
    // bytes; the client's own number, read from the open, is what the server's messages must be
    // addressed to.
    auto confirm = [&]() -> asio::awaitable<uint32_t> {
      auto open = co_await server->ReadType(ssh::kMsgChannelOpen);
      auto m = ssh::ChannelOpenMsg::Parse(*open);
      co_await server->Send(ssh::ChannelOpenConfirmMsg{m->senderId, 500, serverWindow, 32768, {}}.Marshal());
      co_return m->senderId;
    };
    // The open waits for its confirmation, so the two run together.
    auto [ch, id] =
        co_await (conn->OpenChannel("corvane-connect", {}, window, maxPacket, std::move(requests)) && confirm());
    EXPECT_TRUE(ch.has_value());
    // The first channel of a fresh connection has number 0. Tests rely on this when they send to
    // channel 0, so this helper is meant for one call on each Pair.
    EXPECT_EQ(id, 0u);
    co_return ch ? *ch : nullptr;
  }
};

// The server's side of a handshake; a failed one closes its end, so that the client is not left
// waiting on it.
asio::awaitable<base::Result<void>> ServerHandshake(FakeServer& server, const std::shared_ptr<PipeEnd>& end) {
  auto r = co_await server.Handshake();
  if (!r) end->Close();
  co_return r;
}

// A channel data message of n bytes addressed by the client's channel number. It is the n bytes
// that count against the window, not the message around them.
ssh::Bytes Data(uint32_t channel, size_t n) {
  return ssh::WireWriter(ssh::kMsgChannelData).Uint32(channel).String(ssh::Bytes(n, 'x')).Take();
}

TEST(HostilePeer, ViolationsAfterAuthenticationEndTheConnection) {
  struct Case {
    const char* name;
    // The server's misbehaviour, run once the connection is up and authenticated. The closures
    // live in the table, so they outlast the coroutines made from them.
    std::function<asio::awaitable<void>(Pair&)> script;
    const char* error;
  };
  const Case cases[] = {
      {"bad tag",
       [](Pair& p) -> asio::awaitable<void> {
         ssh::Bytes packet = p.server->Seal(ssh::WireWriter(ssh::kMsgIgnore).String("x").Take());
         // The last byte belongs to the Poly1305 tag, so the framing stays right and the
         // authentication alone fails.
         packet.back() ^= 1;
         co_await p.server->SendRaw(packet);
       },
       "message authentication failed"},
      {"unknown message number",
       [](Pair& p) -> asio::awaitable<void> {
         ssh::Bytes b{200, 1, 2};
         co_await p.server->Send(b);
       },
       "unexpected message type 200"},
      {"NEWKEYS outside a key exchange",
       [](Pair& p) -> asio::awaitable<void> {
         ssh::Bytes b{ssh::kMsgNewKeys};
         co_await p.server->Send(b);
       },
       "unexpected message type 21"},
      {"truncated KEXINIT",
       [](Pair& p) -> asio::awaitable<void> {
         // A KEXINIT starts with a 16-byte cookie, and here two bytes follow the type.
         ssh::Bytes b{ssh::kMsgKexInit, 1, 2};
         co_await p.server->Send(b);
       },
       "parse error in message type 20"},
      {"truncated channel data",
       [](Pair& p) -> asio::awaitable<void> {
         // The channel number needs four bytes and one is there, so parsing fails before any
         // channel is looked up.
         ssh::Bytes b{ssh::kMsgChannelData, 0};
         co_await p.server->Send(b);
       },
       "parse error in message type 94"},
      {"channel that is not ours", [](Pair& p) -> asio::awaitable<void> { co_await p.server->Send(Data(77, 10)); },
       "invalid channel 77"},
      {"open confirmation for a channel never opened",
       [](Pair& p) -> asio::awaitable<void> {
         co_await p.server->Send(ssh::ChannelOpenConfirmMsg{5, 1, 100, 100, {}}.Marshal());
       },
       "invalid channel 5"},
      {"reply to a request never made",
       [](Pair& p) -> asio::awaitable<void> {
         ssh::Bytes b{ssh::kMsgRequestSuccess};
         co_await p.server->Send(b);
       },
       "unexpected message type 81"},
      {"data beyond the window",
       [](Pair& p) -> asio::awaitable<void> {
         // Nobody reads from the channel, so no window is given back: the first 600 bytes leave
         // 400 of the 1000, and the second 600 do not fit.
         auto ch = co_await p.Open(1000, 32768);
         co_await p.server->Send(Data(0, 600));
         co_await p.server->Send(Data(0, 600));
       },
       "peer sent 600 bytes beyond the window (400 left)"},
      {"packet larger than the maximum",
       [](Pair& p) -> asio::awaitable<void> {
         // The window of 1 MiB has plenty of room, so the one limit crossed is the packet maximum
         // of 1000.
         auto ch = co_await p.Open(1 << 20, 1000);
         co_await p.server->Send(Data(0, 1001));
       },
       "1001 bytes in one packet (maximum 1000)"},
      {"window adjust past 2^32-1",
       [](Pair& p) -> asio::awaitable<void> {
         // 0xffffff00 plus 0x1000 is 0x100000f00, which no longer fits in 32 bits. The client has
         // to end the connection and not wrap the window to a small value.
         auto ch = co_await p.Open(1 << 20, 32768, 0xffffff00u);
         co_await p.server->Send(ssh::WindowAdjustMsg{0, 0x1000}.Marshal());
       },
       "overflows the window"},
      {"requests piling up unanswered",
       [](Pair& p) -> asio::awaitable<void> {
         // The handler keeps its requests unanswered, so all 300 stay owed and the bound of 256 is
         // crossed on the way.
         for (int i = 0; i < 300; ++i) co_await p.server->Send(ssh::GlobalRequestMsg{"ask", true, {}}.Marshal());
       },
       "more than 256 requests wait for an answer"},
      {"disconnect",
       [](Pair& p) -> asio::awaitable<void> {
         co_await p.server->Send(ssh::DisconnectMsg{11, "going away", ""}.Marshal());
       },
       "ssh: disconnect, reason 11: going away"},
      {"end of stream",
       [](Pair& p) -> asio::awaitable<void> {
         p.serverEnd->ShutdownWrite();
         co_return;
       },
       "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RunTest(
        io,
        [&]() -> asio::awaitable<void> {
          Pair p;
          // Keeping the requests matters: one that is destroyed unanswered sends a failure by
          // itself, and then nothing would pile up.
          std::vector<ssh::Request> held;  // answered by nobody
          auto cfg = Config();
          // Set for all the cases, though it is the piling-up case that depends on it.
          cfg.globalRequestHandler = [&](ssh::Request r) { held.push_back(std::move(r)); };
          if (!co_await p.Start(cfg)) co_return;
          co_await c.script(p);
          // Wait returns the reason the connection ended, and the check is for the part of the
          // text that names the violation.
          base::Error why = co_await p.conn->Wait();
          EXPECT_THAT(why.Message(), HasSubstr(c.error));
          EXPECT_TRUE(p.conn->Ended());
        }(),
        std::chrono::seconds(60));
  }
}

// Before keys are in place, the framing itself is attacked.
TEST(HostilePeer, MalformedFramingBeforeKeyExchange) {
  struct Case {
    const char* name;
    // An unprotected packet is a four-byte length, a padding length, the payload and the padding.
    // In 0000000c0ac8 the length is 12 and the padding 10, which leaves one payload byte, c8,
    // message type 200.
    std::string raw;  // hex, sent after the identification
    bool eofAfter;
    const char* error;
  };
  ssh::WireWriter unknown;
  const Case cases[] = {
      {"oversize length", "7fffffff00000000", false, "invalid packet length 2147483647"},
      {"bad padding", "0000000cff000000000000000000000000", false, "invalid padding length 255"},
      {"truncated packet", "00000064040000", true, "EOF"},
      {"unknown message before KEXINIT", "0000000c0ac800000000000000000000", false,
       "unexpected message type 200 (expected 20)"},
      {"truncated KEXINIT", "0000000c0a1400000000000000000000", false, "parse error in message type 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RunTest(
        io,
        [&]() -> asio::awaitable<void> {
          auto [ce, se] = NewPipe(co_await asio::this_coro::executor);
          FakeServer server(se);
          // The identification goes first so that the client is past its version check and reads
          // the raw bytes as a packet.
          auto script = [&]() -> asio::awaitable<void> {
            co_await server.Ident();
            co_await server.SendRaw(Hex(c.raw));
            // Only the truncated packet gets an end of stream. It announces 100 bytes and brings
            // two, so the client rightly waits for more; the other cases have to fail while the
            // stream is still open.
            if (c.eofAfter) se->ShutdownWrite();
          };
          // The script returns nothing, so the && operator hands back the client's result alone.
          auto conn = co_await (ssh::NewClientConn(ce, "fake", Config()) && script());
          EXPECT_FALSE(conn.has_value());
          if (!conn) {
            EXPECT_THAT(conn.error().Message(), HasSubstr(c.error));
          }
        }(),
        std::chrono::seconds(60));
  }
}

TEST(HostilePeer, IdentificationLines) {
  std::string manyLines;
  // 1100 lines of seven bytes are 7700 bytes, far below the limit of 65536, so it is the line
  // count that stops the client. The case with 70000 bytes and no line end meets the byte limit
  // instead.
  for (int i = 0; i < 1100; ++i) manyLines += "hello\r\n";
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"too many lines before the identification", manyLines, "more than 1024 lines"},
      {"identification too long", "SSH-2.0-" + std::string(300, 'a') + "\r\n", "longer than 255"},
      {"old protocol", "SSH-1.5-old\r\n", "incompatible server version SSH-1.5-old"},
      {"endless line", std::string(70000, 'z'), "no identification in the first 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RunTest(
        io,
        [&]() -> asio::awaitable<void> {
          auto [ce, se] = NewPipe(co_await asio::this_coro::executor);
          // The text is in the pipe before the client starts, and no server answers. The client
          // has to fail from these bytes alone, well before its 20-second handshake timeout.
          co_await se->Write(asio::buffer(c.text));
          auto conn = co_await ssh::NewClientConn(ce, "fake", Config());
          EXPECT_FALSE(conn.has_value());
          if (!conn) {
            EXPECT_THAT(conn.error().Message(), HasSubstr(c.error));
          }
        }(),
        std::chrono::seconds(60));
  }
}

TEST(HostilePeer, LinesBeforeTheIdentificationAreSkipped) {
  asio::io_context io;
  RunTest(io, [&]() -> asio::awaitable<void> {
    auto [ce, se] = NewPipe(co_await asio::this_coro::executor);
    // One line ends in CR LF and the other in LF alone, and both have to be taken as whole lines.
    // The server's identification follows from its handshake.
    co_await se->Write(asio::buffer(std::string("welcome\r\nto the service\n")));
    FakeServer server(se);
    auto [conn, s] = co_await (ssh::NewClientConn(ce, "fake", Config()) && server.Handshake());
    EXPECT_TRUE(conn.has_value()) << conn.error().Message();
    // The version the server read must be the configured one without its line end, since both
    // sides put it into the exchange hash.
    EXPECT_EQ(server.ClientVersion(), "SSH-corvane-v0.1-client");
  }());
}

// The packets of an unprotected stream: each packet's payload.
std::vector<ssh::Bytes> PlainPayloads(std::string_view wire) {
  std::vector<ssh::Bytes> out;
  // Five bytes are the length field and the padding length, the least that tells where a packet
  // ends. No MAC follows because no keys are in place.
  while (wire.size() >= 5) {
    ssh::WireReader r(wire.substr(0, 5));
    uint32_t length = r.Uint32();
    uint8_t padding = r.Byte();
    // The length counts the padding byte and the padding, so it cannot be less than both together.
    // An incomplete last packet ends the loop and is left out of the result.
    if (length < padding + 1u || wire.size() < 4 + length) break;
    auto payload = wire.substr(5, length - padding - 1);
    out.emplace_back(payload.begin(), payload.end());
    wire.remove_prefix(4 + length);
  }
  return out;
}

// Before the server has said anything, the client's first write holds its identification,
// its KEXINIT announcing a guessed packet, and that packet; with the service and password
// requests sent together, the connection is up after one more round trip.
TEST(SshHandshake, TheFirstFlightGoesOutBeforeTheServersIdentification) {
  asio::io_context io;
  RunTest(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [ce, se] = NewPipe(ex);
    // The recorder sees the client's bytes without reading them from the pipe, so the server can
    // still read the same bytes in its handshake.
    auto recorder = std::make_shared<Recorder>(ce);
    FakeServer server(se);
    auto script = [&]() -> asio::awaitable<base::Result<void>> {
      // Each post gives the client a turn on the shared executor. The count of 1000 turns a client
      // that waits for the server into a failed check, not a hang.
      for (int i = 0; i < 1000 && recorder->writes.empty(); ++i) co_await asio::post(ex, asio::use_awaitable);
      EXPECT_EQ(recorder->writes.size(), 1u);
      if (recorder->writes.empty()) co_return base::Fail("the client wrote nothing");
      std::string_view first = recorder->writes[0];
      const std::string ident = "SSH-corvane-v0.1-client\r\n";
      EXPECT_TRUE(first.starts_with(ident)) << first.substr(0, 30);
      // The minimum keeps the cut within the text when the client wrote less than an
      // identification line.
      first.remove_prefix(std::min(first.size(), ident.size()));
      auto packets = PlainPayloads(first);
      EXPECT_EQ(packets.size(), 2u);
      if (packets.size() == 2) {
        auto init = ssh::KexInitMsg::Parse(packets[0]);
        EXPECT_TRUE(init.has_value());
        if (init) {
          EXPECT_TRUE(init->firstKexFollows);
          EXPECT_EQ(init->kexAlgos[0], "curve25519-sha256");
        }
        EXPECT_EQ(packets[1][0], ssh::kMsgKexEcdhInit);
      }
      // The server speaks for the first time here, after the checks, so nothing it sent can have
      // caused the first write.
      co_return co_await server.Handshake();
    };
    auto [conn, s] = co_await (ssh::NewClientConn(recorder, "fake", Config()) && script());
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_TRUE(conn.has_value()) << conn.error().Message();
    if (!conn) co_return;
    EXPECT_EQ((*conn)->FirstKexGuess(), ssh::KexGuess::kRight);
    // One request in all: the client does not begin with a "none" request to learn which methods
    // the server takes.
    EXPECT_THAT(server.authMethods, ::testing::ElementsAre("password"));
    // The identification with KEXINIT and guess, then NEWKEYS with both requests.
    EXPECT_EQ(recorder->writes.size(), 2u);
  }());
}

// A wrong guess, by the key exchange or by the host-key algorithm, is dropped by the server,
// and the client sends a packet for the negotiated method; a re-key does not guess.
TEST(SshHandshake, GuessedKeyExchangePacket) {
  struct Case {
    const char* name;
    std::string serverKex, serverHostKey;
    // The client's key exchange list, whose first entry is what it guesses with. The cases that
    // leave it empty expect a curve25519-sha256 guess.
    std::vector<std::string> clientKex;
    bool strict;
    ssh::KexGuess guess;
  };
  // The guess counts as wrong if either first algorithm differs. With another host key first the
  // key exchange method is right, yet the packet is still dropped and has to be sent again.
  const Case cases[] = {
      {"right", "curve25519-sha256", "ssh-ed25519", {}, false, ssh::KexGuess::kRight},
      {"right, strict", "curve25519-sha256", "ssh-ed25519", {}, true, ssh::KexGuess::kRight},
      {"other key exchange first", "ecdh-sha2-nistp256", "ssh-ed25519", {}, true, ssh::KexGuess::kWrong},
      {"other host key first", "curve25519-sha256", "ecdsa-sha2-nistp256", {}, false, ssh::KexGuess::kWrong},
      {"finite-field guess, other first",
       "curve25519-sha256",
       "ssh-ed25519",
       {"diffie-hellman-group14-sha256", "curve25519-sha256"},
       true,
       ssh::KexGuess::kWrong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RunTest(io, [&]() -> asio::awaitable<void> {
      auto [ce, se] = NewPipe(co_await asio::this_coro::executor);
      FakeServer server(se);
      server.kex = c.serverKex;
      server.hostKeyAlgo = c.serverHostKey;
      server.strict = c.strict;
      auto cfg = Config();
      cfg.kexAlgorithms = c.clientKex;
      // A disagreement about the guess would leave one side reading a packet the other considers
      // void, so the server closes its end on failure.
      auto [conn, s] = co_await (ssh::NewClientConn(ce, "fake", cfg) && ServerHandshake(server, se));
      EXPECT_TRUE(s.has_value()) << s.error().Message();
      EXPECT_TRUE(conn.has_value()) << conn.error().Message();
      if (!conn || !s) co_return;
      EXPECT_EQ((*conn)->FirstKexGuess(), c.guess);
      EXPECT_TRUE(server.clientGuessed);
      // The server's decision and the client's own record have to match: the client resends
      // exactly when the server has thrown its packet away.
      EXPECT_EQ(server.guessDropped, c.guess == ssh::KexGuess::kWrong);
      EXPECT_EQ((*conn)->StrictKex(), c.strict);
      EXPECT_EQ((*conn)->Negotiated().kex, c.serverKex);

      // The server begins a re-key on the live connection, and the client answers it from its own
      // read loop. KeyExchange sets clientGuessed anew, so the check below is about this second
      // exchange.
      EXPECT_TRUE(co_await server.KeyExchange());
      EXPECT_FALSE(server.clientGuessed);
      // The new keys agree: a request goes through them.
      co_await server.Send(ssh::GlobalRequestMsg{"after", true, {}}.Marshal());
      EXPECT_TRUE((co_await server.ReadType(ssh::kMsgRequestFailure)).has_value());
      // If the connection has ended, Wait returns at once with the reason for the message;
      // otherwise it is not called.
      EXPECT_FALSE((*conn)->Ended()) << (co_await (*conn)->Wait()).Message();
      (*conn)->Close();
    }());
  }
}

// The server guesses too: where the first key exchange or host key algorithms of the two lists
// differ its guess is wrong, even when its first one is what gets negotiated, and the packet
// after its KEXINIT is dropped unread, whatever its type.
TEST(SshHandshake, AWrongGuessOfTheServersIsDroppedWhateverItsType) {
  struct Case {
    const char* name;
    std::string serverKex, serverHostKey;
    // What the server sends as its guess. These bodies are too short to parse as their types, so a
    // client that looked at one instead of dropping it would end the connection.
    ssh::Bytes guessed;
  };
  // The reply type is the one the client waits for, channel data is not allowed before
  // authentication, and the init type is one a client sends itself. The type must not matter in
  // any of them.
  const Case cases[] = {
      {"other key exchange first, and negotiated", "ecdh-sha2-nistp256", "ssh-ed25519", {ssh::kMsgKexEcdhReply, 1, 2}},
      {"other host key first", "curve25519-sha256", "ecdsa-sha2-nistp256", {ssh::kMsgChannelData, 0, 0, 0, 0}},
      {"both", "ecdh-sha2-nistp256", "ecdsa-sha2-nistp256", {ssh::kMsgKexEcdhInit, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RunTest(io, [&]() -> asio::awaitable<void> {
      auto [ce, se] = NewPipe(co_await asio::this_coro::executor);
      FakeServer server(se);
      server.kex = c.serverKex;
      server.hostKeyAlgo = c.serverHostKey;
      // Setting this also makes the server's KEXINIT announce the packet, which is how the client
      // knows to drop one.
      server.guessedPacket = c.guessed;
      auto [conn, s] = co_await (ssh::NewClientConn(ce, "fake", Config()) && ServerHandshake(server, se));
      EXPECT_TRUE(s.has_value()) << s.error().Message();
      EXPECT_TRUE(conn.has_value()) << conn.error().Message();
      if (!conn) co_return;
      EXPECT_EQ((*conn)->Negotiated().kex, c.serverKex);
      // No handler is set, so the client answers with a failure. That answer shows that both
      // directions work under the new keys.
      co_await server.Send(ssh::GlobalRequestMsg{"after", true, {}}.Marshal());
      EXPECT_TRUE((co_await server.ReadType(ssh::kMsgRequestFailure)).has_value());
      EXPECT_FALSE((*conn)->Ended());
      (*conn)->Close();
    }());
  }
}

// The password goes with the service request, before its acceptance, as the one request;
// banners are skipped, and a refusal is final.
TEST(SshHandshake, PasswordWithTheServiceRequest) {
  for (bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "accepted" : "refused");
    asio::io_context io;
    RunTest(io, [&]() -> asio::awaitable<void> {
      auto [ce, se] = NewPipe(co_await asio::this_coro::executor);
      FakeServer server(se);
      std::vector<std::string> requests;
      // The list still names "password", so the client could try again by the protocol; the test
      // wants the refusal to be final all the same.
      const ssh::Bytes failure =
          ssh::WireWriter(ssh::kMsgUserAuthFailure).NameList({"publickey", "password"}).Bool(false).Take();
      auto script = [&]() -> asio::awaitable<void> {
        // The steps are run by hand because Handshake would accept any authentication.
        if (!co_await server.Ident() || !co_await server.KeyExchange()) co_return;
        // Both requests are read before the service is accepted.
        for (uint8_t type : std::array<uint8_t, 2>{ssh::kMsgServiceRequest, ssh::kMsgUserAuthRequest}) {
          auto m = co_await server.Read();
          if (!m) co_return;
          ssh::WireReader r(*m);
          requests.push_back(std::to_string(r.Byte()));
          EXPECT_EQ((*m)[0], type);
          if (type != ssh::kMsgUserAuthRequest) continue;
          // User, service and method. The byte after them is the flag for a password change, which
          // is skipped, and the password comes last.
          for (int i = 0; i < 3; ++i) requests.back() += " " + r.StringCopy();
          r.Byte();
          requests.back() += " " + r.StringCopy();
        }
        const ssh::Bytes banner = ssh::WireWriter(ssh::kMsgUserAuthBanner).String("hello").String("").Take();
        // One banner goes before the service acceptance and one after it, so the client has to
        // skip it while waiting for either answer.
        co_await server.Send(banner);
        co_await server.Send(ssh::WireWriter(ssh::kMsgServiceAccept).String("ssh-userauth").Take());
        co_await server.Send(banner);
        if (accepted) {
          co_await server.Send(ssh::WireWriter(ssh::kMsgUserAuthSuccess).Take());
          co_return;
        }
        co_await server.Send(failure);
        // Nothing more comes: the client ends the connection.
        auto more = co_await server.Read();
        EXPECT_FALSE(more.has_value()) << int((*more)[0]);
      };
      auto cfg = Config();
      cfg.user = "alice";
      cfg.password = "pw";
      auto conn = co_await (ssh::NewClientConn(ce, "fake", cfg) && script());
      // Type 5 is the service request and 50 the authentication request. Having exactly these two
      // entries also shows their order.
      EXPECT_THAT(requests, ::testing::ElementsAre("5", "50 alice ssh-connection password pw"));
      EXPECT_EQ(conn.has_value(), accepted);
      if (!conn) {
        EXPECT_EQ(conn.error().Message(),
                  "ssh: unable to authenticate, attempted methods [password], no supported methods remain");
      }
    }());
  }
}

TEST(HostilePeer, StrictKeyExchange) {
  for (bool violate : {false, true}) {
    SCOPED_TRACE(violate ? "IGNORE before KEXINIT" : "clean");
    asio::io_context io;
    RunTest(io, [&]() -> asio::awaitable<void> {
      auto [ce, se] = NewPipe(co_await asio::this_coro::executor);
      FakeServer server(se);
      server.strict = true;
      // IGNORE is normally allowed at any time, but under strict key exchange nothing may come
      // before KEXINIT. The client learns of the strict offer from the KEXINIT that follows, so it
      // has to remember the earlier message.
      if (violate) server.beforeKexInit.push_back(ssh::WireWriter(ssh::kMsgIgnore).String("").Take());
      [[maybe_unused]] auto [conn, handshake] =
          co_await (ssh::NewClientConn(ce, "fake", Config()) && ServerHandshake(server, se));
      // The server's own result is not checked, because in the violating run it depends on when
      // the client leaves.
      EXPECT_EQ(conn.has_value(), !violate);
      if (conn) {
        EXPECT_TRUE((*conn)->StrictKex());
      } else {
        EXPECT_THAT(conn.error().Message(), HasSubstr("strict key exchange violated"));
      }
    }());
  }
}

TEST(HostilePeer, HostKeyCallbackOnlySeesKeysWhoseSignatureVerified) {
  for (bool bad : {false, true}) {
    SCOPED_TRACE(bad ? "signature over other data" : "good signature");
    asio::io_context io;
    RunTest(io, [&]() -> asio::awaitable<void> {
      auto [ce, se] = NewPipe(co_await asio::this_coro::executor);
      FakeServer server(se);
      // The host key blob is the same good one in both runs; just the signed data differs, so the
      // key itself gives the client no reason to refuse.
      server.badSignature = bad;
      int calls = 0;
      auto cfg = Config();
      cfg.hostKeyCallback = [&](const std::string& host, const std::string&,
                                const ssh::PublicKey& k) -> base::Result<void> {
        ++calls;
        EXPECT_EQ(host, "fake");
        EXPECT_EQ(k.Type(), "ssh-ed25519");
        return {};
      };
      auto script = [&]() -> asio::awaitable<void> {
        // Without this close a server left with an error would keep the client waiting.
        if (!co_await server.Handshake()) se->Close();
      };
      auto conn = co_await (ssh::NewClientConn(ce, "fake", cfg) && script());
      EXPECT_EQ(conn.has_value(), !bad);
      // No calls in the bad run means that the signature is verified before the callback is asked.
      // A callback that stores new keys therefore never sees one the peer has not proved it holds.
      EXPECT_EQ(calls, bad ? 0 : 1);
      if (!conn) {
        EXPECT_THAT(conn.error().Message(), HasSubstr("host key signature (ssh-ed25519) does not verify"));
      }
    }());
  }
}

TEST(HostilePeer, ServerTextsCannotForgeLogLines) {
  // The newline would begin a fresh log line, and the escape sequence would colour a terminal.
  const std::string forged = "bye\n2026/01/01 00:00:00 FORGED LINE \x1b[31mred";
  // In a raw string the backslashes are plain characters, so this is the text as it should be
  // printed: \n as two characters and \x1b as four.
  const std::string escaped = R"(bye\n2026/01/01 00:00:00 FORGED LINE \x1b[31mred)";
  const ssh::Bytes disconnect = ssh::DisconnectMsg{11, forged, ""}.Marshal();
  struct Case {
    const char* name;
    // Returns the error the client ends with.
    std::function<asio::awaitable<std::string>()> script;
    std::string expected;
  };
  const Case cases[] = {
      {"disconnect after authentication",
       [&]() -> asio::awaitable<std::string> {
         Pair p;
         // An empty text does not contain the expected one, so a failed start also fails the case.
         if (!co_await p.Start()) co_return "";
         co_await p.server->Send(disconnect);
         co_return (co_await p.conn->Wait()).Message();
       },
       "ssh: disconnect, reason 11: " + escaped},
      {"disconnect during the key exchange",
       [&]() -> asio::awaitable<std::string> {
         auto [ce, se] = NewPipe(co_await asio::this_coro::executor);
         FakeServer server(se);
         // The handshake is scripted by hand so that the disconnect takes the place of the key
         // exchange reply.
         auto script = [&]() -> asio::awaitable<void> {
           co_await server.Ident();
           ssh::KexInitMsg m;
           m.kexAlgos = {"curve25519-sha256"};
           m.hostKeyAlgos = {"ssh-ed25519"};
           m.ciphersClientServer = m.ciphersServerClient = {"chacha20-poly1305@openssh.com"};
           m.macsClientServer = m.macsServerClient = {"hmac-sha2-256"};
           m.compressionClientServer = m.compressionServerClient = {"none"};
           co_await server.Send(m.Marshal());
           // Waiting for the client's init puts the client past the algorithm negotiation before
           // the disconnect arrives.
           co_await server.ReadType(ssh::kMsgKexEcdhInit);
           co_await server.Send(disconnect);
         };
         auto conn = co_await (ssh::NewClientConn(ce, "fake", Config()) && script());
         co_return conn ? "" : conn.error().Message();
       },
       "ssh: disconnect, reason 11: " + escaped},
      {"channel open refused",
       [&]() -> asio::awaitable<std::string> {
         Pair p;
         if (!co_await p.Start()) co_return "";
         auto refuse = [&]() -> asio::awaitable<void> {
           auto open = co_await p.server->ReadType(ssh::kMsgChannelOpen);
           if (!open) co_return;
           uint32_t id = ssh::ChannelOpenMsg::Parse(*open)->senderId;
           // The refusal text is put into the error of the open, not of the connection, which is a
           // separate path from the server to a log.
           co_await p.server->Send(ssh::ChannelOpenFailureMsg{id, ssh::kProhibited, forged, ""}.Marshal());
         };
         auto ch = co_await (p.conn->OpenChannel("corvane-connect", {}, 1 << 20, 32768) && refuse());
         co_return ch ? "" : ch.error().Message();
       },
       "ssh: rejected: administratively prohibited (" + escaped + ")"},
      {"server identification",
       [&]() -> asio::awaitable<std::string> {
         auto [ce, se] = NewPipe(co_await asio::this_coro::executor);
         // The line ends at its LF, but a CR or an escape inside it stays.
         co_await se->Write(asio::buffer(std::string("SSH-1.5-old\r2026/01/01 00:00:00 FORGED \x1b[31mred\r\n")));
         auto conn = co_await ssh::NewClientConn(ce, "fake", Config());
         co_return conn ? "" : conn.error().Message();
       },
       R"(ssh: incompatible server version SSH-1.5-old\r2026/01/01 00:00:00 FORGED \x1b[31mred)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RunTest(
        io,
        [&]() -> asio::awaitable<void> {
          std::string error = co_await c.script();
          EXPECT_THAT(error, HasSubstr(c.expected));
          // Looks for the control characters themselves, so a raw copy elsewhere in the message
          // would fail too.
          EXPECT_EQ(error.find_first_of("\r\n\x1b"), std::string::npos) << error;
        }(),
        std::chrono::seconds(30));
  }
}

TEST(HostilePeer, FloodOfServerOpenedChannelsIsRefusedBeyondTheBound) {
  for (bool withHandler : {false, true}) {
    SCOPED_TRACE(withHandler ? "handler that never decides" : "no handler");
    asio::io_context io;
    RunTest(io, [&]() -> asio::awaitable<void> {
      // Moving an open in here puts off its decision, and destroying it decides it with a
      // rejection.
      std::vector<ssh::NewChannel> undecided;
      auto cfg = Config();
      if (withHandler) cfg.channelHandler = [&](ssh::NewChannel nc) { undecided.push_back(std::move(nc)); };
      Pair p;
      if (!co_await p.Start(cfg)) co_return;
      // All 2000 are sent before any answer is read, so the client has to deal with them without
      // the server's help.
      constexpr int kOpens = 2000;
      for (uint32_t i = 0; i < kOpens; ++i)
        co_await p.server->Send(ssh::ChannelOpenMsg{"flood", i, 1000, 1000, {}}.Marshal());
      // With a handler the first kMaxPendingChannelOpens wait for a decision and the rest are
      // refused. Without one nobody could decide, so all are refused.
      int refused = 0, expected = withHandler ? kOpens - int(ssh::kMaxPendingChannelOpens) : kOpens;
      // The reason tells the server which it was: too many at once, or no channels of its own at
      // all.
      uint32_t reason = withHandler ? ssh::kResourceShortage : ssh::kProhibited;
      while (refused < expected) {
        auto f = co_await p.server->ReadType(ssh::kMsgChannelOpenFailure);
        EXPECT_TRUE(f.has_value());
        if (!f) break;
        EXPECT_EQ(ssh::ChannelOpenFailureMsg::Parse(*f)->reason, reason);
        ++refused;
      }
      EXPECT_EQ(undecided.size(), withHandler ? ssh::kMaxPendingChannelOpens : 0u);
      EXPECT_FALSE(p.conn->Ended());
      // Deciding frees the slots: one accepted now gets its confirmation.
      if (withHandler) {
        // Both the window and the packet maximum are 1000. The confirmation shows that the flood
        // left the waiting opens usable.
        auto ch = undecided[0].Accept(1000, 1000);
        EXPECT_TRUE(ch.has_value());
        auto confirm = co_await p.server->ReadType(ssh::kMsgChannelOpenConfirm);
        EXPECT_TRUE(confirm.has_value());
        undecided.clear();  // the rest are rejected as they go
        int rejected = 0;
        // One fewer than the bound, because the accepted open owes no rejection.
        while (rejected < int(ssh::kMaxPendingChannelOpens) - 1) {
          auto f = co_await p.server->ReadType(ssh::kMsgChannelOpenFailure);
          if (!f) break;
          ++rejected;
        }
        EXPECT_EQ(rejected, int(ssh::kMaxPendingChannelOpens) - 1);
      }
      p.conn->Close();
    }());
  }
}

// Our own Close() is told apart from every other end by its kind, not its text: the tunnels
// take it for a clean end. An open accepted after its connection is gone reads the same text,
// and the peer's end is a failure; neither is of that kind.
TEST(ConnEnd, OurCloseIsKnownByKindNotByText) {
  enum class How { kOurClose, kPeerEnds, kAcceptAfterTheEnd };
  for (How how : {How::kOurClose, How::kPeerEnds, How::kAcceptAfterTheEnd}) {
    SCOPED_TRACE(int(how));
    asio::io_context io;
    RunTest(io, [&]() -> asio::awaitable<void> {
      // Holds the open past the handler's return, so that it can be decided after the connection
      // has gone.
      std::optional<ssh::NewChannel> pending;
      auto cfg = Config();
      cfg.channelHandler = [&](ssh::NewChannel nc) { pending.emplace(std::move(nc)); };
      Pair p;
      if (!co_await p.Start(cfg)) co_return;
      base::Error reason;
      if (how == How::kPeerEnds) {
        p.serverEnd->Close();
        reason = co_await p.conn->Wait();
        // The text comes from the pipe's error after its close. It is a loss of the connection, so
        // it must not match ErrClosed.
        EXPECT_EQ(reason.Message(), "ssh: connection lost: operation canceled");
        EXPECT_FALSE(reason.Is(ssh::ErrClosed));
        co_return;
      }
      co_await p.server->Send(ssh::ChannelOpenMsg{"late", 9, 1000, 1000, {}}.Marshal());
      asio::steady_timer tick(co_await asio::this_coro::executor);
      // Up to 5000 waits of a millisecond for the client to deliver the open; after that the check
      // below reports it missing.
      for (int i = 0; i < 5000 && !pending; ++i) {
        tick.expires_after(1ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      EXPECT_TRUE(pending.has_value());
      if (!pending) co_return;
      p.conn->Close();
      reason = co_await p.conn->Wait();
      EXPECT_EQ(reason.Message(), "ssh: connection closed");
      EXPECT_TRUE(reason.Is(ssh::ErrClosed));
      if (how == How::kOurClose) co_return;
      // The last strong reference in the test is dropped next, but the connection's own coroutines
      // may still hold some. The weak pointer shows when they have let go.
      std::weak_ptr<ssh::Conn> gone = p.conn;
      p.conn.reset();
      for (int i = 0; i < 5000 && !gone.expired(); ++i) {
        tick.expires_after(1ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      EXPECT_TRUE(gone.expired());
      // The open outlives its connection, and its expiry above shows that it did not keep the
      // connection alive. Accept has to return an error here.
      auto accepted = pending->Accept(1000, 1000);
      EXPECT_FALSE(accepted.has_value());
      if (accepted) co_return;
      EXPECT_EQ(accepted.error().Message(), "ssh: connection closed");
      // Same text, other kind: a caller that compared messages would take this failed accept for a
      // clean end.
      EXPECT_FALSE(accepted.error().Is(ssh::ErrClosed));
    }());
  }
}

// A request or an open carries the answer it owes when moved: the moved-from one answers
// nothing when it goes, so the server sees exactly one answer each.
TEST(ConnEnd, AMovedRequestOrOpenIsAnsweredOnce) {
  asio::io_context io;
  RunTest(io, [&]() -> asio::awaitable<void> {
    auto cfg = Config();
    cfg.globalRequestHandler = [](ssh::Request r) {
      // Three objects hold the request in turn, and all are destroyed when the handler returns. An
      // answer from one that was moved from would be an extra failure.
      ssh::Request a(std::move(r));
      ssh::Request b = std::move(a);
      b.Reply(true);
    };
    cfg.channelHandler = [](ssh::NewChannel nc) {
      // The second open is rejected directly, so both decisions are covered.
      if (nc.ChannelType() == "second") return nc.Reject(ssh::kConnectionFailed, "no");
      ssh::NewChannel a(std::move(nc));
      ssh::NewChannel b = std::move(a);
      EXPECT_TRUE(b.Accept(1000, 1000).has_value());
    };
    Pair p;
    if (!co_await p.Start(cfg)) co_return;
    co_await p.server->Send(ssh::GlobalRequestMsg{"one", true, {}}.Marshal());
    co_await p.server->Send(ssh::ChannelOpenMsg{"first", 1, 1000, 1000, {}}.Marshal());
    co_await p.server->Send(ssh::ChannelOpenMsg{"second", 2, 1000, 1000, {}}.Marshal());
    co_await p.server->Send(ssh::GlobalRequestMsg{"two", true, {}}.Marshal());
    // Global requests carry no channel number and are recorded with 0.
    std::vector<std::pair<int, uint32_t>> seen;  // message type, and the channel it answers
    while (seen.size() < 4) {
      auto m = co_await p.server->Read();
      EXPECT_TRUE(m.has_value());
      if (!m) co_return;
      uint8_t t = (*m)[0];
      if (t == ssh::kMsgRequestSuccess || t == ssh::kMsgRequestFailure) seen.emplace_back(t, 0);
      if (t == ssh::kMsgChannelOpenConfirm || t == ssh::kMsgChannelOpenFailure) {
        ssh::WireReader r(*m);
        r.Byte();
        seen.emplace_back(t, r.Uint32());
      }
    }
    // The answers follow the order of sending. An extra answer to the first request or to one of
    // the opens would take one of the four places and break the match.
    EXPECT_EQ(seen, (std::vector<std::pair<int, uint32_t>>{{ssh::kMsgRequestSuccess, 0},
                                                           {ssh::kMsgChannelOpenConfirm, 1},
                                                           {ssh::kMsgChannelOpenFailure, 2},
                                                           {ssh::kMsgRequestSuccess, 0}}));
    EXPECT_FALSE(p.conn->Ended());
    p.conn->Close();
  }());
}

// A stream that ends as the WebSocket adapter does on the peer's close message: its reads
// fail with a code whose text only the stream knows.
class DescribedEnd final : public base::Stream {
 public:
  explicit DescribedEnd(std::shared_ptr<PipeEnd> pipe) : pipe_(std::move(pipe)) {}
  // The code is stored before the pipe is closed, because the close wakes the pending read and
  // that read looks for the code.
  void End(boost::system::error_code ec, std::string text) {
    ec_ = ec;
    text_ = std::move(text);
    pipe_->Close();  // wakes the connection's pending read
  }
  asio::awaitable<base::IoResult> ReadSome(asio::mutable_buffer buf) override {
    auto r = co_await pipe_->ReadSome(buf);
    // The pipe's own error is replaced once End has been called. Data already read is passed on
    // unchanged.
    if (r.first && ec_) co_return base::IoResult{ec_, 0};
    co_return r;
  }
  asio::awaitable<base::IoResult> Write(asio::const_buffer buf) override { return pipe_->Write(buf); }
  void ShutdownWrite() override { pipe_->ShutdownWrite(); }
  void Close() override { pipe_->Close(); }
  std::string RemoteAddress() const override { return pipe_->RemoteAddress(); }
  // The text belongs to the code given to End; for another code the empty string means that the
  // stream has nothing to add.
  std::string DescribeError(const boost::system::error_code& ec) const override { return ec == ec_ ? text_ : ""; }

 private:
  std::shared_ptr<PipeEnd> pipe_;
  boost::system::error_code ec_;
  std::string text_;
};

// The connection's end reason is the stream's own account of a read error where it has one,
// unprefixed (Go's SSH library hands such errors up unchanged); else the code's message.
TEST(StreamEnd, TheStreamsAccountOfAReadErrorIsTheEndReason) {
  // The first case has a text and must come out word for word. The others have none, so the code
  // decides: a reset gets the prefix "ssh: connection lost", and an end of stream is plain EOF.
  struct Case {
    boost::system::error_code ec;
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {asio::error::connection_aborted, "websocket: close 1001 (going away): bye",
       "websocket: close 1001 (going away): bye"},
      {asio::error::connection_reset, "", "ssh: connection lost: connection reset by peer"},
      {asio::error::eof, "", "EOF"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    RunTest(io, [&]() -> asio::awaitable<void> {
      auto [clientEnd, serverEnd] = NewPipe(co_await asio::this_coro::executor);
      auto stream = std::make_shared<DescribedEnd>(clientEnd);
      FakeServer server(serverEnd);
      auto [conn, s] = co_await (ssh::NewClientConn(stream, "fake", Config()) && server.Handshake());
      EXPECT_TRUE(s.has_value()) << s.error().Message();
      EXPECT_TRUE(conn.has_value()) << conn.error().Message();
      if (!conn || !s) co_return;
      // Ends the stream after the handshake, while the connection waits in a read.
      stream->End(c.ec, c.text);
      base::Error why = co_await (*conn)->Wait();
      EXPECT_EQ(why.Message(), c.reason);
    }());
  }
}

// Channel replies carry no request number, so the server can match them by order alone. An answer
// given early has to wait until the requests before it are answered.
TEST(Channel, RepliesGoOutInRequestOrder) {
  asio::io_context io;
  RunTest(io, [&]() -> asio::awaitable<void> {
    Pair p;
    if (!co_await p.Start()) co_return;
    std::vector<ssh::Request> held;
    // The handler keeps the requests, so the test chooses when and in which order to answer.
    auto ch = co_await p.Open(1 << 20, 32768, 1 << 20, [&](ssh::Request r) { held.push_back(std::move(r)); });
    for (const char* name : {"first", "second", "third"})
      co_await p.server->Send(ssh::ChannelRequestMsg{0, name, true, {}}.Marshal());
    co_await p.server->Send(ssh::ChannelRequestMsg{0, "no-reply", false, {}}.Marshal());
    // Gives the client up to 1000 turns to read the four requests.
    for (int i = 0; i < 1000 && held.size() < 4; ++i)
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    EXPECT_EQ(held.size(), 4u) << (p.conn->Ended() ? (co_await p.conn->Wait()).Message() : "");
    if (held.size() < 4) co_return;
    EXPECT_EQ(held[0].Type(), "first");
    EXPECT_FALSE(held[3].WantReply());
    // Answered from last to first: third, second, and then the first by dropping it. On the wire
    // the order has to be failure, success, success.
    held[2].Reply(true);
    held[1].Reply(true);
    held.erase(held.begin());  // overwritten unanswered: a failure, and the first reply
    std::vector<int> replies;
    // Three replies for four requests: the one named "no-reply" asked for none and must not shift
    // the others.
    while (replies.size() < 3) {
      auto m = co_await p.server->Read();
      if (!m) break;
      if ((*m)[0] == ssh::kMsgChannelSuccess || (*m)[0] == ssh::kMsgChannelFailure) replies.push_back((*m)[0]);
    }
    EXPECT_THAT(replies,
                ::testing::ElementsAre(ssh::kMsgChannelFailure, ssh::kMsgChannelSuccess, ssh::kMsgChannelSuccess));
    p.conn->Close();
  }());
}

TEST(Channel, WindowEofAndCloseOverAStreamWithEmptyReads) {
  asio::io_context io;
  RunTest(io, [&]() -> asio::awaitable<void> {
    Pair p;
    if (!co_await p.Start()) co_return;
    // From here on every other read of the client's stream yields nothing, as an empty
    // WebSocket message does.
    p.clientEnd->zeroReads = true;
    // The client may receive 4000 bytes, and the server starts with room for 1500.
    auto ch = co_await p.Open(4000, 32768, 1500);
    if (!ch) co_return;

    // Our writes respect the server's window of 1500 and wait for an adjust.
    std::string out(4000, 'w');
    bool wrote = false;
    auto writer = [&]() -> asio::awaitable<void> {
      auto [ec, n] = co_await ch->Write(asio::buffer(out));
      wrote = !ec && n == out.size();
    };
    // Runs beside the writer, which cannot finish before this side has sent its adjust.
    auto serverSide = [&]() -> asio::awaitable<size_t> {
      size_t got = 0;
      while (got < 1500) {
        auto m = co_await p.server->ReadType(ssh::kMsgChannelData);
        got += ssh::ChannelDataMsg::Parse(*m)->data.size();
      }
      // Exactly 1500, not merely at least: the client has to split its data at the window's edge
      // and stop there.
      EXPECT_EQ(got, 1500u);
      // 10000 is more than the 2500 bytes still waiting, so one adjust is enough for the rest.
      co_await p.server->Send(ssh::WindowAdjustMsg{0, 10000}.Marshal());
      while (got < 4000) {
        auto m = co_await p.server->ReadType(ssh::kMsgChannelData);
        got += ssh::ChannelDataMsg::Parse(*m)->data.size();
      }
      co_return got;
    };
    auto got = co_await (writer() && serverSide());
    EXPECT_TRUE(wrote);
    EXPECT_EQ(got, 4000u);

    // Reading half our window of 4000 grants it again.
    co_await p.server->Send(Data(0, 2500));
    std::vector<uint8_t> buf(8000);
    size_t read = 0;
    // Reads may return less than was sent, and empty reads of the stream below must not reach the
    // caller as an error.
    while (read < 2500) {
      auto [ec, n] = co_await ch->ReadSome(asio::buffer(buf));
      EXPECT_FALSE(ec) << ec.message() << " " << (p.conn->Ended() ? (co_await p.conn->Wait()).Message() : "");
      if (ec) co_return;
      read += n;
    }
    auto adjust = co_await p.server->ReadType(ssh::kMsgChannelWindowAdjust);
    // One adjust for all 2500 bytes read, which are more than half of the window of 4000.
    EXPECT_EQ(ssh::WindowAdjustMsg::Parse(*adjust)->bytes, 2500u);

    // Half-close both ways, then close.
    ch->ShutdownWrite();
    EXPECT_TRUE((co_await p.server->ReadType(ssh::kMsgChannelEof)).has_value());
    // After the client's EOF the server may still send, since an EOF ends one direction alone.
    co_await p.server->Send(Data(0, 10));
    co_await p.server->Send(ssh::ChannelSimpleMsg{ssh::kMsgChannelEof, 0}.Marshal());
    // The data sent before the EOF has to be delivered first; the end of file comes with the next
    // read.
    auto [ec1, n1] = co_await ch->ReadSome(asio::buffer(buf));
    EXPECT_EQ(n1, 10u);
    auto [ec2, n2] = co_await ch->ReadSome(asio::buffer(buf));
    EXPECT_EQ(ec2, asio::error::eof);
    auto [ec3, n3] = co_await ch->Write(asio::buffer(out));
    // Writing after our own ShutdownWrite is an error of this channel and leaves the connection
    // alone.
    EXPECT_EQ(ec3, asio::error::broken_pipe);
    co_await p.server->Send(ssh::ChannelSimpleMsg{ssh::kMsgChannelClose, 0}.Marshal());
    // A close is answered with a close, and after both the number is free.
    auto close = co_await p.server->ReadType(ssh::kMsgChannelClose);
    EXPECT_TRUE(close.has_value());
    // The channel is forgotten: its number now belongs to nobody.
    co_await p.server->Send(Data(0, 1));
    EXPECT_THAT((co_await p.conn->Wait()).Message(), HasSubstr("invalid channel 0"));
  }());
}

TEST(Channel, ReadDataIsGivenBackAFewPacketsAtATime) {
  // The tunnels' window and packet size. Granting only at half the window stalled a sender on
  // a long path for a round trip every megabyte; granting at every few packets read, however
  // fast they come, cost thousands of adjusts a second on a short one.
  constexpr uint32_t kWindow = 2 << 20, kPacket = 32768;
  struct Case {
    const char* name;
    std::chrono::milliseconds pause;  // before each packet: data at a long path's pace, or flat out
    // Paced data may leave at most three packets, 98304 bytes, ungranted; data that comes flat out
    // may leave half the window, 1 MiB.
    uint64_t mostUngranted;           // read but not yet given back, at any point
  };
  for (const Case& c : {Case{"paced", std::chrono::milliseconds(3), 3 * kPacket},
                        Case{"flat out", std::chrono::milliseconds(0), kWindow / 2}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RunTest(io, [&]() -> asio::awaitable<void> {
      Pair p;
      if (!co_await p.Start()) co_return;
      auto ch = co_await p.Open(kWindow, kPacket);
      if (!ch) co_return;
      std::vector<uint8_t> buf(kPacket);
      uint64_t read = 0, granted = 0;
      std::vector<uint64_t> adjusts;
      asio::steady_timer pause(co_await asio::this_coro::executor);
      // Twice the window: the sender never runs out of window.
      for (int i = 0; i < 2 * int(kWindow / kPacket); ++i) {
        // read minus granted is what the window is short of, and the next packet has to fit as
        // well. Failing here stands for the stall a real sender would have.
        if (read + kPacket - granted > kWindow) {
          ADD_FAILURE() << "the sender would wait, at packet " << i;
          co_return;
        }
        pause.expires_after(c.pause);
        co_await pause.async_wait(asio::use_awaitable);
        co_await p.server->Send(Data(0, kPacket));
        // A read may return part of a packet, so it is repeated until the whole one has been
        // taken.
        for (size_t got = 0; got < kPacket;) {
          auto [ec, n] = co_await ch->ReadSome(asio::buffer(buf));
          if (ec) {
            ADD_FAILURE() << ec.message();
            co_return;
          }
          got += n;
        }
        read += kPacket;
        // A byte of ours behind whatever the read made the channel send.
        auto [wec, wn] = co_await ch->Write(asio::buffer("!", 1));
        EXPECT_FALSE(wec);
        while (true) {
          auto m = co_await p.server->Read();
          if (!m) co_return;
          if ((*m)[0] == ssh::kMsgChannelData) break;
          if ((*m)[0] != ssh::kMsgChannelWindowAdjust) continue;
          adjusts.push_back(ssh::WindowAdjustMsg::Parse(*m)->bytes);
          granted += adjusts.back();
        }
        // Granting more than was read would let the server send beyond the window the client
        // chose.
        EXPECT_LE(granted, read);
        EXPECT_LE(read - granted, c.mostUngranted) << "after " << read << " bytes read";
      }
      // A few packets' worth each, not an adjust per packet.
      for (uint64_t a : adjusts) EXPECT_GE(a, 2 * kPacket);
      p.conn->Close();
    }());
  }
}

TEST(Channel, DataReachesAWaitingReaderInOrderWhateverItsBuffer) {
  // Several packets arrive in one read while the reader waits: the first bytes go straight
  // into its buffer, what does not fit is queued, and nothing is reordered or lost.
  for (size_t bufSize : {size_t(7), size_t(1000), size_t(100000)}) {
    SCOPED_TRACE(bufSize);
    asio::io_context io;
    RunTest(io, [&]() -> asio::awaitable<void> {
      Pair p;
      if (!co_await p.Start()) co_return;
      auto ch = co_await p.Open(1 << 20, 32768);
      if (!ch) co_return;
      std::vector<uint8_t> sent;
      ssh::Bytes wire;
      for (size_t size : {300, 1, 20000, 4096}) {
        ssh::Bytes data(size);
        // The pattern starts at a different value in each packet (0, 52, 59 and 27), so packets
        // that changed places would show.
        for (auto& b : data) b = uint8_t(sent.size() * 7 + (&b - data.data()));
        sent.insert(sent.end(), data.begin(), data.end());
        // Sealed in the order they will be sent, since the sequence numbers run on, and joined
        // into a single write.
        auto packet = p.server->Seal(ssh::WireWriter(ssh::kMsgChannelData).Uint32(0).String(data).Take());
        wire.insert(wire.end(), packet.begin(), packet.end());
      }
      auto reader = [&]() -> asio::awaitable<std::vector<uint8_t>> {
        std::vector<uint8_t> got, buf(bufSize);
        while (got.size() < sent.size()) {
          auto [ec, n] = co_await ch->ReadSome(asio::buffer(buf));
          // An early end leaves the result short, and the comparison below then fails.
          if (ec) break;
          got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
        co_return got;
      };
      auto [got, ok] = co_await (reader() && p.server->SendRaw(wire));
      EXPECT_TRUE(ok);
      EXPECT_EQ(got, sent);
    }());
  }
}

// The connection's end, or nothing if it goes on for longer than a test should wait.
asio::awaitable<std::optional<base::Error>> EndOf(ssh::Conn& conn) {
  asio::steady_timer guard(co_await asio::this_coro::executor, std::chrono::seconds(5));
  // Whichever finishes first cancels the other. Index 0 is the connection's end and index 1 the
  // guard of five seconds.
  auto r = co_await (conn.Wait() || guard.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::get<0>(r);
  co_return std::nullopt;
}

TEST(HostilePeer, AFailedSealEndsTheConnectionAndNothingOfThePacketGoesOut) {
  // The client's reply to a request is sealed in place; channel data is sealed from the
  // writer's buffer. Each checked OpenSSL call of the packet's sealing is made to fail in turn.
  const std::string marker = "plaintext that must not reach the wire";
  // The two ways a packet is sealed are tested apart, because each has its own calls that can
  // fail.
  for (bool data : {false, true}) {
    bool sealed = false;
    uint64_t call = 1;
    // The number of calls need not be known: it goes up by one with a new connection each time,
    // until the packet gets through.
    for (;; ++call) {
      SCOPED_TRACE(std::string(data ? "channel data" : "request reply") + ", call " + std::to_string(call));
      asio::io_context io;
      RunTest(
          io,
          [&]() -> asio::awaitable<void> {
            Pair p;
            size_t from = 0;
            auto cfg = Config();
            cfg.globalRequestHandler = [&](ssh::Request r) {
              // The position before the packet. What the client wrote earlier, the handshake
              // included, is left out of the checks.
              from = p.recorder->written.size();
              // The hook is set right around the reply, so neither the handshake nor the server's
              // own calls are counted. It is cleared before the handler returns.
              ssh::FailOpensslCallForTest(call);
              r.Reply(true, ssh::Bytes(marker.begin(), marker.end()));
              ssh::FailOpensslCallForTest(0);
            };
            if (!co_await p.Start(cfg)) co_return;
            std::string plain = marker;
            if (data) {
              auto ch = co_await p.Open(1 << 20, 32768);
              if (!ch) co_return;
              // The message head goes in place, before the data.
              plain = std::string("\x5e\x00\x00\x01\xf4\x00\x00\x00", 8) + char(marker.size());
              from = p.recorder->written.size();
              ssh::FailOpensslCallForTest(call);
              // The result of the write is not looked at; the connection's end below is what
              // counts.
              co_await ch->Write(asio::buffer(marker));
              ssh::FailOpensslCallForTest(0);
            } else {
              co_await p.server->Send(ssh::GlobalRequestMsg{"ask", true, {}}.Marshal());
            }
            auto got = co_await p.server->ReadType(data ? ssh::kMsgChannelData : ssh::kMsgRequestSuccess);
            // Taken after the server's read has returned, when the client has either sent the
            // packet or closed the stream.
            const std::string sent = p.recorder->written.substr(from);
            EXPECT_EQ(sent.find(plain), std::string::npos) << "plaintext sent";
            if (got) {
              // Past the packet's last call: it went out sealed, and the server opened it.
              sealed = true;
              // The server could open the packet and found the text in it, so the missing
              // plaintext above is due to encryption and not to an empty packet.
              EXPECT_NE(std::string(ssh::AsView(*got)).find(marker), std::string::npos);
              EXPECT_FALSE(p.conn->Ended());
              co_return;
            }
            auto end = co_await EndOf(*p.conn);
            EXPECT_TRUE(end.has_value()) << "the connection goes on";
            if (!end) co_return;
            // The error names the call that failed.
            EXPECT_THAT(end->Message(), ::testing::MatchesRegex("ssh: EVP_[A-Za-z_]+ failed"));
            // The packet was dropped before the writer could take it: nothing went out after it.
            EXPECT_EQ(sent, "");
          }(),
          std::chrono::seconds(30));
      // Stops at the first packet that goes through. The cap of 50 and the failure check keep a
      // broken run from going on and on.
      if (sealed || call > 50 || ::testing::Test::HasFailure()) break;
    }
    EXPECT_TRUE(sealed);
    // The loop stops at the first call number that did no harm, so more than 5 means that at least
    // five different calls were made to fail.
    EXPECT_GT(call, 5u) << "calls checked";
  }
}

// The mirror of the sealing test: each checked call in opening one packet fails in turn, until a
// number is reached that the opening no longer uses.
TEST(HostilePeer, AFailedOpenEndsTheConnection) {
  bool opened = false;
  uint64_t call = 1;
  for (;; ++call) {
    SCOPED_TRACE(call);
    asio::io_context io;
    RunTest(
        io,
        [&]() -> asio::awaitable<void> {
          Pair p;
          std::vector<std::string> seen;
          auto cfg = Config();
          cfg.globalRequestHandler = [&](ssh::Request r) {
            // The packet is open by now. The hook is cleared here so that the client's reply is
            // not the thing that fails.
            ssh::FailOpensslCallForTest(0);
            seen.push_back(r.Type());
          };
          if (!co_await p.Start(cfg)) co_return;
          // Sealed before the hook is set, so the server's calls are not counted.
          ssh::Bytes packet = p.server->Seal(ssh::GlobalRequestMsg{"note", true, {}}.Marshal());
          ssh::FailOpensslCallForTest(call);
          co_await p.server->SendRaw(packet);
          // The handler lets the request go without an answer, which sends a failure. Reading it
          // proves that the packet was opened; if the client has ended, this read fails instead.
          if (co_await p.server->ReadType(ssh::kMsgRequestFailure)) {
            opened = true;
            EXPECT_THAT(seen, ::testing::ElementsAre("note"));
            co_return;
          }
          auto end = co_await EndOf(*p.conn);
          // Cleared before the checks, as a failed opening did not reach the handler that would
          // have done it.
          ssh::FailOpensslCallForTest(0);
          EXPECT_TRUE(end.has_value()) << "the connection goes on";
          if (!end) co_return;
          EXPECT_THAT(end->Message(), ::testing::MatchesRegex("ssh: EVP_[A-Za-z_]+ failed"));
          // Nothing of a packet that failed to open may reach a handler.
          EXPECT_TRUE(seen.empty());
        }(),
        std::chrono::seconds(30));
    if (opened || call > 50 || ::testing::Test::HasFailure()) break;
  }
  EXPECT_TRUE(opened);
  EXPECT_GT(call, 5u) << "calls checked";
}

TEST(Channel, AnOpenLeftUnansweredFailsAtTheBoundAndALateAnswerIsHandled) {
  for (bool confirm : {true, false}) {
    SCOPED_TRACE(confirm ? "late confirmation" : "late failure");
    asio::io_context io;
    RunTest(
        io,
        [&]() -> asio::awaitable<void> {
          auto cfg = Config();
          cfg.channelOpenTimeout = std::chrono::milliseconds(200);
          Pair p;
          if (!co_await p.Start(cfg)) co_return;
          // The server reads the open but does not answer, so the pair completes when the client's
          // 200 milliseconds have passed.
          auto [ch, open] = co_await (p.conn->OpenChannel("corvane-connect", {}, 1 << 20, 32768) &&
                                      p.server->ReadType(ssh::kMsgChannelOpen));
          EXPECT_FALSE(ch.has_value());
          if (ch || !open) co_return;
          EXPECT_EQ(ch.error().Message(), "ssh: no answer to the channel open within 200ms");
          // The number the client gave up on. The server cannot know that and may still use it.
          uint32_t late = ssh::ChannelOpenMsg::Parse(*open)->senderId;
          if (confirm) {
            co_await p.server->Send(ssh::ChannelOpenConfirmMsg{late, 500, 1 << 20, 32768, {}}.Marshal());
            // The server now believes its channel 500 is open, so the client has to close it;
            // otherwise the server would hold it for the life of the connection.
            auto close = co_await p.server->ReadType(ssh::kMsgChannelClose);
            EXPECT_TRUE(close.has_value());
            if (!close) co_return;
            EXPECT_EQ(ssh::ChannelSimpleMsg::Parse(*close)->recipientId, 500u);
            // What the server sent before it saw the close is dropped quietly.
            co_await p.server->Send(Data(late, 100));
            // The server's close completes the exchange, and from then on the late number is
            // unknown.
            co_await p.server->Send(ssh::ChannelSimpleMsg{ssh::kMsgChannelClose, late}.Marshal());
          } else {
            // A failure needs no answer: with it the channel is over on both sides.
            co_await p.server->Send(ssh::ChannelOpenFailureMsg{late, ssh::kConnectionFailed, "too late", ""}.Marshal());
          }

          // The connection goes on: another channel opens and carries data both ways.
          auto confirmNext = [&]() -> asio::awaitable<uint32_t> {
            auto next = co_await p.server->ReadType(ssh::kMsgChannelOpen);
            if (!next) co_return 0;
            auto m = ssh::ChannelOpenMsg::Parse(*next);
            // Another server number, 501, keeps this channel apart from the abandoned 500.
            co_await p.server->Send(ssh::ChannelOpenConfirmMsg{m->senderId, 501, 1 << 20, 32768, {}}.Marshal());
            co_return m->senderId;
          };
          auto [ch2, id2] = co_await (p.conn->OpenChannel("corvane-connect", {}, 1 << 20, 32768) && confirmNext());
          EXPECT_TRUE(ch2.has_value()) << ch2.error().Message();
          if (!ch2) co_return;
          // The new channel must not take over the number of the abandoned one, or messages meant
          // for one could reach the other.
          EXPECT_NE(id2, late);
          co_await (*ch2)->Write(asio::buffer(std::string("ping")));
          auto ping = co_await p.server->ReadType(ssh::kMsgChannelData);
          EXPECT_TRUE(ping.has_value());
          co_await p.server->Send(Data(id2, 3));
          char buf[16];
          auto [ec, n] = co_await (*ch2)->ReadSome(asio::buffer(buf));
          EXPECT_FALSE(ec);
          EXPECT_EQ(n, 3u);
          EXPECT_FALSE(p.conn->Ended());
          // The given-up channel is forgotten: its number belongs to nobody now.
          co_await p.server->Send(Data(late, 1));
          EXPECT_EQ((co_await p.conn->Wait()).Message(),
                    base::Sprintf("ssh: invalid channel %d (message type 94)", int64_t(late)));
        }(),
        std::chrono::seconds(30));
  }
}

// A server may confirm a channel and close it again before the opener runs (a browser that
// drops a connection at once): the opener still gets the channel and every byte sent on it.
TEST(Channel, AChannelConfirmedAndClosedAtOnceIsStillOpenedWithItsData) {
  asio::io_context io;
  RunTest(
      io,
      [&]() -> asio::awaitable<void> {
        Pair p;
        if (!co_await p.Start()) co_return;
        auto answer = [&]() -> asio::awaitable<void> {
          auto open = co_await p.server->ReadType(ssh::kMsgChannelOpen);
          if (!open) co_return;
          uint32_t id = ssh::ChannelOpenMsg::Parse(*open)->senderId;
          // All four messages go in one write, so the client can handle the close before the
          // coroutine waiting in OpenChannel gets to run.
          ssh::Bytes burst;
          for (const ssh::Bytes& msg : {ssh::ChannelOpenConfirmMsg{id, 500, 1 << 20, 32768, {}}.Marshal(), Data(id, 5),
                                        ssh::ChannelSimpleMsg{ssh::kMsgChannelEof, id}.Marshal(),
                                        ssh::ChannelSimpleMsg{ssh::kMsgChannelClose, id}.Marshal()}) {
            // Sealing in the order of the list keeps the sequence numbers right once the packets
            // are joined.
            ssh::Bytes sealed = p.server->Seal(msg);
            burst.insert(burst.end(), sealed.begin(), sealed.end());
          }
          co_await p.server->SendRaw(burst);
        };
        auto ch = co_await (p.conn->OpenChannel("corvane-connect", {}, 1 << 20, 32768) && answer());
        EXPECT_TRUE(ch.has_value()) << ch.error().Message();
        if (!ch) co_return;
        std::string got;
        char buf[16];
        while (true) {
          auto [ec, n] = co_await (*ch)->ReadSome(asio::buffer(buf));
          // Appended before the error is looked at, so bytes that came together with an error
          // would be kept as well.
          got.append(buf, n);
          if (ec) {
            EXPECT_EQ(ec, asio::error::eof);
            break;
          }
        }
        // Five bytes and then a clean end of file: the close must not throw away what was queued.
        EXPECT_EQ(got, "xxxxx");
        EXPECT_FALSE(p.conn->Ended());
      }(),
      std::chrono::seconds(30));
}

// Heap bytes in use, the allocator's own overhead included.
int64_t HeapInUse() {
  struct mallinfo2 m = ::mallinfo2();
  // Large blocks are mapped directly by the allocator and counted apart from the ones in its
  // arenas, so both figures are needed.
  return int64_t(m.uordblks + m.hblkhd);
}

TEST(Channel, DataWaitingForItsReaderCostsHeapInProportionToItsBytes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator is not the one measured";
#endif
  constexpr size_t kHeld = 256 << 10;
  // One-byte packets are the hard case: a separate allocation for each would cost many times the
  // byte it holds.
  for (size_t packetSize : {size_t(1), size_t(7), size_t(32768)}) {
    SCOPED_TRACE(packetSize);
    asio::io_context io;
    RunTest(io, [&]() -> asio::awaitable<void> {
      Pair p;
      if (!co_await p.Start()) co_return;
      auto ch = co_await p.Open(2 << 20, 32768);
      if (!ch) co_return;
      // The answer to a global request tells that the client has handled all sent before it.
      auto sync = [&]() -> asio::awaitable<bool> {
        co_await p.server->Send(ssh::GlobalRequestMsg{"sync", true, {}}.Marshal());
        co_return (co_await p.server->ReadType(ssh::kMsgRequestFailure)).has_value();
      };
      // Both buffers are allocated before the first measurement, so they do not count as held.
      std::vector<uint8_t> sent(kHeld), got(kHeld);
      FillPattern(sent, 0, 7);
      // Makes sure that the channel's opening has been dealt with and that the reply path has made
      // its first allocations before the baseline is taken.
      EXPECT_TRUE(co_await sync());
      const int64_t before = HeapInUse();
      // Nobody reads meanwhile. The wire bytes go in batches, each handled before the next,
      // so that the pipe itself holds little.
      for (size_t at = 0; at < kHeld;) {
        ssh::Bytes wire;
        // A batch ends at about 64 KiB on the wire, framing included, so with tiny packets it
        // carries far less data than that.
        while (at < kHeld && wire.size() < (64 << 10)) {
          size_t n = std::min(packetSize, kHeld - at);
          auto packet = p.server->Seal(ssh::WireWriter(ssh::kMsgChannelData)
                                           .Uint32(0)
                                           .String(std::span<const uint8_t>(sent.data() + at, n))
                                           .Take());
          wire.insert(wire.end(), packet.begin(), packet.end());
          at += n;
        }
        EXPECT_TRUE(co_await p.server->SendRaw(wire));
        EXPECT_TRUE(co_await sync());
      }
      const int64_t held = HeapInUse() - before;
      // Half as much again plus 64 KiB: for the 256 KiB held this allows 458752 bytes.
      EXPECT_LE(held, int64_t(kHeld) * 3 / 2 + (64 << 10)) << "heap held for " << kHeld << " bytes";

      size_t read = 0;
      while (read < kHeld) {
        auto [ec, n] = co_await ch->ReadSome(asio::buffer(got.data() + read, std::min<size_t>(kHeld - read, 65536)));
        EXPECT_FALSE(ec) << ec.message();
        if (ec) break;
        read += n;
      }
      EXPECT_EQ(read, kHeld);
      // Compared inside EXPECT_TRUE so that a mismatch does not print 256 KiB of bytes twice.
      EXPECT_TRUE(got == sent) << "the bytes read differ from those sent";
      // A drained channel holds nothing.
      EXPECT_LE(HeapInUse() - before, 32 << 10);
      EXPECT_FALSE(p.conn->Ended());
      p.conn->Close();
    }());
  }
}

// A re-key the server never answers ends the connection at the deadline of the first one, and
// what the client holds back meanwhile (here, a flood of replies to requests) is charged its
// memory, not only its payload bytes.
TEST(HostilePeer, AReKeyLeftUnansweredEndsTheConnection) {
  for (bool flood : {false, true}) {
    SCOPED_TRACE(flood ? "requests flood in meanwhile" : "silence");
    asio::io_context io;
    RunTest(
        io,
        [&]() -> asio::awaitable<void> {
          Pair p;
          auto cfg = Config();
          // In the flood run the deadline is long so that the limit on waiting bytes is reached
          // first. In the silent run 1500 milliseconds is the deadline under test.
          cfg.handshakeTimeout = flood ? std::chrono::seconds(60) : std::chrono::milliseconds(1500);
          if (!co_await p.Start(cfg)) co_return;
          p.conn->RequestKeyChange();
          // The server has seen the client's KEXINIT and sends none of its own, so the exchange
          // stays open.
          EXPECT_TRUE((co_await p.server->ReadType(ssh::kMsgKexInit)).has_value());
          // Each request wants a reply of one byte, held back until the new keys. A million of
          // them cost 56 MiB held, past the bound, but only 1 MiB of payload. They go in
          // batches, each given time to be read, so that the pipe holds little.
          const ssh::Bytes request = ssh::GlobalRequestMsg{"a", true, {}}.Marshal();
          asio::steady_timer pause(co_await asio::this_coro::executor);
          // The flood stops as soon as the client has given up; the silent run does not enter the
          // loop.
          for (size_t sent = 0; flood && !p.conn->Ended() && sent < 1'000'000; ++sent) {
            if (!co_await p.server->Send(request)) break;
            if (sent % 500 == 0) {
              pause.expires_after(std::chrono::milliseconds(1));
              // as_tuple returns a timer error as a value, where the plain form would throw it.
              co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            }
          }
          base::Error why = co_await p.conn->Wait();
          if (flood) {
            EXPECT_THAT(why.Message(), HasSubstr("bytes waiting to be sent"));
          } else {
            EXPECT_EQ(why.Message(), "ssh: re-key failed: no answer within 1500ms");
          }
        }(),
        std::chrono::seconds(120));
  }
}

// A digest that fails during a key exchange ends the handshake with its name, whichever of the
// exchange's checked calls it is; the first ones are the server's, as it derives its keys first.
TEST(HostilePeer, AFailedDigestEndsTheKeyExchange) {
  std::set<std::string> clientErrors;
  // The hook counts the calls of both sides, as client and server run in one process. Raising the
  // number moves the failure through the exchange until a handshake succeeds, or up to 40.
  for (uint64_t call = 1; call <= 40; ++call) {
    SCOPED_TRACE(call);
    asio::io_context io;
    bool done = false;
    RunTest(io, [&]() -> asio::awaitable<void> {
      auto [ce, se] = NewPipe(co_await asio::this_coro::executor);
      FakeServer server(se);
      ssh::FailOpensslCallForTest(call);
      // The server closes its end when the failing call was its own. The client then reports a
      // lost connection, which is why not all the collected errors name a digest.
      auto [conn, s] = co_await (ssh::NewClientConn(ce, "fake", Config()) && ServerHandshake(server, se));
      ssh::FailOpensslCallForTest(0);
      if (conn && s) {
        done = true;
        (*conn)->Close();
        co_return;
      }
      if (!conn) clientErrors.insert(conn.error().Message());
    }());
    if (done) break;
  }
  // At least one number has to hit a digest of the client, and that error has to reach the caller
  // under its own name.
  EXPECT_THAT(clientErrors, ::testing::Contains("ssh: SHA256 digest failed"));
}

TEST(Channel, TransportMessagesBetweenOthersAreHandled) {
  asio::io_context io;
  RunTest(io, [&]() -> asio::awaitable<void> {
    std::vector<std::string> seen;
    auto cfg = Config();
    cfg.globalRequestHandler = [&](ssh::Request r) { seen.push_back(r.Type()); };
    Pair p;
    if (!co_await p.Start(cfg)) co_return;
    // IGNORE, DEBUG and UNIMPLEMENTED may come at any time after the key exchange and ask for no
    // answer. The request sent after them shows that the client read past all three.
    co_await p.server->Send(ssh::WireWriter(ssh::kMsgIgnore).String("padding").Take());
    co_await p.server->Send(ssh::WireWriter(ssh::kMsgDebug).Bool(true).String("note").String("").Take());
    co_await p.server->Send(ssh::WireWriter(ssh::kMsgUnimplemented).Uint32(3).Take());
    co_await p.server->Send(ssh::GlobalRequestMsg{"hello", true, {}}.Marshal());
    auto reply = co_await p.server->ReadType(ssh::kMsgRequestFailure);
    EXPECT_TRUE(reply.has_value());
    // The handler saw the request and nothing of the transport's own messages.
    EXPECT_THAT(seen, ::testing::ElementsAre("hello"));
    EXPECT_FALSE(p.conn->Ended());
    p.conn->Close();
  }());
}

}  // namespace
}  // namespace sshtest
