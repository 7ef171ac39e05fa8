// The WebSocket dial and the wsConn adapter against a real gorilla/websocket peer.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>
#include <nlohmann/json.hpp>

#include "base/stdlog.h"
#include "net/conn_ws.h"
#include "net/tunnel.h"
#include "net/ws_frame.h"
#include "shared/version.h"
#include "tests/net/testkit.h"

namespace {

namespace asio = boost::asio;
using net::Clock;
using testing::HasSubstr;
using Awaitable = asio::awaitable<bool>;

// Byte i of a scripted binary message of the peer.
char PatternByte(size_t i) { return static_cast<char>(i % 251); }

class WsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new testkit::Child(testkit::Child::Start({WSECHO_BIN, "-subprotocol", net::kTunnelSubprotocol}, true));
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  static std::string Url(const std::string& path) { return "ws://127.0.0.1:" + std::to_string(peer_->Port()) + path; }

  // Dials path on the peer with the tunnels' settings.
  static asio::awaitable<std::shared_ptr<net::wsConn>> Open(std::string path) {
    // Named arguments throughout these tests: GCC 12 destroys a braced temporary ("{}") of a
    // co_await expression in the wrong frame.
    net::HeaderList none;
    auto ws = co_await net::DialTunnel(Url(path), "", none);
    EXPECT_TRUE(ws.has_value()) << (ws ? "" : ws.error().Message());
    if (!ws) co_return nullptr;
    co_return net::NewWebSocketConn(*ws);
  }

  static testkit::Child* peer_;
};
testkit::Child* WsTest::peer_ = nullptr;

struct ReadStep {
  size_t bufSize;
  size_t want;       // bytes this read must give
  size_t patternAt;  // offset of those bytes in their scripted message
};

struct SplitCase {
  const char* name;
  std::string script;
  std::vector<ReadStep> steps;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class WsSplitTest : public WsTest, public testing::WithParamInterface<SplitCase> {};

// A read never joins two messages and never loses the tail of one.
TEST_P(WsSplitTest, ReadsHandOutMessagesInOrder) {
  const SplitCase& c = GetParam();
  auto done = testkit::Run([&]() -> Awaitable {
    auto conn = co_await Open("/script?" + c.script);
    if (!conn) co_return false;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const ReadStep& s = c.steps[i];
      std::string buf(s.bufSize, '\xff');
      auto [ec, n] = co_await conn->ReadSome(asio::buffer(buf));
      EXPECT_FALSE(ec) << "read " << i << ": " << ec.message();
      EXPECT_EQ(n, s.want) << "read " << i;
      for (size_t j = 0; j < std::min(n, s.want); ++j) {
        if (buf[j] != PatternByte(s.patternAt + j)) {
          ADD_FAILURE() << "read " << i << " byte " << j;
          break;
        }
      }
    }
    conn->Close();
    co_return true;
  }());
  ASSERT_TRUE(done.has_value()) << "hung";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WsSplitTest,
    testing::Values(SplitCase{"SmallBuffer", "m=b10&m=b3", {{4, 4, 0}, {4, 4, 4}, {4, 2, 8}, {4, 3, 0}}},
                    SplitCase{"RemainderAloneThenNextMessage", "m=b10&m=b5", {{7, 7, 0}, {10, 3, 7}, {10, 5, 0}}},
                    SplitCase{"EmptyMessageIsZeroBytesNotEnd", "m=e&m=b2", {{8, 0, 0}, {8, 2, 0}}},
                    SplitCase{"EmptyBufferKeepsWholeMessage", "m=b5", {{0, 0, 0}, {10, 5, 0}}},
                    SplitCase{
                        "LargeMessageManyReads", "m=b100000", {{65536, 65536, 0}, {65536, 100000 - 65536, 65536}}}),
    [](const auto& p) { return std::string(p.param.name); });

class CaptureWriter : public base::Writer {
 public:
  void Write(std::string_view d) override { text += d; }
  std::string text;
};

TEST_F(WsTest, TextMessageIsLoggedAndDelivered) {
  auto log = std::make_shared<CaptureWriter>();
  base::stdlog::SetOutput(log);
  std::string got;
  auto done = testkit::Run([&]() -> Awaitable {
    auto conn = co_await Open("/script?m=tabc");
    if (!conn) co_return false;
    char buf[16];
    auto [ec, n] = co_await conn->ReadSome(asio::buffer(buf));
    EXPECT_FALSE(ec);
    got.assign(buf, n);
    conn->Close();
    co_return true;
  }());
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(got, "abc");
  EXPECT_THAT(log->text, HasSubstr("<WARNING> non-binary msg\n"));
}

