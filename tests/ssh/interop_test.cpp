// The client against the Go service double (golang.org/x/crypto/ssh), over TCP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include "base/spawn.h"
#include "base/tcp_stream.h"
#include "net/tcp_dial.h"
#include "ssh/auth.h"
#include "ssh/client.h"
#include "ssh/keys.h"
#include "tests/ssh/support.h"

namespace sshtest {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using ::testing::HasSubstr;
using ::testing::Not;

// A 2 MiB window is far below kBig, so a 64 MiB transfer has to refill it at least 31 times; the 1
// MiB transfers fit in one window.
constexpr uint32_t kWindow = 2 << 20;
constexpr uint32_t kMaxPacket = 32768;
constexpr uint64_t kBig = 64ull << 20;
// Config uses this for the Go peer; the sshd tests replace it.
const char kIdent[] = "SSH-corvane-v0.1-client";

// Collects the payloads of "corvane-report" requests, one per line in order of arrival. Tests hold
// it by shared_ptr so that the request handler can keep its own reference.
struct Reports {
  std::vector<std::string> lines;
  // Matches by prefix, so "echo-done" finds "echo-done 67108864", and "open-echo-ok 1" would also
  // find a line beginning "open-echo-ok 10".
  bool Has(const std::string& prefix) const {
    for (const auto& l : lines)
      if (l.starts_with(prefix)) return true;
    return false;
  }
  std::string All() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

// Baseline that tests adjust before dialling. The host key callback accepts every key, so a test
// that cares about the key must install its own. Without reports, no global request handler is
// set.
ssh::ClientConfig Config(std::shared_ptr<Reports> reports = nullptr) {
  ssh::ClientConfig c;
  c.user = "corvane";
  c.password = "secret";
  c.clientVersion = kIdent;
  c.hostKeyCallback = [](const std::string&, const std::string&, const ssh::PublicKey&) -> base::Result<void> {
    return {};
  };
  if (reports) {
    // The handler owns a copy of the shared_ptr, so the lines stay valid for as long as the config
    // or anything holding the handler does.
    c.globalRequestHandler = [reports](ssh::Request r) {
      if (r.Type() == "corvane-report") reports->lines.emplace_back(r.Payload().begin(), r.Payload().end());
    };
  }
  return c;
}

// A failed TCP connect comes back in the same Result type as a failed handshake, so callers check
// one value. The TCP connect happens before cfg is used, so cfg's settings have no effect on it.
asio::awaitable<base::Result<std::shared_ptr<ssh::Conn>>> Dial(const Service& svc, ssh::ClientConfig cfg) {
  auto stream = co_await net::DialTcpStream("127.0.0.1", svc.port);
  if (!stream) co_return base::Fail(stream.error());
  co_return co_await ssh::NewClientConn(*stream, "127.0.0.1", std::move(cfg));
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  // as_tuple turns a cancelled wait into an error code, which is ignored here, instead of an
  // exception.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Waits (bounded) until pred holds.
asio::awaitable<bool> Eventually(std::function<bool()> pred, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  // pred is tested before the clock, so a condition already true returns without sleeping, and one
  // that turns true during the last sleep still counts. Each sleep suspends the coroutine, which
  // lets the executor run the work that changes pred.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await Sleep(5ms);
  }
  co_return true;
}

// Writes total bytes of pattern seed and ends the write side.
asio::awaitable<bool> WritePattern(base::Stream& s, uint64_t total, uint32_t seed) {
  // Differs from the 40000 bytes ReadPattern asks for, so chunk edges on the two sides do not line
  // up and the check has to rest on stream offsets.
  std::vector<uint8_t> buf(50000);
  for (uint64_t off = 0; off < total; off += buf.size()) {
    // Shrinks the last chunk. For a total of 1048576, twenty chunks of 50000 reach offset 1000000
    // and the last one is 48576; the loop step then adds that reduced size and lands exactly on
    // total.
    buf.resize(std::min<uint64_t>(buf.size(), total - off));
    FillPattern(buf, off, seed);
    auto [ec, n] = co_await s.Write(asio::buffer(buf));
    // A short write counts as failure too. This path leaves the write side open.
    if (ec || n != buf.size()) co_return false;
  }
  // The echoing peer ends its own side after seeing this end, and that is what lets ReadPattern
  // finish.
  s.ShutdownWrite();
  co_return true;
}

// Reads to the end, comparing with pattern seed; returns the count of matching bytes, or
// -1 at the first difference or error.
asio::awaitable<int64_t> ReadPattern(base::Stream& s, uint32_t seed) {
  std::vector<uint8_t> buf(40000), want;
  uint64_t off = 0;
  while (true) {
    auto [ec, n] = co_await s.ReadSome(asio::buffer(buf));
    // Must come before the general error test, because eof is itself an error code. It is the one
    // successful way out; a stream that ends at once yields 0.
    if (ec == asio::error::eof) co_return int64_t(off);
    if (ec) {
      ADD_FAILURE() << "read at offset " << off << ": " << ec.message();
      co_return -1;
    }
    // Sized to what was actually read, so the comparison ignores stale bytes left in buf by a
    // longer earlier read.
    want.resize(n);
    FillPattern(want, off, seed);
    if (!std::equal(want.begin(), want.end(), buf.begin())) {
      ADD_FAILURE() << "bytes differ in the " << n << " bytes at offset " << off;
      co_return -1;
    }
    off += n;
  }
}

// Echoes everything back, then ends the write side.
asio::awaitable<void> Echo(std::shared_ptr<ssh::Channel> ch) {
  // The coroutine holds the channel by value, so it stays alive after the handler that spawned it
  // has returned.
  std::vector<uint8_t> buf(32768);
  while (true) {
    auto [ec, n] = co_await ch->ReadSome(asio::buffer(buf));
    // End of stream and real errors both leave the loop, and the write side is ended in either
    // case.
    if (ec) break;
    auto [wec, w] = co_await ch->Write(asio::buffer(buf.data(), n));
    if (wec) break;
  }
  ch->ShutdownWrite();
}

// Sends total bytes through an echo channel and checks they come back unchanged.
asio::awaitable<void> EchoThrough(ssh::Conn& conn, uint64_t total, std::string extra = {}) {
  // extra travels as the channel-open data; the default sends none.
  auto ch = co_await conn.OpenChannel("corvane-connect", ssh::Bytes(extra.begin(), extra.end()), kWindow, kMaxPacket);
  // The message is built just on failure, so error() is not called on a good result. EXPECT with a
  // separate co_return replaces ASSERT throughout these coroutines, since ASSERT expands to a
  // plain return, which a coroutine may not contain.
  EXPECT_TRUE(ch.has_value()) << ch.error().Message();
  if (!ch) co_return;
  // Writing and reading must run together: with 64 MiB against a 2 MiB window, writing everything
  // first would stall once the unread echo had filled the windows. The operator waits for both
  // sides, and a false from the writer does not cancel the reader, because it reacts to exceptions
  // and not to values.
  auto [wrote, got] = co_await (WritePattern(**ch, total, 7) && ReadPattern(**ch, 7));
  EXPECT_TRUE(wrote);
  EXPECT_EQ(got, int64_t(total));
  (*ch)->Close();
}

// An empty field means "leave the default" and skips the matching check. hostKey picks the
// service's key; clientHostKeyAlgo limits what the client offers.
struct AlgoCase {
  std::string kex, cipher, mac, hostKey, clientHostKeyAlgo;
  std::string Name() const {
    std::string n = kex + "_" + cipher + "_" + mac + "_" + hostKey + "_" + clientHostKeyAlgo;
    // Test names may hold just letters, digits and underscores, and must be unique. A case of
    // aes128-ctr, hmac-sha2-256 and ed25519 becomes "_aes128_ctr_hmac_sha2_256_ed25519_". The cast
    // keeps isalnum defined for negative char values.
    for (auto& c : n)
      if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
  }
};

// Yields 24 cases: 2 x 2 x 3 = 12 full combinations, 4 key exchanges, 2 x 2 = 4 MAC and cipher
// pairs, and 4 host key variants.
std::vector<AlgoCase> AlgoCases() {
  std::vector<AlgoCase> cases;
  // What the Go peer negotiates by default, each pairing.
  for (std::string kex : {"curve25519-sha256", "curve25519-sha256@libssh.org"})
    for (std::string cipher : {"chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com"})
      for (std::string hk : {"ed25519", "rsa", "ecdsa"}) cases.push_back({kex, cipher, "", hk, ""});
  // The rest, one dimension at a time.
  for (std::string kex :
       {"ecdh-sha2-nistp256", "ecdh-sha2-nistp384", "ecdh-sha2-nistp521", "diffie-hellman-group14-sha256"})
    cases.push_back({kex, "", "", "ed25519", ""});
  // MACs are paired with the CTR ciphers because the GCM and ChaCha20-Poly1305 ciphers
  // authenticate packets themselves and use no separate MAC.
  for (std::string mac : {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-256"}) {
    cases.push_back({"", "aes128-ctr", mac, "ed25519", ""});
    cases.push_back({"", "aes256-ctr", mac, "ed25519", ""});
  }
  cases.push_back({"", "", "", "ecdsa384", ""});
  cases.push_back({"", "", "", "ecdsa521", ""});
  // One RSA key can sign under several algorithm names, so these two cases fix the name from the
  // client's side.
  cases.push_back({"", "", "", "rsa", "rsa-sha2-256"});
  cases.push_back({"", "", "", "rsa", "ssh-rsa"});
  return cases;
}

// GoogleTest finds this through the argument's namespace, so it has to stay beside AlgoCase.
void PrintTo(const AlgoCase& c, std::ostream* os) { *os << c.Name(); }

class AlgorithmTest : public ::testing::TestWithParam<AlgoCase> {};

TEST_P(AlgorithmTest, NegotiatesAndCarriesData) {
  const AlgoCase& c = GetParam();
  // The limits on key exchange, cipher and MAC are put on the service while the client keeps its
  // full default offer, so the client must settle on whatever single choice the peer leaves.
  std::vector<std::string> args = {"-noauth", "-hostkey", c.hostKey};
  if (!c.kex.empty()) args.insert(args.end(), {"-kex", c.kex});
  if (!c.cipher.empty()) args.insert(args.end(), {"-ciphers", c.cipher});
  if (!c.mac.empty()) args.insert(args.end(), {"-macs", c.mac});
  Service svc(args);
  asio::io_context io;
  // The lambda is called at once and its closure is a temporary that lasts until the end of this
  // statement. The coroutine reaches svc and c through that closure, so it has to finish inside
  // RunTest.
  RunTest(io, [&]() -> asio::awaitable<void> {
    auto cfg = Config();
    std::string keyType;
    // Runs during Dial and fills keyType, which the checks below rely on. The fingerprint
    // comparison ties the key the client saw to the one the service reports.
    cfg.hostKeyCallback = [&](const std::string&, const std::string&, const ssh::PublicKey& k) -> base::Result<void> {
      keyType = k.Type();
      EXPECT_EQ(ssh::FingerprintKey(k.Marshal()), svc.hostKeyMd5);
      return {};
    };
    if (!c.clientHostKeyAlgo.empty()) cfg.hostKeyAlgorithms = {c.clientHostKeyAlgo};
    auto conn = co_await Dial(svc, cfg);
    EXPECT_TRUE(conn.has_value()) << conn.error().Message();
    if (!conn) co_return;
    const auto& n = (*conn)->Negotiated();
    if (!c.kex.empty()) {
      EXPECT_EQ(n.kex, c.kex);
    }
    if (!c.cipher.empty()) {
      EXPECT_EQ(n.cipherIn, c.cipher);
    }
    // Each direction is negotiated separately, so both are checked.
    if (!c.cipher.empty()) {
      EXPECT_EQ(n.cipherOut, c.cipher);
    }
    if (!c.mac.empty()) {
      EXPECT_EQ(n.macIn, c.mac);
    }
    if (!c.clientHostKeyAlgo.empty()) {
      EXPECT_EQ(n.hostKey, c.clientHostKeyAlgo);
    }
    // The guess is right where our first key exchange and host-key algorithms are the Go
    // peer's first ones (by default curve25519-sha256, and for an RSA key rsa-sha2-256);
    // otherwise the peer drops the guessed packet.
    std::string ourHostKey = c.clientHostKeyAlgo.empty() ? "ssh-ed25519" : c.clientHostKeyAlgo;
    std::string theirHostKey = c.hostKey == "rsa" ? "rsa-sha2-256" : keyType;
    bool right = (c.kex.empty() || c.kex == "curve25519-sha256") && ourHostKey == theirHostKey;
    EXPECT_EQ((*conn)->FirstKexGuess(), right ? ssh::KexGuess::kRight : ssh::KexGuess::kWrong);
    // The type names the key and not the signature, so RSA stays "ssh-rsa" even when rsa-sha2-256
    // signs. For "ecdsa384", substr(5) drops "ecdsa" and leaves "384".
    EXPECT_EQ(keyType, c.hostKey == "ed25519" ? "ssh-ed25519"
                       : c.hostKey == "rsa"   ? "ssh-rsa"
                       : c.hostKey == "ecdsa" ? "ecdsa-sha2-nistp256"
                                              : "ecdsa-sha2-nistp" + c.hostKey.substr(5));
    co_await EchoThrough(**conn, 1 << 20);
    (*conn)->Close();
    // After a local Close, Wait must give this fixed text as the reason.
    auto why = co_await (*conn)->Wait();
    EXPECT_EQ(why.Message(), "ssh: connection closed");
  }());
}

INSTANTIATE_TEST_SUITE_P(GoPeer, AlgorithmTest, ::testing::ValuesIn(AlgoCases()),
                         [](const ::testing::TestParamInfo<AlgoCase>& p) { return p.param.Name(); });

TEST(GoPeer, ClientChannelEchoes64MiBByteExactWithExtraData) {
  auto reports = std::make_shared<Reports>();
  Service svc({"-password", "secret"});
  asio::io_context io;
  RunTest(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await Dial(svc, Config(reports));
    EXPECT_TRUE(conn.has_value()) << conn.error().Message();
    if (!conn) co_return;
    // The handshake itself counts as the first exchange.
    EXPECT_EQ((*conn)->KeyExchanges(), 1);
    co_await EchoThrough(**conn, kBig, "hello");
    // The report is a connection-level request, separate from the channel's data, so it may arrive
    // after the echo has been read to its end.
    EXPECT_TRUE(co_await Eventually([&] { return reports->Has("echo-done"); })) << reports->All();
    // 68 65 6c 6c 6f is "hello" in hexadecimal, and 67108864 below is 64 x 1048576.
    EXPECT_TRUE(reports->Has("echo-extra 68656c6c6f")) << reports->All();
    EXPECT_TRUE(reports->Has("echo-done 67108864")) << reports->All();
    (*conn)->Close();
  }());
}

TEST(GoPeer, ServerOpenedChannelsReachTheCallerAndEcho64MiB) {
  auto reports = std::make_shared<Reports>();
  Service svc({"-noauth", "-open-type", "corvane-forward", "-open-extra", "xyz", "-open-count", "2", "-open-bytes",
               std::to_string(kBig)});
  asio::io_context io;
  RunTest(io, [&]() -> asio::awaitable<void> {
    auto cfg = Config(reports);
    std::vector<std::string> seen;
    auto ex = co_await asio::this_coro::executor;
    // The handler is a plain function and cannot await, so each echo is spawned on the test's
    // executor, captured beforehand. seen is held by reference and has to outlive the handler's
    // use.
    cfg.channelHandler = [&seen, ex](ssh::NewChannel nc) {
      seen.push_back(nc.ChannelType() + "/" + std::string(nc.ExtraData().begin(), nc.ExtraData().end()));
      auto ch = nc.Accept(kWindow, kMaxPacket);
      EXPECT_TRUE(ch.has_value());
      if (ch) base::Spawn(ex, Echo(*ch));
    };
    auto conn = co_await Dial(svc, cfg);
    EXPECT_TRUE(conn.has_value()) << conn.error().Message();
    if (!conn) co_return;
    // The limit is raised because two channels carry 64 MiB each, in both directions.
    bool done =
        co_await Eventually([&] { return reports->Has("open-echo-ok 0") && reports->Has("open-echo-ok 1"); }, 200s);
    EXPECT_TRUE(done) << reports->All();
    // Also fails if a third channel was opened. The two entries are equal, so their order does not
    // matter.
    EXPECT_THAT(seen, ::testing::ElementsAre("corvane-forward/xyz", "corvane-forward/xyz"));
    (*conn)->Close();
  }());
}

TEST(GoPeer, ServerOpenedChannelsWithoutHandlerAreProhibited) {
  auto reports = std::make_shared<Reports>();
  Service svc({"-noauth", "-open-type", "corvane-forward"});
  asio::io_context io;
  RunTest(io, [&]() -> asio::awaitable<void> {
    // Config sets no channelHandler, and the refusal expected below depends on that.
    auto conn = co_await Dial(svc, Config(reports));
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    EXPECT_TRUE(co_await Eventually([&] { return reports->Has("open-failed"); })) << reports->All();
    EXPECT_THAT(reports->All(), HasSubstr("administratively prohibited"));
    (*conn)->Close();
  }());
}

TEST(GoPeer, ServerStartedRekeysDuringTransfer) {
  Service svc({"-noauth", "-rekey-bytes", std::to_string(4 << 20)});
  asio::io_context io;
  RunTest(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await Dial(svc, Config());
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    co_await EchoThrough(**conn, kBig);
    // 64 MiB each way at a 4 MiB threshold.
    EXPECT_GE((*conn)->KeyExchanges(), 10);
    (*conn)->Close();
  }());
}

TEST(GoPeer, ClientStartedRekeysByVolumeAndOnRequest) {
  Service svc({"-noauth"});
  asio::io_context io;
  RunTest(io, [&]() -> asio::awaitable<void> {
    auto cfg = Config();
    // 64 / 8 gives about 8 crossings each way, before the first exchange and the three requests
    // are counted, so the bound of 8 below is a loose one.
    cfg.rekeyThreshold = 8 << 20;
    auto conn = co_await Dial(svc, cfg);
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    auto rekeyer = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        // Sleeping first puts the requests at roughly 20, 40 and 60 ms, to land while data is
        // moving.
        co_await Sleep(20ms);
        (*conn)->RequestKeyChange();
      }
    };
    co_await (EchoThrough(**conn, kBig) && rekeyer());
    EXPECT_GE((*conn)->KeyExchanges(), 8);
    (*conn)->Close();
  }());
}

