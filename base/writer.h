// Where log lines go. Every line reaches the writer as one Write, and a file or pipe
// writer turns that into one system write (write(2), WriteFile), so lines of concurrent
// writers never mix.
#pragma once

#include <memory>
#include <string_view>

namespace base {

class Writer {
 public:
  virtual ~Writer() = default;
  // Failures are dropped: a log line that cannot be written must not stop the bridge.
  virtual void Write(std::string_view data) = 0;
};

// Not owning: the descriptor stays open when the writer goes.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view data) override;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// The descriptors of standard output and standard error, on every platform.
inline constexpr int kStdoutFd = 1;
inline constexpr int kStderrFd = 2;

// Writes all of data to fd, retrying on EINTR and short writes. False on failure.
bool WriteAll(int fd, std::string_view data);

}  // namespace base
