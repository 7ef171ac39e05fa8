/*
 * Loads settings from YAML text and locates the file they may come from. Config::Parse walks the
 * top-level mapping and has ConfigValue::Resolve give every scalar a type once, so the getters
 * only convert from that type. Keys are lower-cased both when stored and when looked up. A getter
 * answers an absent or unconvertible value with an empty text, false or 0, not with an error. The
 * file search is separate: FindConfigFile tries the names from ConfigCandidateNames in the
 * directories it is given, which ConfigSearchDirs can supply.
 */
#include "config.h"

#include <array>
#include <charconv>
#include <cmath>

#include <yaml-cpp/yaml.h>

#include "base/fs.h"
#include "base/text.h"

namespace bridge {
namespace {

// The comparison is exact, so a spelling outside the list, such as "yEs", does not count.
bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> list) {
  for (auto x : list) {
    if (s == x) return true;
  }
  return false;
}

// Integers as YAML 1.1 writes them: sign, then decimal, 0x hex, 0o or leading-0 octal, or
// 0b binary; underscores are ignored.
bool ParseYamlInt(std::string_view text, bool& negative, uint64_t& magnitude) {
  std::string s;
  for (char c : text) {
    if (c != '_') s.push_back(c);
  }
  std::string_view v = s;
  negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return false;
  int base = 10;
  // The length test leaves a bare "0x" to the leading-0 branch, where the "x" then fails to parse.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O')) {
    base = 8;
    v.remove_prefix(2);
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'B')) {
    base = 2;
    v.remove_prefix(2);
  } else if (v.size() > 1 && v[0] == '0') {
    // "017" is read as octal 17, which is 15. "08" fails here because 8 is no octal digit, and
    // Resolve then takes it as the float 8.
    base = 8;
    v.remove_prefix(1);
  }
  // The unsigned from_chars accepts no sign, so "--5" fails, as does a magnitude beyond 64 bits.
  // The pointer check rejects leftovers, as in "12ab".
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude, base);
  return ec == std::errc() && ptr == v.data() + v.size();
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool LooksLikeFloat(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The result is ignored because digits after the dot are optional here: "1." passes, while a
      // lone "." has already failed.
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

ConfigValue FromNode(const YAML::Node& node) {
  ConfigValue v;
  switch (node.Type()) {
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      // yaml-cpp tags an unquoted scalar "?" and a quoted one "!", so a quoted "yes" or "10" stays
      // text.
      bool plain = tag == "?" || tag.empty();
      if (tag == "tag:yaml.org,2002:str") plain = false;
      return ConfigValue::Resolve(node.Scalar(), plain);
    }
    case YAML::NodeType::Sequence:
    // Only the kind is recorded, not the contents, so the getters treat a list or nested mapping
    // as having no usable value.
    case YAML::NodeType::Map: v.kind = ConfigValue::Kind::Collection; return v;
    default: return v;
  }
}

}  // namespace

