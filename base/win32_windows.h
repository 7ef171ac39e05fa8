// Shared by the *_windows.cpp files of base only: UTF-8 inside the program, UTF-16 at the
// Windows API, and Win32 error codes read as the POSIX texts users know.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base::win32 {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// "no such file or directory" for ERROR_FILE_NOT_FOUND, and so on; the system's English text
// for codes without a POSIX twin.
std::string ErrorText(DWORD code);
// SysError's twin for a Win32 code: "open C:\x: no such file or directory".
Error SysError(std::string_view op, std::string_view path, DWORD code);

}  // namespace base::win32