TEST(GoPeer, Authentication) {
  struct Case {
    const char* name;
    std::vector<std::string> serverArgs;
    std::string user, password;
    bool ok;
  };
  const Case cases[] = {
      {"password accepted", {"-user", "alice", "-password", "pw"}, "alice", "pw", true},
      {"empty user and password", {"-user", "", "-password", ""}, "", "", true},
      {"no authentication", {"-noauth"}, "whoever", "", true},
      {"password refused", {"-user", "alice", "-password", "pw"}, "alice", "wrong", false},
      {"user refused", {"-user", "alice", "-password", "pw"}, "bob", "pw", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service for each case, as the accepted credentials are fixed by its arguments.
    Service svc(c.serverArgs);
    asio::io_context io;
    RunTest(io, [&]() -> asio::awaitable<void> {
      auto cfg = Config();
      cfg.user = c.user;
      cfg.password = c.password;
      auto conn = co_await Dial(svc, cfg);
      EXPECT_EQ(conn.has_value(), c.ok) << (conn ? "" : conn.error().Message());
      if (conn) {
        // Shows that the connection carries data after authentication, and not merely that the
        // handshake returned.
        co_await EchoThrough(**conn, 1000);
        (*conn)->Close();
      } else {
        // One method tried, in Go's words; the password never shows in the text. The tunnels
        // know it by its kind.
        EXPECT_EQ(conn.error().Message(),
                  "ssh: unable to authenticate, attempted methods [password], no supported methods remain");
        EXPECT_TRUE(conn.error().Is(ssh::ErrAuthFailed));
      }
    }());
  }
}

TEST(GoPeer, HostKeyRejectedByCallbackEndsHandshake) {
  Service svc({"-noauth"});
  asio::io_context io;
  RunTest(io, [&]() -> asio::awaitable<void> {
    auto cfg = Config();
    std::string host, addr;
    // The callback receives the bare host and, separately, the address with its port; both are
    // recorded and compared at the end.
    cfg.hostKeyCallback = [&](const std::string& h, const std::string& a, const ssh::PublicKey&) -> base::Result<void> {
      host = h;
      addr = a;
      return base::Fail("fingerprint not trusted");
    };
    auto conn = co_await Dial(svc, cfg);
    EXPECT_FALSE(conn.has_value());
    if (conn) co_return;
    EXPECT_THAT(conn.error().Message(), HasSubstr("fingerprint not trusted"));
    // A rejected key must not look like bad credentials, neither in its text nor in its kind.
    EXPECT_THAT(conn.error().Message(), Not(HasSubstr("unable to authenticate")));
    EXPECT_FALSE(conn.error().Is(ssh::ErrAuthFailed));
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(addr, "127.0.0.1:" + svc.port);
  }());
}

TEST(GoPeer, RefusedChannelTypeNamesReasonAndDescription) {
  Service svc({"-noauth", "-refuse-type", "corvane-refused"});
  asio::io_context io;
  RunTest(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await Dial(svc, Config());
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    auto ch = co_await (*conn)->OpenChannel("corvane-refused", {}, kWindow, kMaxPacket);
    EXPECT_FALSE(ch.has_value());
    if (!ch) {
      // The reason comes first and the peer's own description follows in brackets.
      EXPECT_EQ(ch.error().Message(), "ssh: rejected: administratively prohibited (refused by request)");
    }
    // The connection stays usable.
    co_await EchoThrough(**conn, 100000);
    (*conn)->Close();
  }());
}

