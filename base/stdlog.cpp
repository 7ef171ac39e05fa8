#include "base/stdlog.h"

#include <sys/time.h>
#include <unistd.h>
#include <cstdio>
#include <ctime>

#include "base/process.h"

namespace base {

std::string LineStamp(int flags) {
  if ((flags & (kStampDate | kStampTime | kStampMicroseconds)) == 0) return {};
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  if (flags & kStampUTC) {
    ::gmtime_r(&tv.tv_sec, &tm);
  } else {
    ::localtime_r(&tv.tv_sec, &tm);
  }
  char buf[64];
  int n = 0;
  if (flags & kStampDate) {
    n += std::snprintf(buf + n, sizeof buf - n, "%04d/%02d/%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  }
  if (flags & (kStampTime | kStampMicroseconds)) {
    n += std::snprintf(buf + n, sizeof buf - n, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (flags & kStampMicroseconds) {
      n += std::snprintf(buf + n, sizeof buf - n, ".%06ld", static_cast<long>(tv.tv_usec));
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
  static LineWriter line(std::make_shared<FdWriter>(STDERR_FILENO), kStampStandard);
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
