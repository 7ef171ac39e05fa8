#include <cstring>

#include "base/error.h"
#include "base/text.h"

namespace base {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string rather than fill buf.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  return LowerFirstLetter(std::move(text));
}

namespace detail {
std::string SystemCodeText(const boost::system::error_code& ec) { return LowerFirstLetter(ec.message()); }
}  // namespace detail

}  // namespace base
