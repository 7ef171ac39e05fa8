// The HTTP exchange the session logic needs from the network layer: one request, one answer.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/gotext.h"
#include "shared/config.h"

namespace shared {

struct HttpRequest {
  std::string method;
  std::string url;
  base::HeaderList headers;
  std::string body;
  std::string proxy;        // the configured proxy URL; empty: the proxy environment variables
  base::Nanos timeout = 0;  // over the whole exchange; 0 for none
  size_t maxBody = 0;       // bytes of the answer's body read; the rest is left unread
};

struct HttpResponse {
  std::string proto;   // "HTTP/1.1"
  std::string status;  // as the server sent it, e.g. "200 OK"
  int statusCode = 0;
  std::string body;
  bool bodyCut = false;  // the body was longer than maxBody
};

// Sends the request and completes with the whole answer, on the caller's executor. An error
// means no answer.
using HttpTransport = std::function<boost::asio::awaitable<base::Result<HttpResponse>>(HttpRequest)>;

// The exchange for a caller on a thread of its own (creation, Terminate), which waits for it
// there: it runs on that thread, never on the network thread.
base::Result<HttpResponse> Exchange(const HttpTransport& http, HttpRequest request);

}  // namespace shared
