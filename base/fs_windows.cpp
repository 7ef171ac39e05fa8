#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "base/fs.h"
#include "base/win32_windows.h"

namespace base {

const char kPathSeparator = '\\';

namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

// The length of the volume name that starts path: "C:" or "\\server\share"; 0 for none.
size_t VolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return 2;
  }
  if (path.size() >= 5 && IsSep(path[0]) && IsSep(path[1]) && !IsSep(path[2]) && path[2] != '.') {
    size_t server = 2;
    while (server < path.size() && !IsSep(path[server])) ++server;
    if (server + 1 >= path.size()) return 0;
    size_t share = server + 1;
    while (share < path.size() && !IsSep(path[share])) ++share;
    return share;
  }
  return 0;
}

bool IsAbs(std::string_view path) {
  const size_t v = VolumeLength(path);
  if (v == 0) return false;
  if (v > 2) return true;  // a UNC share
  return path.size() > 2 && IsSep(path[2]);
}

// Windows attributes of path; INVALID_FILE_ATTRIBUTES with the error in GetLastError.
DWORD Attributes(const std::string& path) { return ::GetFileAttributesW(win32::Widen(path).c_str()); }

bool NamesNothing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME ||
         code == ERROR_BAD_NETPATH || code == ERROR_INVALID_DRIVE;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  const size_t v = VolumeLength(path);
  std::string rest(path.substr(v));
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  // Go: Clean("C:") is "C:.", the working directory of drive C.
  std::string cleaned = detail::CleanSlashPath(rest);
  if (v > 2 && cleaned == ".") cleaned = "/";  // a share is always rooted
  for (char& c : cleaned) {
    if (c == '/') c = '\\';
  }
  return std::string(path.substr(0, v)) + cleaned;
}

Result<std::string> AbsPath(std::string_view path) {
  if (IsAbs(path)) return CleanPath(path);
  if (path.find('\0') != std::string_view::npos) return Fail(SysError("getwd", "", EINVAL));
  const std::wstring wide = win32::Widen(path.empty() ? "." : path);
  DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return Fail(win32::SysError("getwd", "", ::GetLastError()));
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (n == 0) return Fail(win32::SysError("getwd", "", ::GetLastError()));
  full.resize(n);
  return CleanPath(win32::Narrow(full));
}

std::string DirOf(std::string_view path) {
  const size_t v = VolumeLength(path);
  size_t i = path.size();
  while (i > v && !IsSep(path[i - 1])) --i;
  return CleanPath(std::string(path.substr(0, v)) + std::string(path.substr(v, i - v)));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || !IsSep(out.back())) out += '\\';
  return out.append(name);
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  // The system would take such a name only up to its NUL: another file.
  if (path.find('\0') != std::string::npos) return Fail(SysError("open", path, EINVAL));
  const DWORD attrs = Attributes(path);
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(win32::SysError("open", path, ::GetLastError()));
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Fail(SysError("read", path, EISDIR));
  HANDLE h =
      ::CreateFileW(win32::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win32::SysError("open", path, ::GetLastError()));
  // Only a file on disk: a pipe or a device (NUL, CON) could block or never end.
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    return Fail(SysError("read", path, EINVAL));
  }
  std::string data;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(h, &size)) data.reserve(std::min<size_t>(static_cast<size_t>(size.QuadPart), limit) + 1);
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      ::CloseHandle(h);
      return Fail(win32::SysError("read", path, err));
    }
    if (n == 0) break;
    if (data.size() + n > limit) {
      ::CloseHandle(h);
      return Fail(SysError("read", path, EFBIG));
    }
    data.append(buf, n);
  }
  ::CloseHandle(h);
  return data;
}

bool IsNonDirectory(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  const DWORD attrs = Attributes(path);
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool PathMissing(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  return Attributes(path) == INVALID_FILE_ATTRIBUTES && NamesNothing(::GetLastError());
}

Result<void> MakeDirAll(const std::string& dir) {
  if (dir.find('\0') != std::string::npos) return Fail(SysError("mkdir", dir, EINVAL));
  const DWORD attrs = Attributes(dir);
  if (attrs != INVALID_FILE_ATTRIBUTES) return {};
  // Each missing parent in turn; the volume ("C:", "\\server\share") is never made.
  const size_t v = VolumeLength(dir);
  size_t pos = v;
  while (pos <= dir.size()) {
    size_t next = pos;
    while (next < dir.size() && !IsSep(dir[next])) ++next;
    const std::string partial = dir.substr(0, next);
    pos = next + 1;
    if (next == v || (next > 0 && IsSep(dir[next - 1]))) continue;  // the root, or a doubled separator
    const DWORD a = Attributes(partial);
    // Something there already: as mkdir's EEXIST, the next part says what is wrong.
    if (a != INVALID_FILE_ATTRIBUTES) continue;
    if (!::CreateDirectoryW(win32::Widen(partial).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      const DWORD err = ::GetLastError();
      // A file where a directory should be: "not a directory", as POSIX says, not "not found".
      const DWORD parent = Attributes(DirOf(partial));
      if (parent != INVALID_FILE_ATTRIBUTES && !(parent & FILE_ATTRIBUTE_DIRECTORY)) {
        return Fail(SysError("mkdir", partial, ENOTDIR));
      }
      return Fail(win32::SysError("mkdir", partial, err));
    }
  }
  return {};
}

Result<int> OpenAppend(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Fail(SysError("open", path, EINVAL));
  // Append-only access: every write lands at the end, as O_APPEND. Others may read the log
  // (and rotate it away) while the bridge runs. The handle is not inherited.
  HANDLE h = ::CreateFileW(win32::Widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // Windows calls a directory "access denied"; the texts users compare with say what it is.
    const DWORD attrs = Attributes(path);
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
      return Fail(SysError("open", path, EISDIR));
    return Fail(win32::SysError("open", path, err));
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return Fail(SysError("open", path, EMFILE));
  }
  return fd;
}

void CloseFile(int fd) { ::_close(fd); }

}  // namespace base
