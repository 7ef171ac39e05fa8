/*
 * Implements the file helpers with POSIX calls and turns their errno values into error texts. The
 * path functions work on text alone, except that a relative path needs the working directory.
 * Reading checks the opened descriptor rather than the name, and it saves errno before closing on
 * a failure, because close may overwrite it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>

#include "base/fs.h"

namespace base {

const char kPathSeparator = '/';

std::string CleanPath(std::string_view path) { return detail::CleanSlashPath(path); }

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::string cwd(PATH_MAX, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return Fail(SysError("getwd", "", errno));
  // Cuts off the zero bytes behind the name that getcwd wrote; otherwise they would end up inside
  // the joined path.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return CleanPath(cwd + "/" + std::string(path));
}

std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/x" gives "/" and not an empty path; CleanPath removes it
  // elsewhere, as in "a/b" to "a/" to "a".
  return CleanPath(path.substr(0, slash + 1));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  return out.append(name);
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  // Non-blocking open, so that a FIFO without a writer cannot stall us here.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(SysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(SysError("read", path, err));
  }
  // Tested on the descriptor, so the file cannot be exchanged for another between this check and
  // the reads.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(SysError("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  std::string data;
  // The size is only a hint, capped by limit so that a huge file causes no huge allocation before
  // it is refused.
  data.reserve(std::min<size_t>(static_cast<size_t>(st.st_size), limit) + 1);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    // Counts the bytes really read, since a file may grow meanwhile or report size 0, as many
    // under /proc do. Exactly limit bytes pass; one more is EFBIG.
    if (data.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return Fail(SysError("read", path, EFBIG));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

bool IsNonDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool PathMissing(const std::string& path) {
  struct stat st {};
  // ENOTDIR means that a parent is not a directory, so nothing can exist below it.
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

Result<void> MakeDirAll(const std::string& dir) {
  // The system would take such a name only up to its NUL: a different directory.
  if (dir.find('\0') != std::string::npos) return Fail(SysError("mkdir", dir, EINVAL));
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  // Each missing parent in turn, 0777 less the umask.
  std::string partial;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    // For "/a/b" the prefixes are "", "/a" and "/a/b"; the empty one in front of the leading slash
    // is skipped.
    partial = dir.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;
    // EEXIST is no failure: the parent may have been there before, or another process may have
    // made it since the stat.
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return Fail(SysError("mkdir", partial, errno));
  }
  return {};
}

Result<int> OpenAppend(const std::string& path) {
  // A NUL in the name: the system would open another file.
  if (path.find('\0') != std::string::npos) return Fail(SysError("open", path, EINVAL));
  // O_APPEND places each write at the current end of the file, even when another process has added
  // to it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return fd;
}

void CloseFile(int fd) { ::close(fd); }

}  // namespace base
