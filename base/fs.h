// File-system helpers with Go's path rules and error texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Lexical clean-up: no duplicate or trailing "/", no "." parts, ".." resolved; "" -> ".".
std::string CleanPath(std::string_view path);

// Absolute and clean; a relative path is taken against the working directory.
Result<std::string> AbsPath(std::string_view path);

// Everything before the last "/", cleaned: "bridge.log" -> ".", "/x.log" -> "/".
std::string DirOf(std::string_view path);

// Reads a whole regular file of at most limit bytes. Anything else (a directory, a FIFO, a
// device, a larger file) is an error, so a bad path can neither hang nor exhaust memory.
Result<std::string> ReadFile(const std::string& path, size_t limit);

}  // namespace base
