/*
 * Hands each line to WriteAll and drops its result.
 */
#include "base/writer.h"

namespace base {

void FdWriter::Write(std::string_view data) { WriteAll(fd_, data); }

}  // namespace base
