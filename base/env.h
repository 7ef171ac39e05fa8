// The environment and the user's home directory.
#pragma once

#include <string>

namespace base {

// The variable's value as UTF-8; "" when it is unset.
std::string Getenv(const char* name);

// The user's home directory as the platform names it ($HOME; %USERPROFILE% on Windows); ""
// when it is not set.
std::string HomeDir();

}  // namespace base
