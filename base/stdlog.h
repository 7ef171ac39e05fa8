// The process-wide standard logger: stamped lines without prefix or levels. It writes to
// standard error until start-up points it at the log file, and to that file afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/writer.h"

namespace base {

// Which fields the line stamp carries, as Go's log flags.
enum StampFlags : int {
  kStampDate = 1,
  kStampTime = 2,
  kStampMicroseconds = 4,
  kStampUTC = 32,
  kStampStandard = kStampDate | kStampTime,
};

// Builds a whole line (stamp, head, message, line feed unless the message has one) and
// hands it to the writer in one Write.
class LineWriter {
 public:
  LineWriter(std::shared_ptr<Writer> writer, int flags) : writer_(std::move(writer)), flags_(flags) {}
  void WriteLine(std::string_view head, std::string_view message) const;
  const std::shared_ptr<Writer>& Target() const { return writer_; }

 private:
  std::shared_ptr<Writer> writer_;
  int flags_;
};

// The stamp for the current local time, e.g. "2026/03/04 08:36:11 ".
std::string LineStamp(int flags = kStampStandard);

namespace stdlog {

// Points the standard logger at w. Called once, before any other thread exists.
void SetOutput(std::shared_ptr<Writer> w);
const LineWriter& Line();

template <class... A>
void Printf(FormatString f, const A&... args) {
  Line().WriteLine({}, Sprintf(f, args...));
}

// Writes the line, then ends the process with status 1.
[[noreturn]] void FatalText(std::string_view message);

template <class... A>
[[noreturn]] void Fatalf(FormatString f, const A&... args) {
  FatalText(Sprintf(f, args...));
}

}  // namespace stdlog
}  // namespace base
