#include "base/error.h"

#include <cctype>
#include <cstring>

#include <boost/asio/error.hpp>

namespace base {

bool Error::Is(std::string_view message) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->Message() == message) return true;
  }
  return false;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string rather than fill buf.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string ErrorCodeText(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return "EOF";
  if (ec == boost::asio::error::host_not_found) return "no such host";
  std::string text = ec.message();
  // "Connection refused" is lowered; an acronym ("SSL ...") is not.
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error(std::move(text));
}

}  // namespace base