// A burst of text messages arrives in a few socket reads: every payload byte is delivered,
// but the warning is written at most once for each second the burst took.
TEST_F(WsTest, TextFloodLogsOneWarningASecond) {
  constexpr int kMessages = 10000;
  std::string hex, want;
  for (int i = 0; i < kMessages; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    hex += fmt::format("8101{:02x}", c);
    want += c;
  }
  auto log = std::make_shared<CaptureWriter>();
  base::stdlog::SetOutput(log);
  std::string got;
  const auto start = std::chrono::steady_clock::now();
  auto done = testkit::Run([&]() -> Awaitable {
    auto conn = co_await Open("/raw?hex=" + hex);
    if (!conn) co_return false;
    while (got.size() < want.size()) {
      char buf[16];
      auto [ec, n] = co_await conn->ReadSome(asio::buffer(buf));
      if (ec) {
        ADD_FAILURE() << "read after " << got.size() << " bytes: " << ec.message();
        break;
      }
      got.append(buf, n);
    }
    conn->Close();
    co_return true;
  }());
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(got == want) << "the text payloads came back changed";
  size_t lines = 0;
  for (size_t at = log->text.find("<WARNING> non-binary msg\n"); at != std::string::npos;
       at = log->text.find("<WARNING> non-binary msg\n", at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 1u) << "the first text message is always logged";
  EXPECT_LE(lines, static_cast<size_t>(elapsed.count()) + 1) << "over " << elapsed.count() << "s";
}

TEST_F(WsTest, RemainderSurvivesCloseMessage) {
  auto done = testkit::Run([&]() -> Awaitable {
    auto conn = co_await Open("/script?m=b10&m=c1000");
    if (!conn) co_return false;
    char buf[5];
    auto [ec1, n1] = co_await conn->ReadSome(asio::buffer(buf));
    EXPECT_EQ(n1, 5u);
    auto [ec2, n2] = co_await conn->ReadSome(asio::buffer(buf));
    EXPECT_FALSE(ec2);
    EXPECT_EQ(n2, 5u);
    auto [ec3, n3] = co_await conn->ReadSome(asio::buffer(buf));
    EXPECT_EQ(ec3, boost::beast::websocket::error::closed) << ec3.message();
    EXPECT_EQ(n3, 0u);
    conn->Close();
    conn->Close();  // a second close is harmless
    co_return true;
  }());
  ASSERT_TRUE(done.has_value());
}

// Each write is one message: the echo of every write comes back whole, empty ones included.
TEST_F(WsTest, WritesRoundTripAsMessages) {
  auto done = testkit::Run([&]() -> Awaitable {
    auto conn = co_await Open("/echo");
    if (!conn) co_return false;
    for (size_t size : {size_t{0}, size_t{1}, size_t{1024}, size_t{1025}, size_t{300000}}) {
      std::string out(size, '\0');
      for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 7 + size);
      auto [wec, wn] = co_await conn->Write(asio::buffer(out));
      EXPECT_FALSE(wec) << wec.message();
      EXPECT_EQ(wn, size);
      std::string in(size + 10, '\0');
      auto [rec, rn] = co_await conn->ReadSome(asio::buffer(in));
      EXPECT_FALSE(rec) << rec.message();
      EXPECT_EQ(rn, size);
      EXPECT_TRUE(in.compare(0, size, out) == 0) << "size " << size;
    }
    conn->Close();
    co_return true;
  }());
  ASSERT_TRUE(done.has_value());
}

// The peer parses the raw frames: a message leaves as masked frames of at most 1024 bytes.
TEST_F(WsTest, MessagesLeaveAsFramesOfAtMost1024Bytes) {
  struct Case {
    size_t size;
    std::string frames;
  };
  const std::vector<Case> cases = {
      {0, "2/0/true"},
      {1024, "2/1024/true"},
      {2500, "2/1024/true 0/1024/true 0/452/true"},
  };
  auto done = testkit::Run([&]() -> Awaitable {
    auto conn = co_await Open("/frames");
    if (!conn) co_return false;
    for (const auto& c : cases) {
      std::string out(c.size, 'x');
      auto [wec, wn] = co_await conn->Write(asio::buffer(out));
      EXPECT_FALSE(wec);
      char buf[256];
      auto [rec, rn] = co_await conn->ReadSome(asio::buffer(buf));
      EXPECT_FALSE(rec) << rec.message();
      EXPECT_EQ(std::string(buf, rn), c.frames) << "size " << c.size;
    }
    conn->Close();
    co_return true;
  }());
  ASSERT_TRUE(done.has_value());
}

