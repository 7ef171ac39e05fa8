// The client against a server whose bytes come from the fuzzer. The first byte picks the mode:
//  - even, raw: the server's whole byte stream from its identification on. Random draws are
//    fixed (fixed_random.h), so the client's cookie and ephemeral key are the same in every
//    run and a recorded handshake passes the signature check and goes on under the new keys.
//  - odd, sealed: a scripted server runs a real handshake, then seals the fuzzer's messages,
//    so channel and request handling are reached. Each message is a two-byte length and the
//    payload; a length of 0 is a command instead, its one byte a new key exchange under
//    kSuites[command % size], asked for by the client when bit 7 is set, else by the server.
//
// Seeds: `ssh_conn_fuzz --write-seeds=DIR` writes the kept corpus (fuzz/corpus/ssh_conn):
// handshakes recorded from the scripted server for raw mode, message scripts for sealed mode.
// It runs each seed as it writes it and fails when one no longer ends as it should; write
// them again after a change of this input format or of what the client sends.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/spawn.h"
#include "fuzz/fixed_random.h"
#include "ssh/client.h"
#include "ssh/messages.h"
#include "tests/ssh/fake_server.h"
#include "tests/ssh/support.h"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

struct Suite {
  const char *kex, *cipher, *mac;
};
// One of each kind of key exchange and packet protection the client knows.
constexpr Suite kSuites[] = {
    {"curve25519-sha256", "chacha20-poly1305@openssh.com", "hmac-sha2-256"},
    {"ecdh-sha2-nistp256", "aes128-gcm@openssh.com", "hmac-sha2-256"},
    {"ecdh-sha2-nistp384", "aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"ecdh-sha2-nistp521", "aes128-ctr", "hmac-sha2-512"},
    {"diffie-hellman-group14-sha256", "aes256-gcm@openssh.com", "hmac-sha2-512-etm@openssh.com"},
    {"curve25519-sha256@libssh.org", "aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
};
constexpr size_t kSuiteCount = sizeof kSuites / sizeof kSuites[0];
constexpr uint8_t kClientStarts = 0x80;

void UseSuite(sshtest::FakeServer& server, uint8_t command) {
  const Suite& s = kSuites[(command & ~kClientStarts) % kSuiteCount];
  server.kex = s.kex;
  server.cipher = s.cipher;
  server.mac = s.mac;
}

ssh::ClientConfig Config(const asio::any_io_executor& ex) {
  ssh::ClientConfig c;
  c.handshakeTimeout = std::chrono::seconds(2);
  c.hostKeyCallback = [](const std::string&, const std::string&, const ssh::PublicKey&) -> base::Result<void> {
    return {};
  };
  c.globalRequestHandler = [](ssh::Request r) { r.Reply(r.Type().size() % 2 == 0); };
  c.channelHandler = [ex](ssh::NewChannel nc) {
    if (nc.ExtraData().size() % 2) return;  // dropped: rejected
    auto ch = nc.Accept(4096, 1024, [](ssh::Request r) { r.Reply(true); });
    if (!ch) return;
    base::Spawn(ex, [](std::shared_ptr<ssh::Channel> c) -> asio::awaitable<void> {
      std::vector<uint8_t> buf(512);
      while (true) {
        auto [ec, n] = co_await c->ReadSome(asio::buffer(buf));
        if (ec) break;
        auto [wec, w] = co_await c->Write(asio::buffer(buf.data(), n));
        if (wec) break;
      }
      c->Close();
    }(*ch));
  };
  return c;
}

constexpr char kHandshakeDone[] = "handshake done";

// Each peer leaves in *outcome why the connection ended, for the seed writer's checks.
asio::awaitable<void> RawPeer(std::span<const uint8_t> in, std::string* outcome) {
  auto ex = co_await asio::this_coro::executor;
  auto [ce, se] = sshtest::NewPipe(ex);
  co_await se->Write(asio::buffer(in.data(), in.size()));
  se->ShutdownWrite();
  auto conn = co_await ssh::NewClientConn(ce, "fuzz", Config(ex));
  *outcome = conn ? kHandshakeDone : conn.error().Message();
  if (conn) (*conn)->Close();
}

asio::awaitable<void> SealedPeer(std::span<const uint8_t> in, std::string* outcome) {
  auto ex = co_await asio::this_coro::executor;
  auto [ce, se] = sshtest::NewPipe(ex);
  sshtest::FakeServer server(se);
  auto [conn, ok] = co_await (ssh::NewClientConn(ce, "fuzz", Config(ex)) && server.Handshake());
  if (!conn || !ok) {
    *outcome = "the scripted handshake failed";
    co_return;
  }
  auto opener = [](std::shared_ptr<ssh::Conn> c) -> asio::awaitable<void> {
    auto ch = co_await c->OpenChannel("corvane-connect", {}, 4096, 1024);
    if (ch) (*ch)->ShutdownWrite();
  };
  base::Spawn(ex, opener(*conn));
  ssh::WireReader r(in);
  while (r.Remaining() >= 2) {
    uint16_t n = uint16_t(r.Byte()) << 8;
    n |= r.Byte();
    if (n == 0) {
      if (r.Remaining() == 0) break;
      uint8_t command = r.Byte();
      UseSuite(server, command);
      if (command & kClientStarts) (*conn)->RequestKeyChange();
      if (!co_await server.KeyExchange()) break;
      continue;
    }
    auto payload = r.Raw(std::min<size_t>(n, r.Remaining()));
    if (payload.empty()) break;
    co_await server.Send(payload);
  }
  se->ShutdownWrite();
  auto why = co_await (*conn)->Wait();
  *outcome = why.Message() + " after key exchanges: " + std::to_string((*conn)->KeyExchanges());
}

std::string Run(std::span<const uint8_t> data) {
  asio::io_context io;
  std::string outcome = "unfinished";
  auto in = data.subspan(1);
  asio::co_spawn(io, (data[0] & 1) ? SealedPeer(in, &outcome) : RawPeer(in, &outcome), asio::detached);
  io.run_for(std::chrono::seconds(10));
  return outcome;
}

// Seeds.

// Passes everything through and keeps a copy of what is written.
class Recording final : public base::Stream {
 public:
  Recording(std::shared_ptr<base::Stream> s, ssh::Bytes& out) : s_(std::move(s)), out_(out) {}
  asio::awaitable<base::IoResult> ReadSome(asio::mutable_buffer buf) override { return s_->ReadSome(buf); }
  asio::awaitable<base::IoResult> Write(asio::const_buffer buf) override {
    auto* p = static_cast<const uint8_t*>(buf.data());
    out_.insert(out_.end(), p, p + buf.size());
    return s_->Write(buf);
  }
  void ShutdownWrite() override { s_->ShutdownWrite(); }
  void Close() override { s_->Close(); }
  std::string RemoteAddress() const override { return s_->RemoteAddress(); }

 private:
  std::shared_ptr<base::Stream> s_;
  ssh::Bytes& out_;
};

struct RawScript {
  uint8_t suite = 0;
  bool strict = false;
  std::vector<std::string> preamble;  // lines ahead of the identification
  std::vector<ssh::Bytes> beforeKexInit;
  std::vector<ssh::Bytes> after;  // sealed under the new keys
};

// Raw-mode input: what the scripted server writes in a real handshake with the client.
ssh::Bytes Record(const RawScript& script) {
  ssh::Bytes out{0};
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [ce, se] = sshtest::NewPipe(ex);
        sshtest::FakeServer server(std::make_shared<Recording>(se, out));
        server.strict = script.strict;
        UseSuite(server, script.suite);
        base::Spawn(ex, [](std::shared_ptr<base::Stream> s, ssh::ClientConfig c) -> asio::awaitable<void> {
          (void)co_await ssh::NewClientConn(s, "fuzz", std::move(c));
        }(ce, Config(ex)));
        for (const auto& line : script.preamble) co_await server.SendRaw(ssh::AsSpan(line));
        if (!co_await server.Ident()) co_return;
        for (const auto& p : script.beforeKexInit) co_await server.Send(p);
        if (!co_await server.KeyExchange()) co_return;
        for (const auto& p : script.after) co_await server.Send(p);
        se->Close();
      },
      [&](std::exception_ptr) { io.stop(); });
  io.run_for(std::chrono::seconds(10));
  return out;
}

