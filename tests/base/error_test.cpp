#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "base/error.h"

namespace {

namespace asio = boost::asio;

// Messages show a failure as Go spells it, whatever the platform's capitals.
TEST(ErrorCodeText, SpelledAsGoSpellsIt) {
  const struct {
    boost::system::error_code ec;
    const char* want;
  } cases[] = {
      {asio::error::connection_refused, "connection refused"},
      {asio::error::connection_reset, "connection reset by peer"},
      {asio::error::timed_out, "connection timed out"},
      {asio::error::eof, "EOF"},
      {asio::error::host_not_found, "no such host"},
      // The same words on Windows, where the codes are Winsock's and their system texts are
      // localized (and under wine often missing).
      {asio::error::network_unreachable, "network is unreachable"},
      {asio::error::host_unreachable, "no route to host"},
      {asio::error::connection_aborted, "software caused connection abort"},
      {asio::error::address_in_use, "address already in use"},
      {asio::error::operation_aborted, "operation canceled"},
      {boost::beast::http::error::end_of_stream, "end of stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::ErrorCodeText(c.ec), c.want) << c.ec.message();
}

}  // namespace
