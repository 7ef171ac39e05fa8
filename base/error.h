// Errors as values: a message and, where a "%w" kept one, the error that caused it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

namespace base {

// A kind of error that callers recognise by identity, whatever its text (Go's sentinel errors):
// declare one `inline constexpr ErrorKind`, make the errors with it, and test with Is(kind).
struct ErrorKind {
  const char* name;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::shared_ptr<const Error> cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  Error(const ErrorKind& kind, std::string message, std::shared_ptr<const Error> cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)), kind_(&kind) {}

  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }
  const std::shared_ptr<const Error>& CauseShared() const { return cause_; }

  // True when this error or any error in its cause chain was made with this kind.
  bool Is(const ErrorKind& kind) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  const ErrorKind* kind_ = nullptr;
};

// One alias, so that moving to std::expected later is one line.
template <class T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string message) { return Fail(Error(std::move(message))); }

// The text the platform gives for an errno, in Go's spelling ("open x: no such file or
// directory"), because users compare our messages with the ones they know.
std::string ErrnoText(int err);
Error SysError(std::string_view op, std::string_view path, int err);

// An error code's text as Go spells the same failure ("connection refused", "EOF", "no such
// host"), for every message that shows one: the platform's texts start with a capital.
std::string ErrorCodeText(const boost::system::error_code& ec);

namespace detail {
// The platform's part of ErrorCodeText: the text of any code but the few Go names itself.
std::string SystemCodeText(const boost::system::error_code& ec);
}  // namespace detail

}  // namespace base