// Beast answers pings while wsConn writes long messages of its own on the same connection:
// neither may split the other's frames. The peer sends a ping before each echo and counts the
// pongs; a pong inside a data frame would break its parser or the echo.
TEST_F(WsTest, PongsAndLongWritesShareTheConnection) {
  constexpr int kMessages = 24;
  auto done = testkit::Run(
      [&]() -> Awaitable {
        // The peer reads slowly, so that writes back up and the pongs find one half done.
        auto conn = co_await Open("/pinged?pause=5ms");
        if (!conn) co_return false;
        auto message = [](int i) {
          std::string m(1000000 + i, '\0');
          for (size_t j = 0; j < m.size(); ++j) m[j] = static_cast<char>(j * 13 + i);
          return m;
        };
        // The reader runs beside the writer, so pings arrive and are answered mid-write.
        int echoed = 0;
        auto reader = [&]() -> asio::awaitable<void> {
          std::string in(1100000, '\0');
          for (int i = 0; i < kMessages; ++i) {
            auto [ec, n] = co_await conn->ReadSome(asio::buffer(in));
            if (ec) co_return;
            if (std::string_view(in.data(), n) != message(i)) co_return;
            ++echoed;
          }
        };
        auto ex = co_await asio::this_coro::executor;
        auto readerDone = asio::co_spawn(ex, reader(), asio::use_awaitable);
        for (int i = 0; i < kMessages; ++i) {
          const std::string m = message(i);
          auto [ec, n] = co_await conn->Write(asio::buffer(m));
          EXPECT_FALSE(ec) << ec.message();
        }
        co_await std::move(readerDone);
        EXPECT_EQ(echoed, kMessages);
        auto [wec, wn] = co_await conn->Write(asio::buffer(std::string("report")));
        EXPECT_FALSE(wec);
        char buf[64];
        auto [rec, rn] = co_await conn->ReadSome(asio::buffer(buf));
        EXPECT_FALSE(rec) << rec.message();
        EXPECT_EQ(std::string(buf, rn), "pongs " + std::to_string(kMessages) + " wrong 0");
        conn->Close();
        co_return true;
      }(),
      std::chrono::seconds(20));
  ASSERT_TRUE(done.has_value()) << "a broken frame stream stalls the peer";
}

// Raw frames from the peer, right after its answer to the upgrade: what a read gives, and
// for a broken frame the error every later read gives too.
TEST_F(WsTest, RawFramesFromThePeer) {
  namespace ws = boost::beast::websocket;
  struct Case {
    const char* name;
    std::string hex;
    std::string message;  // what the first read gives when no error is expected
    boost::system::error_code error;
    std::string then;  // what the next read gives, when no error is expected
  };
  const std::string bigPing = "897e007e" + std::string(2 * 126, 'a');
  // More pings at once than pongs are sent without waiting: the rest are waited for.
  std::string manyPings;
  for (int i = 0; i < 40; ++i)
    manyPings += "8901" + std::string(1, "0123456789abcdef"[i / 16]) + "0123456789abcdef"[i % 16];
  const std::vector<Case> cases = {
      // Fragments with an empty one and a ping between them; the ping's pong comes first.
      {"fragments",
       "02024142"
       "0000"
       "89017a"
       "800143",
       "ABC",
       {},
       "10/1/true/7a"},
      {"64-bit length", "827f0000000000000003414243", "ABC", {}, ""},
      {"many pings", manyPings + "820141", "A", {}, "10/1/true/00"},
      // Ended by an empty final frame, as gorilla ends its large messages; then one more.
      {"empty final frame",
       "0203414243"
       "8000"
       "820144",
       "ABC",
       {},
       "D"},
      {"masked by the server", "82810000000041", "", ws::error::bad_masked_frame, ""},
      {"reserved bit", "c20141", "", ws::error::bad_reserved_bits, ""},
      {"unknown opcode", "8300", "", ws::error::bad_opcode, ""},
      {"fragmented ping", "0900", "", ws::error::bad_control_fragment, ""},
      {"ping over 125 bytes", bigPing, "", ws::error::bad_control_size, ""},
      {"continuation first", "800141", "", ws::error::bad_continuation, ""},
      {"new message inside one", "020141820142", "", ws::error::bad_data_frame, ""},
  };
  for (const auto& c : cases) {
    auto done = testkit::Run([&]() -> Awaitable {
      auto conn = co_await Open("/raw?hex=" + c.hex);
      if (!conn) co_return false;
      char buf[256];
      auto [ec, n] = co_await conn->ReadSome(asio::buffer(buf));
      EXPECT_EQ(ec, c.error) << c.name << ": " << ec.message();
      if (!c.error) {
        EXPECT_EQ(std::string(buf, n), c.message) << c.name;
        if (!c.then.empty()) {
          auto [ec2, n2] = co_await conn->ReadSome(asio::buffer(buf));
          EXPECT_FALSE(ec2) << c.name;
          EXPECT_EQ(std::string(buf, n2), c.then) << c.name;
        }
      } else {
        auto [ec2, n2] = co_await conn->ReadSome(asio::buffer(buf));
        EXPECT_EQ(ec2, c.error) << c.name << ": a broken connection stays broken";
      }
      conn->Close();
      co_return true;
    }());
    ASSERT_TRUE(done.has_value()) << c.name;
  }
}

