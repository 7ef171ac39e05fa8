#include "base/env.h"
#include "base/win32_windows.h"

namespace base {

std::string Getenv(const char* name) {
  const std::wstring wname = win32::Widen(name);
  // The wide call, so that a value outside the ANSI code page (a user name) comes back whole.
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return win32::Narrow(value);
}

std::string HomeDir() { return Getenv("USERPROFILE"); }

}  // namespace base
