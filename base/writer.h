// Where log lines go. Every line reaches the writer as one Write, and a file or pipe
// writer turns that into one write(2), so lines of concurrent writers never mix.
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

// Writes all of data to fd, retrying on EINTR and short writes. False on failure.
bool WriteAll(int fd, std::string_view data);

}  // namespace base
