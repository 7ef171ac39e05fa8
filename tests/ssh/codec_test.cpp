// The reader and writer, the message codecs and the packet ciphers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <regex>
#include <set>

#include "ssh/algorithms.h"
#include "ssh/cipher.h"
#include "ssh/messages.h"
#include "ssh/wire.h"
#include "tests/ssh/hex.h"

namespace sshtest {
namespace {

using ::testing::HasSubstr;

// Each case runs both ways, written and then read back. The magnitude is unsigned but the wire
// form is signed, so 80, whose top bit is set, gets a zero byte in front and a length of 2, while
// an empty magnitude becomes a bare length of 0.
TEST(Wire, MpintEncodingFollowsRfc4251Examples) {
  struct Case {
    const char* magnitude;
    const char* wire;
  } cases[] = {
      {"", "00000000"},
      {"09a378f9b2e332a7", "0000000809a378f9b2e332a7"},
      {"80", "000000020080"},
      {"0000ff", "0000000200ff"},  // leading zeros are not encoded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.magnitude);
    ssh::WireWriter w;
    w.Mpint(Hex(c.magnitude));
    EXPECT_EQ(ToHex(w.Data()), c.wire);
    ssh::WireReader r(w.Data());
    auto back = r.Mpint();
    EXPECT_TRUE(r.Ok());
    // The reader gives back the shortest magnitude, so the expected value loses its leading zeros
    // too: 0000ff must come back as ff.
    ssh::Bytes want = Hex(c.magnitude);
    while (!want.empty() && want[0] == 0) want.erase(want.begin());
    EXPECT_EQ(ToHex(back), ToHex(want));
  }
}

// Most cases claim more bytes than there are: the cut name list announces 10 and holds 3. The
// negative mpint is complete, but its single byte 80 has the sign bit set, and it must be refused
// for that alone.
TEST(Wire, ReadsPastTheEndFailAndStayFailed) {
  struct Case {
    const char* name;
    const char* bytes;
    std::function<void(ssh::WireReader&)> read;
  } cases[] = {
      {"short uint32", "000001", [](ssh::WireReader& r) { r.Uint32(); }},
      {"string longer than the buffer", "00000005616263", [](ssh::WireReader& r) { r.String(); }},
      {"huge string length", "ffffffff00", [](ssh::WireReader& r) { r.String(); }},
      {"negative mpint", "0000000180", [](ssh::WireReader& r) { r.Mpint(); }},
      {"uint64 of seven bytes", "00000000000000", [](ssh::WireReader& r) { r.Uint64(); }},
      {"name list cut", "0000000a612c62", [](ssh::WireReader& r) { r.NameList(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ssh::Bytes b = Hex(c.bytes);
    ssh::WireReader r(b);
    c.read(r);
    EXPECT_FALSE(r.Ok());
    EXPECT_EQ(r.Uint32(), 0u);  // later reads yield nothing
    // The zero above proves little by itself, since the seven zero bytes of the uint64 case would
    // also read as 0. Asking again shows that the failure sticks.
    EXPECT_FALSE(r.Ok());
  }
}

// An empty name at the end of a list has to survive as a third element, while an empty list has to
// come back with no element at all. The final check that the reader is empty shows that the two
// reads took exactly the bytes the two writes made.
TEST(Wire, NameLists) {
  ssh::WireWriter w;
  w.NameList({"a", "b-c@x", ""}).NameList({});
  ssh::WireReader r(w.Data());
  EXPECT_THAT(r.NameList(), ::testing::ElementsAre("a", "b-c@x", ""));
  EXPECT_TRUE(r.NameList().empty());
  EXPECT_TRUE(r.Ok() && r.Empty());
}

TEST(Messages, KexInitRoundTrips) {
  ssh::KexInitMsg m;
  m.cookie[3] = 9;
  m.kexAlgos = {"curve25519-sha256", ssh::kStrictKexClient};
  m.hostKeyAlgos = {"ssh-ed25519"};
  // The two directions get different ciphers, so a parser that swapped them would be noticed.
  m.ciphersClientServer = {"aes128-gcm@openssh.com"};
  m.ciphersServerClient = {"chacha20-poly1305@openssh.com"};
  m.compressionClientServer = m.compressionServerClient = {"none"};
  m.firstKexFollows = true;
  ssh::Bytes wire = m.Marshal();
  auto back = ssh::KexInitMsg::Parse(wire);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->cookie, m.cookie);
  EXPECT_EQ(back->kexAlgos, m.kexAlgos);
  EXPECT_EQ(back->ciphersServerClient, m.ciphersServerClient);
  EXPECT_TRUE(back->firstKexFollows);
  // Marshalling the parsed message again also covers the fields that are not compared one by one
  // above.
  EXPECT_EQ(back->Marshal(), wire);
}

// Every message cut short fails to parse with an error naming its type.
TEST(Messages, TruncatedMessagesFailToParse) {
  ssh::KexInitMsg kex;
  kex.kexAlgos = {"x"};
  struct Case {
    const char* name;
    ssh::Bytes wire;
    // Wrapping each parser into a yes or no lets message types with different results share one
    // table, along with the ECDH reply, whose parser takes a second argument.
    std::function<bool(std::span<const uint8_t>)> parses;
  } cases[] = {
      {"kexinit", kex.Marshal(), [](auto p) { return ssh::KexInitMsg::Parse(p).has_value(); }},
      {"window adjust", ssh::WindowAdjustMsg{1, 2}.Marshal(),
       [](auto p) { return ssh::WindowAdjustMsg::Parse(p).has_value(); }},
      {"channel data", ssh::WireWriter(ssh::kMsgChannelData).Uint32(3).String("abc").Take(),
       [](auto p) { return ssh::ChannelDataMsg::Parse(p).has_value(); }},
      {"open failure", ssh::ChannelOpenFailureMsg{1, 2, "m", "l"}.Marshal(),
       [](auto p) { return ssh::ChannelOpenFailureMsg::Parse(p).has_value(); }},
      {"auth failure", ssh::WireWriter(ssh::kMsgUserAuthFailure).NameList({"password"}).Bool(false).Take(),
       [](auto p) { return ssh::UserAuthFailureMsg::Parse(p).has_value(); }},
      {"kex reply", ssh::WireWriter(ssh::kMsgKexEcdhReply).String("k").String("q").String("s").Take(),
       [](auto p) { return ssh::KexEcdhReplyMsg::Parse(p, false).has_value(); }},
      {"disconnect", ssh::DisconnectMsg{11, "bye", ""}.Marshal(),
       [](auto p) { return ssh::DisconnectMsg::Parse(p).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole message has to parse first; otherwise the failures of its prefixes would prove
    // nothing.
    EXPECT_TRUE(c.parses(c.wire));
    // The optional language tag may be left out of DISCONNECT and OPEN_FAILURE.
    size_t optionalTail = (c.name == std::string("disconnect") || c.name == std::string("open failure")) ? 4 : 0;
    for (size_t n = 0; n + optionalTail < c.wire.size(); ++n) {
      // This skips the form without a language tag when the tag is one character long. The open
      // failure takes 19 bytes, of which the tag "l" takes 5, so its prefix of 14 bytes is a valid
      // message. The empty tag of the disconnect takes only 4 bytes, so there the loop bound
      // already stops short of the valid form.
      if (optionalTail && n == c.wire.size() - optionalTail - 1) continue;
      EXPECT_FALSE(c.parses(std::span<const uint8_t>(c.wire.data(), n))) << "prefix of " << n << " bytes";
    }
  }
}

// The client's order decides: the server lists ecdh-sha2-nistp256 earlier, yet curve25519-sha256
// wins. Where the server lacks the first choice, the next one counts, as with rsa-sha2-512. Each
// direction is settled by itself, and "out" is client to server here.
TEST(Negotiate, PicksTheClientsFirstChoiceTheServerHas) {
  ssh::KexInitMsg c, s;
  c.kexAlgos = {"curve25519-sha256", "ecdh-sha2-nistp256", ssh::kStrictKexClient};
  s.kexAlgos = {ssh::kStrictKexClient, "ecdh-sha2-nistp256", "curve25519-sha256"};
  c.hostKeyAlgos = {"ssh-ed25519", "rsa-sha2-512"};
  s.hostKeyAlgos = {"rsa-sha2-512"};
  c.ciphersClientServer = c.ciphersServerClient = {"chacha20-poly1305@openssh.com", "aes128-ctr"};
  s.ciphersClientServer = {"aes128-ctr"};
  s.ciphersServerClient = {"chacha20-poly1305@openssh.com"};
  c.macsClientServer = c.macsServerClient = {"hmac-sha2-256"};
  s.macsClientServer = {"hmac-sha2-256"};
  s.macsServerClient = {};  // unused: the AEAD cipher needs no MAC
  c.compressionClientServer = c.compressionServerClient = {"none"};
  s.compressionClientServer = s.compressionServerClient = {"zlib", "none"};
  auto a = ssh::Negotiate(c, s);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->kex, "curve25519-sha256");
  EXPECT_EQ(a->hostKey, "rsa-sha2-512");
  EXPECT_EQ(a->cipherOut, "aes128-ctr");
  EXPECT_EQ(a->macOut, "hmac-sha2-256");
  EXPECT_EQ(a->cipherIn, "chacha20-poly1305@openssh.com");
  EXPECT_EQ(a->macIn, "");

  // With no cipher in common in one direction the whole negotiation fails, and the error has to
  // tell which direction it was and what the server offered.
  s.ciphersClientServer = {"3des-cbc"};
  auto none = ssh::Negotiate(c, s);
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().Message(), HasSubstr("client to server cipher"));
  EXPECT_THAT(none.error().Message(), HasSubstr("3des-cbc"));
}

// The keys depend only on the names and sizes, so two ciphers made separately for the same case
// can read each other's packets. Key, IV and MAC key follow different patterns, so mixing them up
// changes the result. The cipher must be a name FindCipher knows.
ssh::DirectionKeys KeysFor(const std::string& cipher, const std::string& mac) {
  const ssh::CipherInfo* info = ssh::FindCipher(cipher);
  ssh::DirectionKeys k;
  for (size_t i = 0; i < info->keySize; ++i) k.key.push_back(uint8_t(i * 7 + 1));
  for (size_t i = 0; i < info->ivSize; ++i) k.iv.push_back(uint8_t(i * 3 + 2));
  for (size_t i = 0; i < ssh::MacKeySize(mac); ++i) k.macKey.push_back(uint8_t(i + 5));
  return k;
}

// The mac is empty for "none" and for AEAD ciphers, which authenticate packets themselves.
struct CipherCase {
  std::string cipher, mac;
};

// Built from the supported lists, so a newly added cipher or MAC is tested with no change here. A
// cipher that is not AEAD is paired with each MAC in turn.
std::vector<CipherCase> CipherCases() {
  std::vector<CipherCase> out{{"none", ""}};
  for (const auto& c : ssh::SupportedCiphers()) {
    if (ssh::FindCipher(c)->aead) {
      out.push_back({c, ""});
    } else {
      for (const auto& m : ssh::SupportedMacs()) out.push_back({c, m});
    }
  }
  return out;
}

// Each call returns a new cipher in its starting state with the same keys, so one call can serve
// as the sealing side and another as the opening side.
std::unique_ptr<ssh::PacketCipher> Make(const CipherCase& c) {
  if (c.cipher == "none") return ssh::NewNoneCipher();
  auto r = ssh::NewCipher(c.cipher, c.mac, KeysFor(c.cipher, c.mac));
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : nullptr;
}

// Opens one packet the way the transport does: first block, length, rest.
base::Result<ssh::Bytes> OpenOne(ssh::PacketCipher& c, uint32_t seq, ssh::Bytes packet) {
  size_t first = c.FirstBlockSize();
  if (packet.size() < first) return base::Fail("short");
  auto rest = c.RestSize(seq, {packet.data(), first});
  if (!rest) return base::Fail(rest.error());
  // Open gets only a packet whose size agrees with its own length field. A damaged length that
  // RestSize accepts is caught here.
  if (first + *rest != packet.size()) return base::Fail("length differs");
  auto p = c.Open(seq, packet);
  if (!p) return base::Fail(p.error());
  return ssh::Bytes(p->begin(), p->end());
}

// One pair of ciphers is kept for all 300 packets, so whatever state they carry from packet to
// packet must advance alike on both sides, and alike for Seal and SealInto, which take turns on
// the same cipher.
TEST(Ciphers, SealedPacketsOpenInSequence) {
  for (const auto& c : CipherCases()) {
    SCOPED_TRACE(c.cipher + " " + c.mac);
    auto out = Make(c);
    auto in = Make(c);
    for (uint32_t seq = 0; seq < 300; ++seq) {
      // Sizes 1 to 299 pass through every padding remainder, and the last packet adds a large one.
      ssh::Bytes payload(seq == 299 ? 40000 : seq + 1);
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(seq + i);
      ssh::Bytes packet;
      if (seq % 3 == 0) {
        ASSERT_TRUE(out->Seal(seq, payload, packet).has_value());
      } else {
        // Channel data is sealed from a message head and the caller's buffer.
        size_t split = std::min<size_t>(seq % 13, payload.size());
        // The head varies between 0 and 12 bytes: at seq 13 it is empty, at seq 25 it has 12
        // bytes. The split must not show in the opened payload.
        std::span<const uint8_t> all(payload);
        // SealInto writes through a bare pointer, so the buffer must have its full size
        // beforehand.
        packet.resize(out->SealedSize(payload.size()));
        ASSERT_TRUE(out->SealInto(seq, all.first(split), all.subspan(split), packet.data()).has_value());
      }
      auto back = OpenOne(*in, seq, packet);
      ASSERT_TRUE(back.has_value()) << back.error().Message();
      ASSERT_EQ(*back, payload);
    }
  }
}

TEST(Ciphers, EveryFlippedBitIsRejected) {
  for (const auto& c : CipherCases()) {
    // Without a MAC or tag there is nothing that could detect a changed payload byte.
    if (c.cipher == "none") continue;
    SCOPED_TRACE(c.cipher + " " + c.mac);
    ssh::Bytes payload = {94, 0, 0, 0, 1, 0, 0, 0, 3, 'a', 'b', 'c'};
    ssh::Bytes packet;
    ASSERT_TRUE(Make(c)->Seal(0, payload, packet).has_value());
    for (size_t i = 0; i < packet.size(); ++i) {
      ssh::Bytes bad = packet;
      bad[i] ^= 0x10;
      // A new opening cipher for each damaged packet keeps an earlier failed attempt from being
      // the reason for the rejection.
      auto in = Make(c);
      EXPECT_FALSE(OpenOne(*in, 0, bad).has_value()) << "byte " << i;
    }
    auto in = Make(c);
    if (c.cipher.find("gcm") != std::string::npos) {
      // GCM counts packets in its nonce: the same packet a second time is refused.
      EXPECT_TRUE(OpenOne(*in, 0, packet).has_value());
      EXPECT_FALSE(OpenOne(*in, 1, packet).has_value());
    } else {
      // The right packet under the wrong sequence number fails.
      EXPECT_FALSE(OpenOne(*in, 1, packet).has_value());
    }
  }
}

// Makes the operation's n-th checked OpenSSL call fail, for n = 1, 2, ... until the operation
// succeeds, and returns the names of the calls reported ("ssh: EVP_CipherUpdate failed").
// attempt(arm) prepares a fresh cipher, calls arm() just before the operation, and returns
// its error or nothing.
std::set<std::string> FailEachCallInTurn(
    const std::function<std::optional<base::Error>(const std::function<void()>& arm)>& attempt) {
  std::set<std::string> names;
  // An operation with four checked calls fails for n = 1 to 4 and succeeds at n = 5, which ends
  // the loop. The bound stops a run that would never succeed.
  for (uint64_t n = 1; n < 100; ++n) {
    SCOPED_TRACE(n);
    std::optional<base::Error> err = attempt([n] { ssh::FailOpensslCallForTest(n); });
    // When the operation makes fewer than n checked calls the failure is still pending, and it
    // would hit whatever uses OpenSSL next.
    ssh::FailOpensslCallForTest(0);
    if (!err) {
      EXPECT_GT(n, 1u) << "not one call was checked";
      return names;
    }
    std::smatch m;
    std::string text = err->Message();
    EXPECT_TRUE(std::regex_match(text, m, std::regex("ssh: (EVP_\\w+) failed"))) << text;
    // A match holds the whole text and one group, the function name. The match refers into text,
    // which is why the message is kept in a named string.
    if (m.size() == 2) names.insert(m[1]);
  }
  ADD_FAILURE() << "still failing after 100 calls";
  return names;
}

TEST(Ciphers, EveryOpensslCallIsChecked) {
  for (const auto& c : CipherCases()) {
    if (c.cipher == "none") continue;
    SCOPED_TRACE(c.cipher + " " + c.mac);
    const bool chacha = c.cipher.starts_with("chacha"), gcm = c.cipher.find("gcm") != std::string::npos;
    using Names = std::set<std::string>;
    // std::includes needs sorted ranges, which std::set provides. The check goes one way: further
    // calls may fail as well, but the named ones must be among them.
    auto includes = [](const Names& all, const Names& some) {
      return std::includes(all.begin(), all.end(), some.begin(), some.end());
    };

    // Set-up: a failure comes out of NewCipher.
    Names setUp = FailEachCallInTurn([&](const auto& arm) -> std::optional<base::Error> {
      auto keys = KeysFor(c.cipher, c.mac);
      arm();
      auto made = ssh::NewCipher(c.cipher, c.mac, keys);
      ssh::FailOpensslCallForTest(0);
      if (made) return std::nullopt;
      return made.error();
    });
    // Only GCM does without the EVP_MAC calls; the chacha cipher needs them for its Poly1305 tag.
    EXPECT_TRUE(
        includes(setUp, gcm ? Names{"EVP_CIPHER_CTX_new", "EVP_CipherInit_ex"}
                            : Names{"EVP_CIPHER_CTX_new", "EVP_CipherInit_ex", "EVP_MAC_fetch", "EVP_MAC_CTX_new"}))
        << ::testing::PrintToString(setUp);

    // Sealing: a failure leaves the output as it was, with nothing of the payload in it.
    const std::string secret = "a payload that must never be seen in the clear";
    const ssh::Bytes payload(secret.begin(), secret.end());
    Names seal = FailEachCallInTurn([&](const auto& arm) -> std::optional<base::Error> {
      auto cipher = Make(c);
      ssh::Bytes out = {1, 2, 3};
      arm();
      auto sealed = cipher->Seal(5, payload, out);
      // Disarmed before the result is looked at, because the check below builds and runs another
      // cipher.
      ssh::FailOpensslCallForTest(0);
      if (sealed) {
        // Seal appends, so the packet starts after the three bytes already there. If opening
        // fails, the empty fallback differs from the payload and the test reports it.
        EXPECT_EQ(OpenOne(*Make(c), 5, ssh::Bytes(out.begin() + 3, out.end())).value_or(ssh::Bytes()), payload);
        return std::nullopt;
      }
      EXPECT_EQ(out, ssh::Bytes({1, 2, 3}));
      return sealed.error();
    });
    // The chacha and GCM sets include EVP_CipherInit_ex because those ciphers are set up anew for
    // each packet; the others carry on from the state made at set-up.
    EXPECT_TRUE(includes(
        seal, chacha
                  ? Names{"EVP_CipherInit_ex", "EVP_EncryptUpdate", "EVP_MAC_init", "EVP_MAC_update", "EVP_MAC_final"}
              : gcm ? Names{"EVP_CipherInit_ex", "EVP_CipherUpdate", "EVP_CipherFinal_ex", "EVP_CIPHER_CTX_ctrl"}
                    : Names{"EVP_CipherUpdate", "EVP_MAC_init", "EVP_MAC_update", "EVP_MAC_final"}))
        << ::testing::PrintToString(seal);

    // Opening: a failure is an error, never a payload.
    ssh::Bytes packet;
    ASSERT_TRUE(Make(c)->Seal(5, payload, packet).has_value());
    Names open = FailEachCallInTurn([&](const auto& arm) -> std::optional<base::Error> {
      auto cipher = Make(c);
      arm();
      // Covers RestSize and Open together. If an injected failure went unnoticed and merely
      // produced a wrong length, the "length differs" error would not match the expected pattern.
      auto opened = OpenOne(*cipher, 5, packet);
      ssh::FailOpensslCallForTest(0);
      if (opened) {
        EXPECT_EQ(*opened, payload);
        return std::nullopt;
      }
      return opened.error();
    });
    EXPECT_FALSE(open.empty());
  }
}

// The cipher "none" lets the packets be written by hand: four length bytes, the padding length,
// then the rest. Length 9 makes 13 bytes in all, not a multiple of 8, while length 12 makes 16 and
// gets as far as the padding checks.
TEST(Ciphers, LengthAndPaddingAreChecked) {
  struct Case {
    const char* name;
    const char* packet;
    const char* error;
  } cases[] = {
      {"length beyond the limit", "7fffffff00", "invalid packet length 2147483647"},
      {"length zero", "0000000000", "invalid packet length 0"},
      {"length not a block multiple", "000000090400000000000000000000", "invalid packet length 9"},
      {"padding longer than the packet", "0000000cff0000000000000000000000", "invalid padding length 255"},
      {"padding under four bytes", "0000000c02141414141414141414141414", "invalid padding length 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto none = ssh::NewNoneCipher();
    ssh::Bytes p = Hex(c.packet);
    auto rest = none->RestSize(0, {p.data(), 4});
    std::string err;
    if (!rest) {
      err = rest.error().Message();
    } else {
      // Brings the buffer to the size the length field claims, so that Open judges the padding and
      // not a missing or surplus byte.
      p.resize(4 + *rest);
      auto r = none->Open(0, p);
      // A packet that opens leaves the error empty, which then fails the comparison below.
      err = r ? "" : r.error().Message();
    }
    EXPECT_THAT(err, HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace sshtest
