// The blocking HTTP requests of the session client (create, heartbeat, delete). Each runs on
// its calling thread with an io_context of its own that drives the shared dial path; never
// call it on the network thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/tls.h"
#include "net/websocket.h"

namespace net {

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT", "DELETE", ...
  std::string url;
  HeaderList headers;  // sent under these names
  std::string body;
};

struct HttpResponse {
  std::string proto;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  HeaderList headers;    // canonical names
  std::string body;      // what arrived of it, up to maxBodyBytes
  bool bodyCut = false;  // the body went on beyond maxBodyBytes
  std::string url;       // where the answer came from, after redirects
};

struct HttpOptions {
  // The configured proxy; empty: the one the proxy environment variables name, if any. As
  // with Go's transport, an HTTP proxy gets a plain http request itself, in absolute form,
  // and is asked to CONNECT for an https one.
  std::string proxy;
  // Bounds the whole request, redirects included, so that a server that never answers
  // cannot hold the caller for ever. Zero: no bound.
  std::chrono::steady_clock::duration timeout = std::chrono::minutes(10);
  // Bounds reaching the server (and the proxy, and TLS) within timeout. Zero: no own bound.
  std::chrono::steady_clock::duration connectTimeout{};
  // Bytes of the body read; the rest is left unread. Zero: the body is not read.
  size_t maxBodyBytes = 16 << 20;
  TlsConfig tls;
  // Headers that carry the caller's credentials: sent only while scheme, host and port stay
  // those of the first request. With any of them set, a redirect from https to http fails.
  std::vector<std::string> credentialHeaders;
};

// Sends request and returns the final answer, whatever its status. Redirects are followed
// as Go's default client does: at most 10; 301, 302 and 303 go on as GET without body
// (HEAD stays HEAD), 307 and 308 keep method and body; credentials and cookies are not
// sent to another host, and only http and https are followed. An answer without Location is returned as it is. Errors
// read `Post "<url>": <reason>`, with the URL's password hidden.
base::Result<HttpResponse> DoRequest(const HttpRequest& request, const HttpOptions& options = HttpOptions());
// The same on the caller's executor, for a caller that must not block its thread.
boost::asio::awaitable<base::Result<HttpResponse>> Request(HttpRequest request, HttpOptions options);

// The proxy URL that Go's ProxyFromEnvironment picks for url: HTTP_PROXY or HTTPS_PROXY by
// the URL's scheme (upper case first), none for localhost, loopback addresses and what
// NO_PROXY lists. "" for a direct connection.
std::string ProxyFromEnvironment(std::string_view url);

}  // namespace net