// Sealed-mode input.
class Script {
 public:
  Script& Msg(const ssh::Bytes& payload) {
    bytes_.push_back(uint8_t(payload.size() >> 8));
    bytes_.push_back(uint8_t(payload.size()));
    bytes_.insert(bytes_.end(), payload.begin(), payload.end());
    return *this;
  }
  Script& Kex(uint8_t command) {
    bytes_.insert(bytes_.end(), {0, 0, command});
    return *this;
  }
  const ssh::Bytes& Input() const { return bytes_; }

 private:
  ssh::Bytes bytes_{1};
};

ssh::Bytes Data(uint32_t channel, std::string_view data) {
  return ssh::WireWriter(ssh::kMsgChannelData).Uint32(channel).String(data).Take();
}
ssh::Bytes Simple(uint8_t type, uint32_t channel) { return ssh::ChannelSimpleMsg{type, channel}.Marshal(); }
ssh::Bytes Adjust(uint32_t channel, uint32_t n) { return ssh::WindowAdjustMsg{channel, n}.Marshal(); }
ssh::Bytes ChannelRequest(uint32_t channel, std::string_view type, bool wantReply, const ssh::Bytes& data = {}) {
  return ssh::ChannelRequestMsg{channel, type, wantReply, data}.Marshal();
}
ssh::Bytes GlobalRequest(std::string_view type, bool wantReply, const ssh::Bytes& data = {}) {
  return ssh::GlobalRequestMsg{type, wantReply, data}.Marshal();
}
// The client's own channel (local id 0, opened by the harness), confirmed as server channel 100.
ssh::Bytes ConfirmOwn() { return ssh::ChannelOpenConfirmMsg{0, 100, 1 << 16, 1 << 15, {}}.Marshal(); }
// A channel the server opens as its channel `sender`; even extra data is accepted, odd refused.
ssh::Bytes ServerOpen(uint32_t sender, bool accepted) {
  ssh::Bytes extra = ssh::WireWriter()
                         .String("127.0.0.1")
                         .Uint32(9222)
                         .String(accepted ? "10.1.2.30" : "10.1.2.3")
                         .Uint32(40000)
                         .Take();
  return ssh::ChannelOpenMsg{"forwarded-tcpip", sender, 1 << 20, 1 << 14, extra}.Marshal();
}
ssh::Bytes Ignore() { return ssh::WireWriter(ssh::kMsgIgnore).String("padding").Take(); }
ssh::Bytes Debug() { return ssh::WireWriter(ssh::kMsgDebug).Bool(true).String("debug text").String("en").Take(); }
ssh::Bytes Unimplemented() { return ssh::WireWriter(ssh::kMsgUnimplemented).Uint32(3).Take(); }