// The frame header alone, as bytes arrive: how many more it needs, what it says, or which
// rule it breaks. A header is judged only once it is whole.
TEST(WsFrameHeader, ParseServerFrameHeader) {
  namespace ws = boost::beast::websocket;
  using net::WsFrameError, net::WsFrameHeader, net::WsNeedBytes;
  const auto protocol = [](ws::error e) { return WsFrameError{e, 1002}; };
  const struct {
    const char* hex;
    net::WsHeaderParse want;
  } cases[] = {
      {"", WsNeedBytes{2}},
      {"82", WsNeedBytes{2}},
      {"8205", WsFrameHeader{true, 2, 5, 2}},
      {"8205414243", WsFrameHeader{true, 2, 5, 2}},  // the payload is not the header's business
      {"0100", WsFrameHeader{false, 1, 0, 2}},
      {"897d", WsFrameHeader{true, 9, 125, 2}},
      {"8a00", WsFrameHeader{true, 10, 0, 2}},
      {"027e01", WsNeedBytes{4}},
      {"027e0100", WsFrameHeader{false, 2, 256, 4}},
      {"827e007d", WsFrameHeader{true, 2, 125, 4}},  // a short length in the long form is let be
      {"827f01020304050607", WsNeedBytes{10}},
      {"827f0102030405060708", WsFrameHeader{true, 2, 0x0102030405060708, 10}},
      {"827fffffffffffffffff", WsFrameHeader{true, 2, UINT64_MAX, 10}},  // the message cap is the caller's
      // Masked: the key is part of the header, so the fault shows only once it is in.
      {"8281", WsNeedBytes{6}},
      {"82fe0001", WsNeedBytes{8}},
      {"828100000000", protocol(ws::error::bad_masked_frame)},
      {"82ff00000000000000010000", WsNeedBytes{14}},
      {"c200", protocol(ws::error::bad_reserved_bits)},
      {"a200", protocol(ws::error::bad_reserved_bits)},
      {"9200", protocol(ws::error::bad_reserved_bits)},
      {"c28000000000", protocol(ws::error::bad_reserved_bits)},  // before the mask
      {"8300", protocol(ws::error::bad_opcode)},
      {"8700", protocol(ws::error::bad_opcode)},
      {"8b00", protocol(ws::error::bad_opcode)},
      {"0b7e00ff", protocol(ws::error::bad_opcode)},  // before the control checks
      {"0900", protocol(ws::error::bad_control_fragment)},
      {"087e00ff", protocol(ws::error::bad_control_fragment)},  // before the size
      {"897e007e", protocol(ws::error::bad_control_size)},
      {"887f0000000000000000", WsFrameHeader{true, 8, 0, 10}},
  };
  const auto describe = [](const net::WsHeaderParse& p) {
    if (const auto* n = std::get_if<WsNeedBytes>(&p)) return fmt::format("need {}", n->total);
    if (const auto* e = std::get_if<WsFrameError>(&p)) {
      return fmt::format("{} ({})", boost::system::error_code(e->error).message(), e->closeCode);
    }
    const auto& h = std::get<WsFrameHeader>(p);
    return fmt::format("fin={} opcode={} length={} header={}", h.fin, h.opcode, h.payloadLength, h.headerLength);
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < std::strlen(c.hex); i += 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoul(std::string(c.hex + i, 2), nullptr, 16)));
    }
    const auto got = net::ParseServerFrameHeader(bytes);
    EXPECT_EQ(got, c.want) << c.hex << ": " << describe(got) << ", want " << describe(c.want);
  }
}

