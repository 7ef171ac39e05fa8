/*
 * Sends a CONNECT request to the proxy and reads the head of its answer, after which the same
 * connection carries the target's bytes.
 */
#include "net/http_connect.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/format.h"

namespace net {

namespace http = boost::beast::http;

asio::awaitable<base::Result<void>> HttpConnect(CoalescingStream::Hop& hop, const Target& target,
                                                const std::string& authorization) {
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
  http::request<http::empty_body> req{http::verb::connect, target.HostPort(), 11};
  req.set(http::field::host, target.HostPort());
  if (!authorization.empty()) req.set(http::field::proxy_authorization, authorization);
  auto [wec, wn] = co_await http::async_write(hop, req, kAwait);
  if (wec) co_return base::Fail(base::Errorf("CONNECT: %s", base::ErrorCodeText(wec)));
  boost::beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a 2xx answer to CONNECT has no body
  auto [rdec, rn] = co_await http::async_read(hop, buf, parser, kAwait);
  if (rdec) co_return base::Fail(base::Errorf("CONNECT: %s", base::ErrorCodeText(rdec)));
  const auto& res = parser.get();
  // The skip above applies to a refusal as well: its body stays unread, and the error shows only
  // the proxy's status and reason.
  if (res.result_int() / 100 != 2) {
    co_return base::Fail(
        base::Errorf("CONNECT %s refused: %d %s", target.HostPort(), res.result_int(), std::string(res.reason())));
  }
  // One read can take in more than the head. Such bytes would vanish with this local buffer, as
  // the next step reads from hop, so the dial fails instead.
  if (buf.size() != 0) co_return base::Fail("data after the CONNECT answer");
  co_return base::Result<void>();
}

}  // namespace net
