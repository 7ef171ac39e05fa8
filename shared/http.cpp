/*
 * Turns the coroutine-based HTTP transport into a blocking call by running it on a private
 * io_context in the calling thread.
 */
#include "shared/http.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <utility>

namespace shared {

base::Result<HttpResponse> Exchange(const HttpTransport& http, HttpRequest request) {
  boost::asio::io_context io;
  std::optional<base::Result<HttpResponse>> result;
  boost::asio::co_spawn(io, http(std::move(request)), [&](std::exception_ptr e, base::Result<HttpResponse> r) {
    result = e ? base::Result<HttpResponse>(base::Fail("internal error in the HTTP request")) : std::move(r);
  });
  // Returns once no work is left, so the handler's reference to result outlives its use.
  io.run();
  if (!result) return base::Fail("the HTTP request did not complete");
  return std::move(*result);
}

}  // namespace shared
