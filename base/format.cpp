#include "base/format.h"

namespace base::detail {

int RewriteWrap(const char* format, std::string& out) {
  out.assign(format);
  int argIndex = 0;
  int wrap = -1;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] != '%') continue;
    ++i;
    if (i < out.size() && out[i] == '%') continue;
    // flags, width, precision and length; each "*" takes an argument of its own
    while (i < out.size() && std::strchr("-+ #0", out[i]) != nullptr) ++i;
    while (i < out.size() && (std::isdigit(static_cast<unsigned char>(out[i])) || out[i] == '*' || out[i] == '.')) {
      if (out[i] == '*') ++argIndex;
      ++i;
    }
    while (i < out.size() && std::strchr("hlLqjzt", out[i]) != nullptr) ++i;
    if (i >= out.size()) break;
    if (out[i] == 'w') {
      out[i] = 's';
      if (wrap < 0) wrap = argIndex;
    }
    ++argIndex;
  }
  return wrap;
}

std::string VSprintf(const char* format, fmt::printf_args args) {
  try {
    return fmt::vsprintf(fmt::string_view(format), args);
  } catch (const fmt::format_error& e) {
    // Like Go, keep the text readable and mark the fault rather than lose the line.
    std::string text(format);
    text.append(" %!(BADFORMAT: ").append(e.what()).append(")");
    return text;
  }
}

}  // namespace base::detail
