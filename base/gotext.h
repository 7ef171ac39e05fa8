// The text conventions the bridge shares with the service's Go side: durations, byte
// sizes, moments, numbers and header names are written and read as Go writes and reads them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Durations are signed nanosecond counts.
using Nanos = int64_t;
constexpr Nanos kSecond = 1'000'000'000;
constexpr Nanos kMinute = 60 * kSecond;
constexpr Nanos kHour = 60 * kMinute;

// "6m0s", "1h30m0s", "1.5ms", "0s", "-45s".
std::string DurationText(Nanos d);

// Go's duration syntax: "1h30m", "-1.5s", "300ms", "0"; units ns, us, µs, ms, s, m, h.
Result<Nanos> ParseDuration(std::string_view text);

// Three significant figures in decimal units: 1234 -> "1.23KB", 999500 -> "1MB".
std::string ByteSizeText(int64_t n);

// A byte count printed with "%s" as its byte-size text, formatted only when the line is.
struct ByteSize {
  int64_t n;
  std::string String() const { return ByteSizeText(n); }
};

// Decimal integer: optional sign, then digits only, within 64 bits.
Result<int64_t> ParseInt(std::string_view text);

// The shortest fixed-point text that reads back as v ("120", "0.5", never "1e+20").
std::string FormatFloat(double v);

// "corvane.api-token" -> "Corvane.api-Token". A name with a byte that may not appear in a
// header name is left as it is.
std::string CanonicalHeaderKey(std::string_view name);

// Request headers as Go's http.Header holds them: each name with its values, the names
// sent exactly as they stand here.
using HeaderList = std::map<std::string, std::vector<std::string>>;

// A moment with both clocks, as Go keeps it, so that its text shows the monotonic reading.
struct Moment {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point mono;

  static Moment Now();
  Moment Add(Nanos d) const;
};

// Takes the monotonic reference that moments are shown against (the process start).
void MarkProcessStart();

// "2026-03-04 10:15:30.5 +0100 CET m=+372.500000000", in local time.
std::string TimeText(const Moment& m);

// A URL with its password shown as "xxxxx", so that it can be logged.
std::string RedactURL(std::string_view url);

// Whether text is valid UTF-8, as Go's utf8.ValidString: no overlong forms, surrogates or
// code points past U+10FFFF.
bool ValidUTF8(std::string_view text);

// Text from a peer, made safe for one log line: control characters other than tab, DEL,
// invalid UTF-8 and the Unicode line and C1 controls are escaped as Go's strconv.Quote
// writes them ("\n", "\x1b", "\u2028"); every other byte stays as it is.
std::string EscapePeerText(std::string_view text);

// s as a JSON string, quotes included, as Go's encoding/json writes it: <, > and & escaped
// for HTML, invalid UTF-8 as \ufffd, U+2028 and U+2029 escaped, other text as it is.
std::string GoJsonQuote(std::string_view s);

}  // namespace base
