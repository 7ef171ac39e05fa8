// The YAML configuration: where it is found and how its values read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gotext.h"

namespace bridge {

inline constexpr std::string_view kConfigBaseName = "corvane-cypressbridge.conf";
// A configuration is a handful of lines; anything far larger is not one.
inline constexpr size_t kMaxConfigBytes = 1 << 20;

// One top-level value, resolved by YAML 1.1 rules: only a plain (unquoted) scalar can be a
// boolean, a null or a number.
struct ConfigValue {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Collection };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string s;

  static ConfigValue Resolve(std::string_view scalar, bool plain);
};

class Config {
 public:
  // Fails for anything that is not YAML with a mapping (or nothing) at the top.
  static base::Result<Config> Parse(std::string_view yaml);

  // Keys are compared without regard to letter case.
  const ConfigValue* Find(std::string_view key) const;

  // The value as text: numbers in decimal, booleans as "true"/"false", null as "".
  std::string GetString(std::string_view key) const;
  // True for a boolean true, a non-zero integer, or "1", "t", "T", "TRUE", "true", "True".
  bool GetBool(std::string_view key) const;
  // Nanoseconds from a number, or from a duration text; anything unreadable gives 0.
  base::Nanos GetDuration(std::string_view key) const;

 private:
  std::map<std::string, ConfigValue> values_;
};

// The directories searched for the configuration, absolute, cleaned, without empty entries
// or repeats: home/.corvane, home, the working directory.
std::vector<std::string> ConfigSearchDirs(const std::string& home);

// The names tried in each directory, in order: eleven with an extension, then the base name.
std::vector<std::string> ConfigCandidateNames();

// The first candidate that exists and is not a directory.
std::optional<std::string> FindConfigFile(const std::vector<std::string>& dirs);

}  // namespace bridge
