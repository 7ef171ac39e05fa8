/*
 * Searches an error's cause chain for a kind, compared by address, and builds the texts of error
 * codes and errno failures. Two Asio codes get fixed words first; the others go to the platform's
 * part.
 */
#include "base/error.h"

#include <boost/asio/error.hpp>

#include "base/text.h"

namespace base {

bool Error::Is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->kind_ == &kind) return true;
  }
  return false;
}

std::string ErrorCodeText(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return "EOF";
  if (ec == boost::asio::error::host_not_found) return "no such host";
  return detail::SystemCodeText(ec);
}

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error(std::move(text));
}

}  // namespace base