ConfigValue ConfigValue::Resolve(std::string_view s, bool plain) {
  ConfigValue v;
  if (!plain) {
    v.kind = Kind::String;
    v.s = std::string(s);
    return v;
  }
  if (IsOneOf(s, {"", "~", "null", "Null", "NULL"})) return v;
  if (IsOneOf(s, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"})) {
    v.kind = Kind::Bool;
    v.b = true;
    return v;
  }
  if (IsOneOf(s, {"n", "N", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"})) {
    v.kind = Kind::Bool;
    return v;
  }
  if (IsOneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    v.kind = Kind::Float;
    v.f = HUGE_VAL;
    return v;
  }
  if (IsOneOf(s, {"-.inf", "-.Inf", "-.INF"})) {
    v.kind = Kind::Float;
    v.f = -HUGE_VAL;
    return v;
  }
  if (IsOneOf(s, {".nan", ".NaN", ".NAN"})) {
    v.kind = Kind::Float;
    v.f = NAN;
    return v;
  }
  // Reading s[0] is valid because the empty text was already resolved as null above.
  char first = s[0];
  if (first == '+' || first == '-' || first == '.' || (first >= '0' && first <= '9')) {
    bool negative = false;
    uint64_t magnitude = 0;
    if (ParseYamlInt(s, negative, magnitude)) {
      // Values above INT64_MAX get their own unsigned kind, so 9223372036854775808 keeps its exact
      // value.
      if (!negative && magnitude > static_cast<uint64_t>(INT64_MAX)) {
        v.kind = Kind::Uint;
        v.u = magnitude;
        return v;
      }
      // The negative range reaches one further, to -9223372036854775808. Anything lower falls
      // through and becomes a float.
      if (magnitude <= static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0)) {
        v.kind = Kind::Int;
        // Subtracting in unsigned arithmetic avoids the signed overflow that negating the lowest
        // value would cause.
        v.i = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
        return v;
      }
    }
    std::string plainNumber;
    for (char c : s) {
      if (c != '_') plainNumber.push_back(c);
    }
    // The shape check comes first because from_chars would also accept words such as "-inf", which
    // are plain text here.
    if (LooksLikeFloat(plainNumber)) {
      double d = 0;
      const char* b = plainNumber.data();
      // from_chars does not accept a leading plus sign.
      if (*b == '+') ++b;
      auto [ptr, ec] = std::from_chars(b, plainNumber.data() + plainNumber.size(), d);
      if (ptr == plainNumber.data() + plainNumber.size() &&
          (ec == std::errc() || ec == std::errc::result_out_of_range)) {
        v.kind = Kind::Float;
        v.f = ec == std::errc() ? d : (plainNumber[0] == '-' ? -HUGE_VAL : HUGE_VAL);
        return v;
      }
    }
  }
  // Text that merely starts like a number ends up here, such as "1.2.3" or "10s"; GetDuration
  // relies on that for its units.
  v.kind = Kind::String;
  v.s = std::string(s);
  return v;
}

base::Result<Config> Config::Parse(std::string_view yaml) {
  Config config;
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    // An empty document loads as null and gives an empty configuration, not an error.
    if (root.IsNull()) return config;
    if (!root.IsMap()) return base::Fail("the configuration is not a mapping");
    // Later keys win, also over keys that differ only in letter case.
    for (auto it = root.begin(); it != root.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      config.values_[base::AsciiLower(it->first.Scalar())] = FromNode(it->second);
    }
  } catch (const YAML::Exception& e) {
    // yaml-cpp reports bad syntax by throwing; the caller gets a failure and none of the values
    // read so far.
    return base::Fail(e.what());
  }
  return config;
}

// The pointer refers to the stored value, so it must not outlive this Config.
const ConfigValue* Config::Find(std::string_view key) const {
  auto it = values_.find(base::AsciiLower(key));
  return it == values_.end() ? nullptr : &it->second;
}

// Numbers and booleans come back in normal form, not as written: unquoted 0123 is octal and gives
// "83", and yes gives "true". Quoting the value in the file keeps its text.
std::string Config::GetString(std::string_view key) const {
  const ConfigValue* v = Find(key);
  if (v == nullptr) return {};
  switch (v->kind) {
    case ConfigValue::Kind::String: return v->s;
    case ConfigValue::Kind::Int: return std::to_string(v->i);
    case ConfigValue::Kind::Uint: return std::to_string(v->u);
    case ConfigValue::Kind::Float: return base::FormatFloat(v->f);
    case ConfigValue::Kind::Bool: return v->b ? "true" : "false";
    default: return {};
  }
}

bool Config::GetBool(std::string_view key) const {
  const ConfigValue* v = Find(key);
  if (v == nullptr) return false;
  switch (v->kind) {
    case ConfigValue::Kind::Bool: return v->b;
    case ConfigValue::Kind::Int: return v->i != 0;
    case ConfigValue::Kind::Uint: return v->u != 0;
    // This list is narrower than the one in Resolve: a quoted "yes" is false here, while an
    // unquoted one was already stored as a boolean.
    case ConfigValue::Kind::String: return IsOneOf(v->s, {"1", "t", "T", "TRUE", "true", "True"});
    default: return false;
  }
}

base::Nanos Config::GetDuration(std::string_view key) const {
  const ConfigValue* v = Find(key);
  if (v == nullptr) return 0;
  switch (v->kind) {
    // A bare integer counts nanoseconds.
    case ConfigValue::Kind::Int: return v->i;
    case ConfigValue::Kind::Float:
      // NaN, infinities and values beyond 64 bits are unreadable, not undefined behaviour.
      if (!(v->f > -9.2233720368547758e18 && v->f < 9.2233720368547758e18)) return 0;
      return static_cast<base::Nanos>(v->f);
    case ConfigValue::Kind::String: {
      // Text without a unit letter or a UTF-8 micro sign is taken as nanoseconds: a quoted "30" is
      // parsed as "30ns", while "1m30s" goes in unchanged.
      bool hasUnit = v->s.find_first_of("nsumh") != std::string::npos || v->s.find("\xc2\xb5") != std::string::npos;
      auto d = base::ParseDuration(hasUnit ? v->s : v->s + "ns");
      return d ? *d : 0;
    }
    default: return 0;
  }
}

std::vector<std::string> ConfigSearchDirs(const std::string& home) {
  std::vector<std::string> dirs;
  // The order is the search priority. An empty home is skipped as an entry, and a working
  // directory that resolves to a path already listed is not added twice.
  for (const std::string& entry : {home + base::kPathSeparator + ".corvane", home, std::string(".")}) {
    if (entry.empty()) continue;
    auto abs = base::AbsPath(entry);
    if (!abs) continue;
    bool seen = false;
    for (const auto& d : dirs) seen = seen || d == *abs;
    if (!seen) dirs.push_back(*abs);
  }
  return dirs;
}

std::vector<std::string> ConfigCandidateNames() {
  static constexpr std::array<const char*, 11> kExtensions = {"json", "toml", "yaml",   "yml", "properties", "props",
                                                              "prop", "hcl",  "dotenv", "env", "ini"};
  std::vector<std::string> names;
  for (const char* ext : kExtensions) names.push_back(std::string(kConfigBaseName) + "." + ext);
  // The name without an extension comes last, so it is used only when no name with an extension is
  // found in that directory.
  names.emplace_back(kConfigBaseName);
  return names;
}

std::optional<std::string> FindConfigFile(const std::vector<std::string>& dirs) {
  const auto names = ConfigCandidateNames();
  // Directories form the outer loop, so an ini file in the first one wins over a json file in the
  // second.
  for (const auto& dir : dirs) {
    for (const auto& name : names) {
      std::string path = base::JoinPath(dir, name);
      if (base::IsNonDirectory(path)) return path;
    }
  }
  return std::nullopt;
}

}  // namespace bridge
