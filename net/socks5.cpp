/*
 * Asks a SOCKS5 proxy, over a stream already connected to it, to open a connection to the target.
 * Socks5Connect takes turns with the proxy through Exchange: greeting and choice of method, the
 * login if the proxy picks it, then the connect request and its reply. Each read has an exact
 * size, so that no byte meant for the next protocol is swallowed.
 */
#include "net/socks5.h"

#include <cstdint>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/format.h"

namespace net {

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

const char* ReplyText(uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply code";
  }
}

// Sends out, then reads exactly want bytes of the answer.
asio::awaitable<base::Result<std::string>> Exchange(CoalescingStream::Hop& hop, std::string out, size_t want) {
  auto [wec, wn] = co_await asio::async_write(hop, asio::buffer(out), kAwait);
  if (wec) co_return base::Fail(base::Errorf("socks5: %s", base::ErrorCodeText(wec)));
  std::string in(want, '\0');
  auto [rec, rn] = co_await asio::async_read(hop, asio::buffer(in), kAwait);
  if (rec) co_return base::Fail(base::Errorf("socks5: %s", base::ErrorCodeText(rec)));
  co_return in;
}

}  // namespace

asio::awaitable<base::Result<void>> Socks5Connect(CoalescingStream::Hop& hop, const Target& target,
                                                  const Proxy& proxy) {
  const bool auth = !proxy.user.empty() || proxy.hasPassword;
  // Each length travels in a single byte, so a longer value would be cut to a wrong length.
  if (proxy.user.size() > 255 || proxy.password.size() > 255) {
    co_return base::Fail("user or password longer than 255 bytes");
  }
  if (target.host.size() > 255) co_return base::Fail("host name too long");
  // The explicit lengths matter: the strings contain zero bytes, where a plain C string would end.
  std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  auto method = co_await Exchange(hop, hello, 2);
  if (!method) co_return base::Fail(method.error());
  if ((*method)[0] != 5) co_return base::Fail(base::Errorf("socks5: unexpected protocol version %d", (*method)[0]));
  const uint8_t chosen = static_cast<uint8_t>((*method)[1]);
  // A proxy that picks the login without having been offered it ends in the failure below.
  if (chosen == 0x02 && auth) {
    std::string req{'\x01'};
    req += static_cast<char>(proxy.user.size());
    req += proxy.user;
    req += static_cast<char>(proxy.password.size());
    req += proxy.password;
    auto status = co_await Exchange(hop, req, 2);
    if (!status) co_return base::Fail(status.error());
    if ((*status)[1] != 0) co_return base::Fail("socks5: user/password authentication failed");
  } else if (chosen != 0x00) {
    co_return base::Fail("socks5: no acceptable authentication methods");
  }

  std::string req("\x05\x01\x00", 3);
  boost::system::error_code aec;
  // A literal address is sent in binary; a name goes out as written, for the proxy to resolve.
  auto addr = asio::ip::make_address(target.host, aec);
  if (!aec && addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    req += '\x01';
    req.append(b.begin(), b.end());
  } else if (!aec) {
    auto b = addr.to_v6().to_bytes();
    req += '\x04';
    req.append(b.begin(), b.end());
  } else {
    req += '\x03';
    req += static_cast<char>(target.host.size());
    req += target.host;
  }
  // High byte first: port 443 goes out as 0x01 0xBB.
  req += static_cast<char>(target.port >> 8);
  req += static_cast<char>(target.port & 0xff);
  auto head = co_await Exchange(hop, req, 5);  // version, reply, reserved, address type, first address byte
  if (!head) co_return base::Fail(head.error());
  const uint8_t rep = static_cast<uint8_t>((*head)[1]);
  if (rep != 0) co_return base::Fail(base::Errorf("socks5: connect %s failed: %s", target.HostPort(), ReplyText(rep)));
  // What is left of the bound address, plus two bytes of port. One address byte is already read:
  // IPv4 leaves 3 + 2 = 5. For a name that byte is its length, so a name of 9 leaves 9 + 2 = 11.
  size_t rest = 0;
  switch ((*head)[3]) {
    case 1: rest = 4 - 1 + 2; break;
    case 4: rest = 16 - 1 + 2; break;
    case 3: rest = static_cast<uint8_t>((*head)[4]) + 2; break;
    default: co_return base::Fail(base::Errorf("socks5: unknown address type %d", (*head)[3]));
  }
  // The bound address is not used but must be read, or it would turn up as the first bytes of the
  // target's answer.
  std::string skip(rest, '\0');
  auto [sec, sn] = co_await asio::async_read(hop, asio::buffer(skip), kAwait);
  if (sec) co_return base::Fail(base::Errorf("socks5: %s", base::ErrorCodeText(sec)));
  co_return base::Result<void>();
}

}  // namespace net
