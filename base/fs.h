// File-system helpers with Go's path rules and error texts. Paths are UTF-8 text; each
// platform's file (fs_posix.cpp, fs_windows.cpp) keeps its own separator and system calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// '/' on POSIX, '\\' on Windows (where '/' is accepted as well).
extern const char kPathSeparator;

// Lexical clean-up: no duplicate or trailing separator, no "." parts, ".." resolved; "" -> ".".
std::string CleanPath(std::string_view path);

// Absolute and clean; a relative path is taken against the working directory.
Result<std::string> AbsPath(std::string_view path);

// Everything before the last separator, cleaned: "bridge.log" -> ".", "/x.log" -> "/".
std::string DirOf(std::string_view path);

// dir and name with one separator between them ("/" + "x" is "/x").
std::string JoinPath(std::string_view dir, std::string_view name);

// Reads a whole regular file of at most limit bytes. Anything else (a directory, a FIFO, a
// device, a larger file) is an error, so a bad path can neither hang nor exhaust memory.
Result<std::string> ReadFile(const std::string& path, size_t limit);

// True when something that is not a directory exists at path (a FIFO or a device counts).
bool IsNonDirectory(const std::string& path);

// True when nothing exists at path, nor at a parent of it; false also when the system cannot
// tell (no permission), so that the open that follows reports why.
bool PathMissing(const std::string& path);

// Makes dir and each missing parent, like mkdir -p; the error names the part that failed.
Result<void> MakeDirAll(const std::string& dir);

// Opens (creating it) a file for appending lines that others may read meanwhile. The
// descriptor suits FdWriter and is not inherited by child processes.
Result<int> OpenAppend(const std::string& path);
void CloseFile(int fd);

namespace detail {
// CleanPath for '/' as the only separator: the shared core of the platforms' rules.
std::string CleanSlashPath(std::string_view path);
}  // namespace detail

}  // namespace base