// The peer's close message fails the read with an error that names its code and text, as
// gorilla/websocket's CloseError does; one that breaks the protocol fails it as other broken
// frames do, with nothing to add.
TEST_F(WsTest, CloseMessageNamesCodeAndText) {
  namespace ws = boost::beast::websocket;
  struct Case {
    const char* name;
    std::string hex;  // the close frame
    boost::system::error_code error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"going away", "880503e9627965", ws::error::closed, "websocket: close 1001 (going away): bye"},
      {"normal without text", "880203e8", ws::error::closed, "websocket: close 1000 (normal)"},
      {"application code", "88060fa074657874", ws::error::closed, "websocket: close 4000: text"},
      {"library code", "88020bb8", ws::error::closed, "websocket: close 3000"},
      {"internal error", "880403f36f6b", ws::error::closed, "websocket: close 1011 (internal server error): ok"},
      {"no status code", "8800", ws::error::closed, "websocket: close 1005 (no status)"},
      // A line feed in the text cannot start a log line of its own.
      {"text with a line feed", "880e03e96279650a464f524745442021", ws::error::closed,
       "websocket: close 1001 (going away): bye\\nFORGED !"},
      {"multi-byte text", "880603e8c3bc2021", ws::error::closed, "websocket: close 1000 (normal): \xc3\xbc !"},
      {"one byte", "880103", ws::error::bad_close_size, ""},
      {"1005 on the wire", "880203ed", ws::error::bad_close_code, ""},
      {"1006 on the wire", "880203ee", ws::error::bad_close_code, ""},
      {"1015 on the wire", "880203f7", ws::error::bad_close_code, ""},
      {"reserved 1004", "880203ec", ws::error::bad_close_code, ""},
      {"below 1000", "880203e7", ws::error::bad_close_code, ""},
      {"zero", "88020000", ws::error::bad_close_code, ""},
      {"past 4999", "88021388", ws::error::bad_close_code, ""},
      {"overlong UTF-8", "880403e8c0af", ws::error::bad_close_payload, ""},
      {"cut UTF-8", "880403e8e282", ws::error::bad_close_payload, ""},
  };
  for (const auto& c : cases) {
    auto done = testkit::Run([&]() -> Awaitable {
      auto conn = co_await Open("/raw?hex=82024142" + c.hex);
      if (!conn) co_return false;
      char buf[16];
      auto [ec1, n1] = co_await conn->ReadSome(asio::buffer(buf));
      EXPECT_FALSE(ec1) << c.name;
      EXPECT_EQ(std::string(buf, n1), "AB") << c.name;
      for (int i = 0; i < 2; ++i) {
        auto [ec, n] = co_await conn->ReadSome(asio::buffer(buf));
        EXPECT_EQ(ec, c.error) << c.name << " read " << i << ": " << ec.message();
        EXPECT_EQ(conn->DescribeError(ec), c.text) << c.name << " read " << i;
      }
      conn->Close();
      co_return true;
    }());
    ASSERT_TRUE(done.has_value()) << c.name;
  }
}

// The close message the client sends: the answer to the peer's, repeating its code, or the
// one that ends a connection the peer broke. The peer writes what it saw to a file, as the
// client reads nothing after a close.
TEST_F(WsTest, CloseMessagesCarryTheirCode) {
  struct Case {
    const char* name;
    std::string hex;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {"close with a code and a reason", "88050fa1627965", "8/2/true/0fa1"},
      {"close without a code", "8800", "8/0/true/"},
      {"close of one byte", "880103", "8/2/true/03ea"},
      {"close with code 1005", "880203ed", "8/2/true/03ea"},
      {"close with text not UTF-8", "880403e8c0af", "8/2/true/03ea"},
      {"unknown opcode", "8300", "8/2/true/03ea"},
      {"masked by the server", "82810000000041", "8/2/true/03ea"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    const std::string file = dir.File("closed");
    std::string seen;
    auto done = testkit::Run([&]() -> Awaitable {
      auto conn = co_await Open("/raw?hex=" + c.hex + "&closed=" + file);
      if (!conn) co_return false;
      char buf[16];
      auto [ec, n] = co_await conn->ReadSome(asio::buffer(buf));
      EXPECT_TRUE(ec) << c.name;
      asio::steady_timer wait(co_await asio::this_coro::executor);
      for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i) {
        wait.expires_after(std::chrono::milliseconds(20));
        co_await wait.async_wait(asio::use_awaitable);
      }
      std::ifstream in(file);
      std::getline(in, seen);
      conn->Close();
      co_return true;
    }());
    ASSERT_TRUE(done.has_value()) << c.name;
    EXPECT_EQ(seen, c.seen) << c.name;
  }
}

