/*
 * Normalises a slash-separated path as text, without looking at the disk, by keeping a stack of
 * the parts that survive.
 */
#include "base/fs.h"

#include <vector>

namespace base::detail {

std::string CleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "a/b/../c" becomes "a/c". With nothing left to remove, a relative path keeps the ".." and
      // a rooted one drops it, since "/" has no parent.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Empty when the parts cancel out, as in "a/..".
  return out.empty() ? "." : out;
}

}  // namespace base::detail
