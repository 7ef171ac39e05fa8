// printf-style formatting with Go's "%w": the cause's text is printed and the cause is kept.
#pragma once

#include <concepts>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/printf.h>

#include "base/error.h"

namespace base {

// A format fixed when the program is built. Text from outside (a URL, a peer's message)
// therefore cannot become a format by mistake: it has to go through "%s".
class FormatString {
 public:
  consteval FormatString(const char* text) : text_(text) {}  // NOLINT: implicit on purpose
  const char* c_str() const { return text_; }

 private:
  const char* text_;
};

// A value printed with "%s" as Go prints a Stringer: its String() is called only when the
// line is really formatted, so a disabled log level costs nothing.
template <class T>
concept Stringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

namespace detail {

template <class T>
const T& Printable(const T& v) {
  return v;
}
inline const std::string& Printable(const Error& e) { return e.Message(); }
template <Stringer T>
std::string Printable(const T& v) {
  return v.String();
}

// Index of the argument that a "%w" consumes, or -1; rewrites "%w" to "%s" in out.
int RewriteWrap(const char* format, std::string& out);
std::string VSprintf(const char* format, fmt::printf_args args);

template <class T>
void TakeCause(std::shared_ptr<const Error>& cause, const T&) {}
inline void TakeCause(std::shared_ptr<const Error>& cause, const Error& e) { cause = std::make_shared<const Error>(e); }

template <class... A>
std::string Format(const char* format, const A&... args) {
  return VSprintf(format, fmt::make_printf_args(Printable(args)...));
}

}  // namespace detail

// Never throws: a format that does not fit its arguments yields a marked text instead.
template <class... A>
std::string Sprintf(FormatString f, const A&... args) {
  const char* format = f.c_str();
  std::string rewritten;
  if (std::strstr(format, "%w") != nullptr) {
    detail::RewriteWrap(format, rewritten);
    format = rewritten.c_str();
  }
  return detail::Format(format, args...);
}

// The error's text is the formatted message; an Error consumed by "%w" becomes its cause.
template <class... A>
Error Errorf(FormatString f, const A&... args) {
  const char* format = f.c_str();
  std::string rewritten;
  int wrap = -1;
  if (std::strstr(format, "%w") != nullptr) {
    wrap = detail::RewriteWrap(format, rewritten);
    format = rewritten.c_str();
  }
  std::shared_ptr<const Error> cause;
  if (wrap >= 0) {
    int i = 0;
    ((i++ == wrap ? detail::TakeCause(cause, args) : void()), ...);
  }
  return Error(detail::Format(format, args...), std::move(cause));
}

}  // namespace base