// Messages of many small frames (as the service sends them), read through a buffer that
// ends inside frames: one that the read buffer holds whole, one larger than it with a ping
// among its frames, then a short one.
TEST_F(WsTest, ManyFramedMessagesAcrossReads) {
  auto frames = [](int count, char first, int pingAfter) {
    std::string hex, payload;
    for (int i = 0; i < count; ++i) {
      std::string body(1000, static_cast<char>(first + i % 26));
      body[0] = static_cast<char>('0' + i % 10);
      payload += body;
      const bool fin = i == count - 1;
      hex += fmt::format("{:02x}7e03e8", (fin ? 0x80 : 0) | (i == 0 ? 2 : 0));
      for (unsigned char ch : body) hex += fmt::format("{:02x}", ch);
      if (i == pingAfter) hex += "89017a";
    }
    return std::pair{hex, payload};
  };
  const auto [smallHex, small] = frames(10, 'a', -1);
  const auto [largeHex, large] = frames(300, 'A', 30);
  auto done = testkit::Run([&]() -> Awaitable {
    auto conn = co_await Open("/raw?hex=" + smallHex + largeHex + "820144");
    if (!conn) co_return false;
    for (const std::string& want : {small, large, std::string("D")}) {
      std::string got;
      while (got.size() < want.size()) {
        char buf[700];
        auto [ec, n] = co_await conn->ReadSome(asio::buffer(buf));
        if (ec || n == 0) {
          ADD_FAILURE() << "read after " << got.size() << " of " << want.size() << " bytes: " << ec.message();
          co_return true;
        }
        got.append(buf, n);
      }
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want) << "a message of " << want.size() << " bytes came back changed";
    }
    conn->Close();
    co_return true;
  }());
  ASSERT_TRUE(done.has_value());
}

TEST_F(WsTest, MessageOverCapEndsConnection) {
  auto done = testkit::Run([&]() -> Awaitable {
    // Exactly at the cap is fine.
    auto conn = co_await Open("/script?m=b" + std::to_string(net::kMaxMessageBytes) + "&m=b" +
                              std::to_string(net::kMaxMessageBytes + 1) + "&m=b3");
    if (!conn) co_return false;
    std::string buf(net::kMaxMessageBytes, '\0');
    auto [ec1, n1] = co_await conn->ReadSome(asio::buffer(buf));
    EXPECT_FALSE(ec1);
    EXPECT_EQ(n1, net::kMaxMessageBytes);
    auto [ec2, n2] = co_await conn->ReadSome(asio::buffer(buf));
    EXPECT_EQ(ec2, boost::beast::websocket::error::message_too_big) << ec2.message();
    EXPECT_EQ(n2, 0u);
    auto [ec3, n3] = co_await conn->ReadSome(asio::buffer(buf));
    EXPECT_TRUE(ec3) << "the connection must stay ended";
    conn->Close();
    co_return true;
  }());
  ASSERT_TRUE(done.has_value());
}

TEST_F(WsTest, ReadDeadline) {
  auto done = testkit::Run([&]() -> Awaitable {
    // A deadline that does not pass leaves the read alone.
    auto conn = co_await Open("/echo");
    if (!conn) co_return false;
    EXPECT_TRUE(conn->SetReadDeadline(Clock::now() + std::chrono::seconds(30)));
    co_await conn->Write(asio::buffer("x", 1));
    char buf[4];
    auto [ec1, n1] = co_await conn->ReadSome(asio::buffer(buf));
    EXPECT_FALSE(ec1);
    EXPECT_EQ(n1, 1u);
    // A silent peer: the read ends at the deadline, and a write is not affected by it.
    EXPECT_TRUE(conn->SetReadDeadline(Clock::now() + std::chrono::milliseconds(200)));
    auto [ec2, n2] = co_await conn->ReadSome(asio::buffer(buf));
    EXPECT_EQ(ec2, asio::error::timed_out) << ec2.message();
    // A deadline already past fails at once.
    auto [ec3, n3] = co_await conn->ReadSome(asio::buffer(buf));
    EXPECT_EQ(ec3, asio::error::timed_out);
    conn->Close();
    co_return true;
  }());
  ASSERT_TRUE(done.has_value());
}

