#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bridge {

// The program's start-up: settles the kind of run and gathers the settings. Returns the
// exit status for the endings that return normally; fatal problems end the process.
int Main(const std::vector<std::string>& argv);

// An API key of the old form (a lower-case UUID) needs a user name beside it.
bool isOldAPIKey(std::string_view apiKey);

}  // namespace bridge
