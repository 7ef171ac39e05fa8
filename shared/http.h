// The HTTP exchange the session logic needs from the network layer: one request, one answer.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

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

// Sends the request and waits for the whole answer. An error means no answer.
using HttpTransport = std::function<base::Result<HttpResponse>(const HttpRequest&)>;

}  // namespace shared
