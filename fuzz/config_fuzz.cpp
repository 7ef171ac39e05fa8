// Any bytes as a configuration file: reading it and every kind of value lookup must end
// with a value or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto config = bridge::Config::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;
  for (const char* key : {"corvane-apikey", "version", "verbose", "sessionTimeout", "logfile", "browserName"}) {
    (void)config->GetString(key);
    (void)config->GetBool(key);
    (void)config->GetDuration(key);
  }
  return 0;
}
