/*
 * Turns Windows failure codes into short English messages. A code is looked up in a fixed table
 * first; if it is absent, the system's own message is fetched, trimmed and accepted only as ASCII,
 * and a text with the number is the last resort. Boost codes of the system category take the same
 * route, while errno values go through strerror_s. The conversions between UTF-8 and UTF-16 serve
 * the wide Windows calls.
 */
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/text.h"
#include "base/win32_windows.h"

namespace base {

std::string ErrnoText(int err) {
  char buf[256];
  // A non-zero result means that buf holds no usable text, so the number is shown instead.
  if (::strerror_s(buf, sizeof buf, err) != 0) return "errno " + std::to_string(err);
  return LowerFirstLetter(buf);
}

namespace win32 {
namespace {

// The Win32 and Winsock codes a user of the bridge meets, in the words Linux uses for the
// same failures: the system's own texts are localized, and wine knows few of them.
const char* KnownText(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE: return "no such file or directory";
    case ERROR_ACCESS_DENIED:
    // A file that another process holds open or has locked gets this text too, so it does not
    // always mean missing rights.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case WSAEACCES: return "permission denied";
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return "file exists";
    case ERROR_DIRECTORY: return "not a directory";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "no space left on device";
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return "broken pipe";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return "cannot allocate memory";
    case ERROR_OPERATION_ABORTED: return "operation canceled";
    case ERROR_CONNECTION_REFUSED:
    case WSAECONNREFUSED: return "connection refused";
    case ERROR_NETNAME_DELETED:
    case WSAECONNRESET: return "connection reset by peer";
    case ERROR_CONNECTION_ABORTED:
    case WSAECONNABORTED: return "software caused connection abort";
    case ERROR_SEM_TIMEOUT:
    case WSAETIMEDOUT: return "connection timed out";
    case ERROR_HOST_UNREACHABLE:
    case WSAEHOSTUNREACH: return "no route to host";
    case ERROR_NETWORK_UNREACHABLE:
    case WSAENETUNREACH: return "network is unreachable";
    case WSAENETDOWN: return "network is down";
    case WSAENETRESET: return "network dropped connection on reset";
    case WSAEADDRINUSE: return "address already in use";
    case WSAEADDRNOTAVAIL: return "cannot assign requested address";
    case WSAENOTCONN: return "transport endpoint is not connected";
    case WSAESHUTDOWN: return "cannot send after transport endpoint shutdown";
    case WSAEMFILE: return "too many open files";
    case WSAENOBUFS: return "no buffer space available";
    case WSAEWOULDBLOCK: return "resource temporarily unavailable";
    case WSAEINVAL:
    case ERROR_INVALID_PARAMETER: return "invalid argument";
    case WSAEINTR: return "interrupted system call";
    case WSAEAFNOSUPPORT: return "address family not supported by protocol";
    case WSAHOST_NOT_FOUND: return "no such host";
    case WSATRY_AGAIN: return "temporary failure in name resolution";
    // Null sends ErrorText on to the system's message table.
    default: return nullptr;
  }
}

std::string SystemText(DWORD code) {
  char* text = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in the pointer,
  // hence the cast of &text and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1
  // alone, because no arguments are passed for them.
  DWORD n = ::FormatMessageA(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text != nullptr) out.assign(text, n);
  if (text != nullptr) ::LocalFree(text);
  // System messages end in a full stop and a line break: "Access is denied.\r\n" is cut to "Access
  // is denied", which can stand inside a longer line.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  // Only plain English passes: another language's text would arrive garbled in the log.
  for (char c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) out.clear();
  }
  // Either the system had no message or it was dropped above; the number still lets a reader look
  // it up.
  if (out.empty()) return "Windows error " + std::to_string(code);
  return LowerFirstLetter(std::move(out));
}

}  // namespace

std::wstring Widen(std::string_view utf8) {
  // MultiByteToWideChar treats a length of zero as an error, so empty text is answered before the
  // call.
  if (utf8.empty()) return {};
  // Without an output buffer the call only returns the number of UTF-16 units needed; the second
  // call fills a string of that size. The input length is explicit, so no terminator is counted
  // and a NUL inside the text is converted like any other character.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string ErrorText(DWORD code) {
  if (const char* known = KnownText(code)) return known;
  return SystemText(code);
}

// For codes from GetLastError; errno values belong to base::SysError. The two number sets differ:
// 5 is "access denied" here but EIO there.
Error SysError(std::string_view op, std::string_view path, DWORD code) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrorText(code));
  return Error(std::move(text));
}

}  // namespace win32

namespace detail {
std::string SystemCodeText(const boost::system::error_code& ec) {
  // Boost reports Win32 and Winsock codes in the system category, with texts from the
  // system's message table: localized, and under wine often "unknown error".
  if (ec.category() == boost::system::system_category()) return win32::ErrorText(static_cast<DWORD>(ec.value()));
  return LowerFirstLetter(ec.message());
}
}  // namespace detail

}  // namespace base
