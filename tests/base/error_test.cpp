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
      {boost::beast::http::error::end_of_stream, "end of stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::ErrorCodeText(c.ec), c.want) << c.ec.message();
}

}  // namespace