TEST_F(WsTest, WriteDeadlineAndClosedConnection) {
  auto done = testkit::Run([&]() -> Awaitable {
    auto conn = co_await Open("/echo");
    if (!conn) co_return false;
    EXPECT_TRUE(conn->SetWriteDeadline(Clock::now() - std::chrono::seconds(1)));
    auto [ec1, n1] = co_await conn->Write(asio::buffer("abc", 3));
    EXPECT_EQ(ec1, asio::error::timed_out);
    EXPECT_EQ(n1, 0u);
    EXPECT_TRUE(conn->SetWriteDeadline({}));  // cleared
    auto [ec2, n2] = co_await conn->Write(asio::buffer("abc", 3));
    EXPECT_FALSE(ec2) << ec2.message();
    EXPECT_EQ(n2, 3u);
    conn->Close();
    EXPECT_FALSE(conn->SetDeadline(Clock::now()));
    auto [ec3, n3] = co_await conn->Write(asio::buffer("abc", 3));
    EXPECT_TRUE(ec3);
    EXPECT_EQ(n3, 0u);
    co_return true;
  }());
  ASSERT_TRUE(done.has_value());
}

// A peer that reads nothing: the socket fills up, and a write blocked on it still ends, at
// its deadline or when the connection is closed under it.
TEST_F(WsTest, BlockedWriteEndsAtDeadlineOrClose) {
  for (const bool byClose : {false, true}) {
    boost::system::error_code ec;
    auto done = testkit::Run(
        [&]() -> Awaitable {
          auto conn = co_await Open("/script?m=w30000");
          if (!conn) co_return false;
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
          if (byClose) {
            t.async_wait([conn](auto) { conn->Close(); });
          } else {
            EXPECT_TRUE(conn->SetWriteDeadline(Clock::now() + std::chrono::milliseconds(300)));
          }
          const std::string message(1 << 20, 'w');
          for (int i = 0; i < 1024 && !ec; ++i) ec = (co_await conn->Write(asio::buffer(message))).first;
          conn->Close();
          co_return true;
        }(),
        std::chrono::seconds(30));
    ASSERT_TRUE(done.has_value()) << (byClose ? "close" : "deadline") << ": the write hung";
    if (byClose) {
      EXPECT_TRUE(ec) << "the peer took 1 GiB without reading";
    } else {
      EXPECT_EQ(ec, asio::error::timed_out) << ec.message();
    }
  }
}

// A read waiting for a message ends when the connection is closed under it.
TEST_F(WsTest, CloseWakesPendingRead) {
  auto done = testkit::Run([&]() -> Awaitable {
    auto conn = co_await Open("/echo");
    if (!conn) co_return false;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    t.async_wait([conn](auto) { conn->Close(); });
    char buf[4];
    auto [ec, n] = co_await conn->ReadSome(asio::buffer(buf));
    EXPECT_TRUE(ec);
    co_return true;
  }());
  ASSERT_TRUE(done.has_value());
}

TEST_F(WsTest, HandshakeCarriesHeadersAndSubprotocol) {
  EXPECT_STREQ(net::kTunnelSubprotocol, shared::ProtocolVersion);
  nlohmann::json seen;
  auto done = testkit::Run([&]() -> Awaitable {
    net::HeaderList headers{
        {"X-Corvane-User", {"alice"}}, {"Content-Type", {"application/json"}}, {"X-Multi", {"a", "b\tc"}}};
    auto ws = co_await net::DialTunnel(Url("/headers"), "", headers);
    EXPECT_TRUE(ws.has_value()) << (ws ? "" : ws.error().Message());
    if (!ws) co_return false;
    auto conn = net::NewWebSocketConn(*ws);
    std::string buf(8192, '\0');
    auto [ec, n] = co_await conn->ReadSome(asio::buffer(buf));
    EXPECT_FALSE(ec);
    seen = nlohmann::json::parse(buf.substr(0, n), nullptr, false);
    EXPECT_THAT(conn->RemoteAddress(), HasSubstr("127.0.0.1:"));
    conn->Close();
    co_return true;
  }());
  ASSERT_TRUE(done.has_value());
  ASSERT_FALSE(seen.is_discarded());
  const auto& h = seen["headers"];
  EXPECT_EQ(h["X-Corvane-User"], nlohmann::json::array({"alice"}));
  EXPECT_EQ(h["Content-Type"], nlohmann::json::array({"application/json"}));
  EXPECT_EQ(h["X-Multi"], nlohmann::json::array({"a", "b\tc"}));
  EXPECT_EQ(h["Sec-Websocket-Protocol"], nlohmann::json::array({"corvane-v0.1"}));
  EXPECT_EQ(seen["host"], "127.0.0.1:" + std::to_string(peer_->Port()));
}