TEST(GoPeer, StallingServerHitsTheHandshakeBound) {
  Service svc({"-stall"});
  asio::io_context io;
  RunTest(io, [&]() -> asio::awaitable<void> {
    auto cfg = Config();
    // Bounds the SSH handshake alone; the TCP connect in Dial is already complete when this
    // setting is first used.
    cfg.handshakeTimeout = 300ms;
    auto conn = co_await Dial(svc, cfg);
    EXPECT_FALSE(conn.has_value());
    if (conn) co_return;
    EXPECT_THAT(conn.error().Message(), HasSubstr("handshake"));
    EXPECT_THAT(conn.error().Message(), Not(HasSubstr("unable to authenticate")));
  }());
}

TEST(GoPeer, RequestsReachTheCallerAndAreAnswered) {
  auto reports = std::make_shared<Reports>();
  Service svc({"-noauth", "-global-request", "corvane-ask", "-channel-request", "corvane-ping"});
  asio::io_context io;
  RunTest(io, [&]() -> asio::awaitable<void> {
    auto cfg = Config(reports);
    std::vector<std::string> globals, channelRequests;
    // Replaces the handler from Config entirely, so the report branch has to be repeated here or
    // the waits below would never see a report.
    cfg.globalRequestHandler = [&, reports](ssh::Request r) {
      if (r.Type() == "corvane-report") {
        reports->lines.emplace_back(r.Payload().begin(), r.Payload().end());
        return;
      }
      // Builds type/payload, with "/reply" added when an answer is wanted:
      // "corvane-ask/question/reply".
      globals.push_back(r.Type() + "/" + std::string(r.Payload().begin(), r.Payload().end()) +
                        (r.WantReply() ? "/reply" : ""));
      r.Reply(false);
    };
    auto conn = co_await Dial(svc, cfg);
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    auto ch = co_await (*conn)->OpenChannel("corvane-connect", {}, kWindow, kMaxPacket, [&](ssh::Request r) {
      channelRequests.push_back(r.Type() + (r.WantReply() ? "/reply" : ""));
      // Dropped unanswered: answered negatively.
    });
    EXPECT_TRUE(ch.has_value());
    EXPECT_TRUE(co_await Eventually([&] { return reports->Has("global-reply") && reports->Has("channel-reply"); }))
        << reports->All();
    EXPECT_THAT(globals, ::testing::ElementsAre("corvane-ask/question/reply"));
    EXPECT_THAT(channelRequests, ::testing::ElementsAre("corvane-ping/reply"));
    // The explicit Reply(false) and the request dropped without an answer must look the same to
    // the peer: false, with no error.
    EXPECT_TRUE(reports->Has("global-reply corvane-ask false <nil>")) << reports->All();
    EXPECT_TRUE(reports->Has("channel-reply corvane-ping false <nil>")) << reports->All();
    (*conn)->Close();
  }());
}

