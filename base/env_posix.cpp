/*
 * Reads variables through getenv, whose null for an unset name becomes "" here.
 */
#include <cstdlib>

#include "base/env.h"

namespace base {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string HomeDir() { return Getenv("HOME"); }

}  // namespace base