struct Seed {
  std::string name;
  ssh::Bytes input;
  std::string outcome;  // how the run must end
};

std::vector<Seed> Seeds() {
  using namespace ssh;
  const Bytes accept = WireWriter(kMsgServiceAccept).String("ssh-userauth").Take();
  const Bytes success = WireWriter(kMsgUserAuthSuccess).Take();
  const Bytes banner = WireWriter(kMsgUserAuthBanner).String("Authorised use only\r\n").String("en").Take();
  const Bytes refused = WireWriter(kMsgUserAuthFailure).NameList({"publickey"}).Bool(false).Take();
  const std::string eof = "EOF after key exchanges: 1";

  std::vector<Seed> seeds;
  seeds.push_back({"raw_handshake", Record({.after = {banner, accept, success}}), kHandshakeDone});
  seeds.push_back({"raw_strict", Record({.strict = true, .after = {Ignore(), accept, success}}), kHandshakeDone});
  seeds.push_back({"raw_preamble_ignore",
                   Record({.suite = 1,
                           .preamble = {"Welcome to the test server\r\n", "no CR here\n"},
                           .beforeKexInit = {Ignore(), Debug(), Unimplemented()},
                           .after = {accept, success}}),
                   kHandshakeDone});
  for (uint8_t suite = 2; suite < kSuiteCount; ++suite)
    seeds.push_back(
        {"raw_suite" + std::to_string(suite), Record({.suite = suite, .after = {accept, success}}), kHandshakeDone});
  seeds.push_back({"raw_auth_refused", Record({.after = {accept, refused}}),
                   "ssh: unable to authenticate, attempted methods [password], no supported methods remain"});

  seeds.push_back({"sealed_channel",
                   Script()
                       .Msg(ConfirmOwn())
                       .Msg(Data(0, "hello from the server"))
                       .Msg(WireWriter(kMsgChannelExtendedData).Uint32(0).Uint32(1).String("to stderr").Take())
                       .Msg(Adjust(0, 4096))
                       .Msg(ChannelRequest(0, "exit-status", false, WireWriter().Uint32(0).Take()))
                       .Msg(ChannelRequest(0, "keepalive@openssh.com", true))
                       .Msg(Ignore())
                       .Msg(Debug())
                       .Msg(Unimplemented())
                       .Msg(Simple(kMsgChannelEof, 0))
                       .Msg(Simple(kMsgChannelClose, 0))
                       .Input(),
                   eof});
  seeds.push_back(
      {"sealed_open_failure",
       Script().Msg(ChannelOpenFailureMsg{0, kConnectionFailed, "connect failed", ""}.Marshal()).Msg(Ignore()).Input(),
       eof});
  seeds.push_back({"sealed_server_channels",
                   Script()
                       .Msg(ConfirmOwn())
                       .Msg(ServerOpen(7, true))
                       .Msg(ServerOpen(8, false))
                       .Msg(Data(1, "echo this"))
                       .Msg(ChannelRequest(1, "env", true, WireWriter().String("LANG").String("C").Take()))
                       .Msg(Adjust(1, 100000))
                       .Msg(Data(1, "and this"))
                       .Msg(Simple(kMsgChannelEof, 1))
                       .Msg(Simple(kMsgChannelClose, 1))
                       .Input(),
                   eof});
  seeds.push_back({"sealed_global_requests",
                   Script()
                       .Msg(GlobalRequest("keepalive@openssh.com", true))
                       .Msg(GlobalRequest("hostkeys-00@openssh.com", false, WireWriter().String("key").Take()))
                       .Msg(GlobalRequest("cancel-tcpip-forward", true, WireWriter().String("").Uint32(0).Take()))
                       .Msg(GlobalRequest("tcpip-forward", true, WireWriter().String("").Uint32(0).Take()))
                       .Msg(DisconnectMsg{11, "bye", ""}.Marshal())
                       .Input(),
                   "ssh: disconnect, reason 11: bye after key exchanges: 1"});
  // Key exchanges started by either side, with channel traffic around them.
  auto rekeys = [&](std::initializer_list<uint8_t> commands) {
    Script s;
    s.Msg(ConfirmOwn()).Msg(ServerOpen(7, true)).Msg(Data(1, "before"));
    for (uint8_t c : commands) s.Kex(c).Msg(Data(1, "between")).Msg(Adjust(1, 512)).Msg(GlobalRequest("ping", true));
    s.Msg(Simple(kMsgChannelEof, 1)).Msg(Simple(kMsgChannelClose, 1)).Msg(Simple(kMsgChannelClose, 0));
    return s.Input();
  };
  const std::string fourKex = "EOF after key exchanges: 4";
  seeds.push_back({"sealed_rekeys_server", rekeys({1, 2, 3}), fourKex});
  seeds.push_back({"sealed_rekeys_client", rekeys({kClientStarts | 4, kClientStarts | 5, kClientStarts | 0}), fourKex});
  return seeds;
}

int WriteSeeds(const std::string& dir) {
  int bad = 0;
  for (const auto& s : Seeds()) {
    std::string got = Run(s.input);
    std::printf("%-24s %5zu bytes: %s\n", s.name.c_str(), s.input.size(), got.c_str());
    if (got != s.outcome) {
      std::printf("  expected: %s\n", s.outcome.c_str());
      ++bad;
    }
    std::ofstream(dir + "/" + s.name, std::ios::binary)
        .write(reinterpret_cast<const char*>(s.input.data()), std::streamsize(s.input.size()));
  }
  return bad == 0 ? 0 : 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::UseFixedRandom(true);
  constexpr std::string_view flag = "--write-seeds=";
  for (int i = 1; i < *argc; ++i)
    if (std::string_view a = (*argv)[i]; a.starts_with(flag)) std::exit(WriteSeeds(std::string(a.substr(flag.size()))));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Run({data, size});
  return 0;
}