struct DialFailCase {
  const char* name;
  std::string path;  // on the peer; empty: a port where nothing listens
  net::HeaderList headers;
  std::string want;
};

void PrintTo(const DialFailCase& c, std::ostream* os) { *os << c.name; }

class WsDialFailTest : public WsTest, public testing::WithParamInterface<DialFailCase> {};

TEST_P(WsDialFailTest, FailsClearly) {
  const DialFailCase& c = GetParam();
  std::string url = c.path.empty() ? "ws://127.0.0.1:" + std::to_string(testkit::FreePort()) + "/x" : Url(c.path);
  std::string err;
  auto done = testkit::Run([&]() -> Awaitable {
    auto ws = co_await net::DialTunnel(url, "", c.headers);
    EXPECT_FALSE(ws.has_value());
    if (!ws) err = ws.error().Message();
    co_return true;
  }());
  ASSERT_TRUE(done.has_value());
  EXPECT_THAT(err, HasSubstr(c.want));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WsDialFailTest,
    testing::Values(DialFailCase{"Forbidden", "/status/403", {}, "HTTP 403"},
                    DialFailCase{"NotFound", "/nothing", {}, "HTTP 404"},
                    DialFailCase{"WrongAcceptKey", "/bad101", {}, "bad handshake: HTTP 101"},
                    DialFailCase{"Refused", "", {}, "connection refused"},
                    // Checked before any connection: the bad header is never sent.
                    DialFailCase{"HeaderWithLineBreak", "", {{"X-A", {"v\r\nX-Evil: 1"}}}, "control character 0x0d"},
                    DialFailCase{"HeaderWithNul", "", {{"X-A", {std::string("v\0w", 3)}}}, "control character 0x00"},
                    DialFailCase{"HeaderNameNotToken", "", {{"X A", {"v"}}}, "invalid header field name"},
                    DialFailCase{"HandshakeField", "", {{"Sec-WebSocket-Key", {"k"}}}, "duplicate header"}),
    [](const auto& p) { return std::string(p.param.name); });

// A peer that accepts and then says nothing: the one deadline ends the dial wherever it
// hangs, in the TLS handshake, in the upgrade, or in a proxy's exchange.
TEST(WsDeadline, SilentPeerTimesOut) {
  const struct {
    const char* name;
    const char* scheme;
    const char* proxyScheme;  // the silent peer is this proxy; none: it is the target
  } cases[] = {
      {"upgrade", "ws", nullptr}, {"TLS handshake", "wss", nullptr},
      {"CONNECT", "ws", "http"},  {"TLS to an https proxy", "ws", "https"},
      {"SOCKS5", "ws", "socks5"},
  };
  for (const auto& c : cases) {
    std::string err;
    auto done = testkit::Run(
        [&]() -> Awaitable {
          auto ex = co_await asio::this_coro::executor;
          asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
          asio::ip::tcp::socket held(ex);
          acceptor.async_accept(held, [](auto) {});
          const std::string silent = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
          const std::string url = std::string(c.scheme) + "://" + (c.proxyScheme ? "127.0.0.1:9" : silent) + "/";
          const std::string proxy = c.proxyScheme ? std::string(c.proxyScheme) + "://" + silent : "";
          net::HeaderList none;
          net::WebSocketOptions options;
          auto ws =
              co_await net::DialWebSocket(url, proxy, none, Clock::now() + std::chrono::milliseconds(300), options);
          EXPECT_FALSE(ws.has_value());
          if (!ws) err = ws.error().Message();
          co_return true;
        }(),
        std::chrono::seconds(20));
    EXPECT_TRUE(done.has_value()) << c.name << ": hung";
    EXPECT_THAT(err, HasSubstr("timed out")) << c.name;
  }
}

}  // namespace
