#include <io.h>

#include "base/win32_windows.h"
#include "base/writer.h"

namespace base {

namespace {
HANDLE HandleOf(int fd) {
  // Standard output and error as the process got them (a pipe under Cypress), whatever the C
  // runtime made of them.
  if (fd == kStdoutFd) return ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (fd == kStderrFd) return ::GetStdHandle(STD_ERROR_HANDLE);
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}
}  // namespace

bool WriteAll(int fd, std::string_view data) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return false;
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return false;
    data.remove_prefix(n);
  }
  return true;
}

}  // namespace base
