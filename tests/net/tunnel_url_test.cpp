/*
 * Checks how a server address and a session id are joined into a WebSocket URL, and how a URL is
 * split into host, port and TLS flag. The tests are tables of inputs with expected results, and
 * the failure messages carry the input so that the failing row can be found.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/route.h"

#include "net/tunnel.h"

namespace {

struct UrlCase {
  std::string server, session, want;
};

// The rows fix these rules: the port is written out even when it is the default, user info and
// fragment are dropped, a query stays where it was, and a trailing slash is kept, which gives
// "//".
TEST(TunnelUrl, BuildsEndpointFromServer) {
  const UrlCase cases[] = {
      {"https://H/api/v1", "S", "wss://H:443/api/v1/connect/cypress/S/cdptunnel"},
      {"http://H/api/v1", "S", "ws://H:80/api/v1/connect/cypress/S/cdptunnel"},
      {"https://H:8080/api/v1", "S", "wss://H:8080/api/v1/connect/cypress/S/cdptunnel"},
      {"http://H:8080", "S", "ws://H:8080/connect/cypress/S/cdptunnel"},
      {"https://H/api/v1/", "S", "wss://H:443/api/v1//connect/cypress/S/cdptunnel"},
      {"HTTPS://H/api", "S", "wss://H:443/api/connect/cypress/S/cdptunnel"},
      {"Http://H:8080", "S", "ws://H:8080/connect/cypress/S/cdptunnel"},
      {"https://H/api?x=1", "S", "wss://H:443/api?x=1/connect/cypress/S/cdptunnel"},
      {"https://u:secret@H/api#frag", "S", "wss://H:443/api/connect/cypress/S/cdptunnel"},
      {"https://[::1]/api", "S", "wss://[::1]:443/api/connect/cypress/S/cdptunnel"},
      // Ordinary ids stay byte for byte; anything else cannot leave its path segment.
      {"https://H", "a-Z_0.9~b", "wss://H:443/connect/cypress/a-Z_0.9~b/cdptunnel"},
      {"https://H", "../x?y#z%", "wss://H:443/connect/cypress/..%2Fx%3Fy%23z%25/cdptunnel"},
      {"https://H", "a\r\nb c", "wss://H:443/connect/cypress/a%0D%0Ab%20c/cdptunnel"},
  };
  for (const auto& c : cases) {
    // The first %s takes the converted server address and the second the escaped session id.
    auto got = net::TunnelUrl(c.server, "%s/connect/cypress/%s/cdptunnel", c.session);
    ASSERT_TRUE(got.has_value()) << c.server << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.server << " " << c.session;
  }
}

TEST(TunnelUrl, UnparsableServerFails) {
  // An unclosed bracket, a space in the scheme, and a percent sign without two hex digits.
  for (const char* server : {"http://[bad/api", "ht tp://x", "http://h/%zz"}) {
    auto got = net::TunnelUrl(server, "%s/connect/cypress/%s/cdptunnel", "S");
    EXPECT_FALSE(got.has_value()) << server;
    if (!got) {
      EXPECT_FALSE(got.error().Message().empty());
    }
  }
}

// The scheme decides TLS and the default port, whatever its letter case.
TEST(TargetOf, SchemeInAnyCase) {
  const struct {
    std::string url;
    // Without the brackets an IPv6 address has in the URL: [::1] becomes ::1.
    std::string host;
    uint16_t port;
    bool tls;
  } cases[] = {
      {"https://h/api", "h", 443, true},
      {"HTTPS://h/api", "h", 443, true},
      {"Https://h:8443", "h", 8443, true},
      {"HTTP://h/api", "h", 80, false},
      {"hTTp://h:81", "h", 81, false},
      {"WSS://[::1]/x", "::1", 443, true},
      {"Ws://127.0.0.1/x", "127.0.0.1", 80, false},
  };
  for (const auto& c : cases) {
    auto t = net::TargetOf(c.url);
    ASSERT_TRUE(t.has_value()) << c.url << ": " << t.error().Message();
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->tls, c.tls) << c.url;
  }
  // httpx shows that starting with "http" is not enough; the whole scheme has to match.
  for (const char* url : {"ftp://h/x", "FTP://h/x", "httpx://h/"}) {
    auto t = net::TargetOf(url);
    ASSERT_FALSE(t.has_value()) << url;
    EXPECT_THAT(t.error().Message(), testing::HasSubstr("unsupported URL scheme")) << url;
  }
}

}  // namespace
