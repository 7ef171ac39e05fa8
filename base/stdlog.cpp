/*
 * Builds stamped log lines and keeps the process-wide logger. Printf and FatalText reach the one
 * LineWriter in Current through Line, and WriteLine joins stamp, head and message into one string
 * before a single Write. SetOutput assigns over that LineWriter without a lock, so it must run
 * before other threads log.
 */
#include "base/stdlog.h"

#include <chrono>
#include <cstdio>

#include "base/localtime.h"
#include "base/process.h"

namespace base {

std::string LineStamp(int flags) {
  if ((flags & (kStampDate | kStampTime | kStampMicroseconds)) == 0) return {};
  // One clock reading supplies both the seconds and the fraction, so the two cannot disagree:
  // 1500000 gives second 1 and ".500000".
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::tm tm = BreakDownTime(static_cast<std::time_t>(micros / 1000000), (flags & kStampUTC) != 0).tm;
  char buf[64];
  int n = 0;
  if (flags & kStampDate) {
    n += std::snprintf(buf + n, sizeof buf - n, "%04d/%02d/%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  }
  // kStampMicroseconds alone also brings the hours, minutes and seconds, which the fraction has to
  // follow.
  if (flags & (kStampTime | kStampMicroseconds)) {
    n += std::snprintf(buf + n, sizeof buf - n, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (flags & kStampMicroseconds) {
      n += std::snprintf(buf + n, sizeof buf - n, ".%06ld", static_cast<long>(micros % 1000000));
    }
    n += std::snprintf(buf + n, sizeof buf - n, " ");
  }
  return std::string(buf, static_cast<size_t>(n));
}

void LineWriter::WriteLine(std::string_view head, std::string_view message) const {
  std::string line = LineStamp(flags_);
  line.reserve(line.size() + head.size() + message.size() + 1);
  line.append(head).append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  writer_->Write(line);
}

namespace stdlog {
namespace {
LineWriter& Current() {
  // Built on first use, so lines logged before SetOutput go to standard error.
  static LineWriter line(std::make_shared<FdWriter>(kStderrFd), kStampStandard);
  return line;
}
}  // namespace

void SetOutput(std::shared_ptr<Writer> w) { Current() = LineWriter(std::move(w), kStampStandard); }

const LineWriter& Line() { return Current(); }

void FatalText(std::string_view message) {
  Line().WriteLine({}, message);
  ExitProcess(1);
}

}  // namespace stdlog
}  // namespace base