TEST(GoPeer, CloseFromAnotherThreadEndsWaitAndChannels) {
  Service svc({"-noauth"});
  asio::io_context io;
  RunTest(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await Dial(svc, Config());
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    auto ch = co_await (*conn)->OpenChannel("corvane-connect", {}, kWindow, kMaxPacket);
    EXPECT_TRUE(ch.has_value());
    if (!ch) co_return;
    // The thread owns its own shared_ptr copy. Close may run before or during the read below, and
    // either order must end that read with an error.
    std::thread closer([c = *conn] { c->Close(); });
    std::vector<uint8_t> buf(100);
    auto [ec, n] = co_await (*ch)->ReadSome(asio::buffer(buf));
    // Joined before anything else can leave the scope, since destroying a joinable std::thread
    // terminates the program.
    closer.join();
    EXPECT_TRUE(ec);
    EXPECT_EQ((co_await (*conn)->Wait()).Message(), "ssh: connection closed");
    (*conn)->Close();  // a second close does nothing
  }());
}

}  // namespace
}  // namespace sshtest

namespace sshtest {
namespace {

// OpenSSH's sshd as a second peer: it offers strict key exchange and more ciphers than Go.
// No account can log in, so each case ends in "unable to authenticate", after the service
// and password requests under the new keys. options are more "-o" settings.
class Sshd {
 public:
  // If key generation fails, the constructor returns with pid_ still -1, so callers must check
  // Started().
  explicit Sshd(std::vector<std::string> options = {}) {
    // The process id keeps parallel test processes apart. Instances within one process share the
    // directory, which is why the old key is removed first: ssh-keygen would otherwise ask before
    // overwriting.
    dir_ = ::testing::TempDir() + "corvane-sshd-" + std::to_string(getpid());
    mkdir(dir_.c_str(), 0700);
    mkdir("/run/sshd", 0755);  // the privilege separation directory sshd insists on
    std::string key = dir_ + "/host_ed25519";
    std::string gen = "rm -f " + key + "* && ssh-keygen -q -t ed25519 -N '' -f " + key;
    if (system(gen.c_str()) != 0) return;
    // A free port: bound, read and released, for sshd to take.
    {
      asio::io_context io;
      asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
      port = std::to_string(a.local_endpoint().port());
    }
    log = dir_ + "/sshd.log";
    pid_ = fork();
    if (pid_ == 0) {
      // With -e sshd logs to stderr, which is redirected into this file. Truncating it gives each
      // instance a log of its own.
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      // -D keeps sshd in the foreground, so pid_ is the process the destructor must stop.
      // /dev/null as configuration shuts out the machine's own settings, and DEBUG3 produces the
      // negotiation lines the tests search for.
      std::vector<std::string> args = {CORVANE_SSHD_PATH,
                                       "-D",
                                       "-e",
                                       "-f",
                                       "/dev/null",
                                       "-h",
                                       key,
                                       "-o",
                                       "ListenAddress=127.0.0.1:" + port,
                                       "-o",
                                       "PidFile=none",
                                       "-o",
                                       "UsePAM=no",
                                       "-o",
                                       "LogLevel=DEBUG3",
                                       "-o",
                                       "Ciphers=+aes256-gcm@openssh.com"};
      // For a keyword such as LogLevel sshd keeps the first value it gets, so an option added here
      // cannot replace one set above.
      for (const auto& o : options) args.insert(args.end(), {"-o", o});
      std::vector<char*> argv;
      // These pointers refer into the strings of args, so args must not change after this point;
      // execv needs the closing null.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(CORVANE_SSHD_PATH, argv.data());
      // Reached when execv fails. _exit skips the exit handlers and buffered output copied from
      // the test process. The parent still has a valid pid_, so this failure shows up as a failed
      // dial.
      _exit(127);
    }
  }
  ~Sshd() {
    // The guard matters: kill with -1 would signal every process this user may signal. Waiting
    // afterwards reaps the child.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Log() const {
    std::string out;
    if (FILE* f = fopen(log.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      fclose(f);
    }
    return out;
  }
  // Says that the fork succeeded, not that sshd is listening; DialSshd covers that gap.
  bool Started() const { return pid_ > 0; }

  std::string port, log;

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// Dials sshd, which may still be starting.
asio::awaitable<base::Result<std::shared_ptr<base::TcpStream>>> DialSshd(const Sshd& sshd) {
  base::Result<std::shared_ptr<base::TcpStream>> stream;
  // Up to 100 tries with 50 ms between them, about 5 seconds of waiting; if none connects, the
  // last error is returned.
  for (int i = 0; i < 100; ++i) {
    stream = co_await net::DialTcpStream("127.0.0.1", sshd.port);
    if (stream) break;
    co_await Sleep(50ms);
  }
  co_return stream;
}

struct SshdCase {
  const char* kex;
  const char* cipher;
  const char* mac;
};

TEST(OpenSshPeer, StrictKeyExchangeAndCiphersUpToAuthentication) {
  if (geteuid() != 0 || access(CORVANE_SSHD_PATH, X_OK) != 0)
    GTEST_SKIP() << "sshd needs root (privilege separation) and " << CORVANE_SSHD_PATH;
  // One sshd serves all the cases, so the log checks after the loop cover their combined output.
  Sshd sshd;
  ASSERT_TRUE(sshd.Started());
  const SshdCase cases[] = {
      {"curve25519-sha256", "chacha20-poly1305@openssh.com", ""},
      {"curve25519-sha256@libssh.org", "aes128-gcm@openssh.com", ""},
      {"ecdh-sha2-nistp256", "aes256-gcm@openssh.com", ""},
      {"ecdh-sha2-nistp521", "aes128-ctr", "hmac-sha2-512-etm@openssh.com"},
      {"diffie-hellman-group14-sha256", "aes256-ctr", "hmac-sha2-512"},
      {"curve25519-sha256", "aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kex) + " " + c.cipher + " " + c.mac);
    asio::io_context io;
    RunTest(io, [&]() -> asio::awaitable<void> {
      auto stream = co_await DialSshd(sshd);
      EXPECT_TRUE(stream.has_value());
      if (!stream) co_return;
      auto cfg = Config();
      cfg.user = "nobody";
      // OpenSSH insists on "SSH-2.0-"; the Go peer takes the bridge's own string.
      cfg.clientVersion = "SSH-2.0-corvane";
      // Here the client's offer is narrowed to one choice, where the Go tests narrow the
      // service's. An empty mac leaves the default list, for ciphers that need none.
      cfg.kexAlgorithms = {c.kex};
      cfg.ciphers = {c.cipher};
      if (*c.mac) cfg.macs = {c.mac};
      auto conn = co_await ssh::NewClientConn(*stream, "127.0.0.1", cfg);
      EXPECT_FALSE(conn.has_value());
      if (!conn) {
        // Getting as far as a refused login means encrypted packets were understood in both
        // directions.
        EXPECT_THAT(conn.error().Message(), HasSubstr("unable to authenticate"));
      }
    }());
  }
  std::string log = sshd.Log();
  EXPECT_THAT(log, HasSubstr("will use strict KEX ordering"));
  EXPECT_THAT(log, Not(HasSubstr("Corrupted MAC")));
}

// Our guessed key exchange packet, taken by an sshd whose first choices are ours and dropped by
// one whose are not (its default puts a post-quantum hybrid first); either way the password
// request, sent with the service request, is read and answered.
TEST(OpenSshPeer, GuessedKeyExchangeAndPasswordWithTheServiceRequest) {
  if (geteuid() != 0 || access(CORVANE_SSHD_PATH, X_OK) != 0)
    GTEST_SKIP() << "sshd needs root (privilege separation) and " << CORVANE_SSHD_PATH;
  for (bool right : {true, false}) {
    SCOPED_TRACE(right ? "right guess" : "wrong guess");
    // The generated ed25519 host key suits the client's first choice in both passes, so the key
    // exchange list alone decides whether the guess is right.
    Sshd sshd(right ? std::vector<std::string>{"KexAlgorithms=curve25519-sha256"} : std::vector<std::string>{});
    ASSERT_TRUE(sshd.Started());
    asio::io_context io;
    RunTest(io, [&]() -> asio::awaitable<void> {
      auto stream = co_await DialSshd(sshd);
      EXPECT_TRUE(stream.has_value());
      if (!stream) co_return;
      auto cfg = Config();
      cfg.user = "nobody";
      cfg.clientVersion = "SSH-2.0-corvane";
      auto conn = co_await ssh::NewClientConn(*stream, "127.0.0.1", cfg);
      EXPECT_FALSE(conn.has_value());
      if (conn) co_return;
      EXPECT_EQ(conn.error().Message(),
                "ssh: unable to authenticate, attempted methods [password], no supported methods remain");
    }());
    std::string log = sshd.Log();
    EXPECT_THAT(log, HasSubstr("first_kex_follows 1"));
    if (right) {
      EXPECT_THAT(log, Not(HasSubstr("proposal mismatch")));
      EXPECT_THAT(log, Not(HasSubstr("skipped packet")));
    } else {
      EXPECT_THAT(log, HasSubstr("proposal mismatch"));
      // 30 is the message number of the client's opening key exchange packet, the one that was
      // guessed.
      EXPECT_THAT(log, HasSubstr("skipped packet (type 30)"));
    }
    EXPECT_THAT(log, HasSubstr("will use strict KEX ordering"));
    EXPECT_THAT(log, HasSubstr("Failed password for nobody"));
    // The client goes straight to the password and does not first probe with the "none" method.
    EXPECT_THAT(log, Not(HasSubstr("method none")));
  }
}

}  // namespace
}  // namespace sshtest
