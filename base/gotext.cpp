/*
 * Formats and parses durations, numbers, times, header names and quoted strings in the forms Go
 * programs print. Durations are nanosecond counts, written backwards from the end of a fixed
 * buffer. Time texts join a wall clock with a monotonic offset from a process start kept in one
 * shared static; marking it is a plain assignment, so it belongs before other threads format
 * times. Validation and both escaping functions share one strict UTF-8 decoder, which decides what
 * may pass unchanged.
 */
#include "base/gotext.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/localtime.h"

namespace base {

namespace {

// Writes the fraction digits of v (prec of them, trailing zeros dropped) in front of buf's
// end; returns the position reached and v without those digits.
size_t FmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Stays false through the trailing zeros. With prec 3, a v of 1500 writes ".5" and leaves 1,
  // while 2000 writes nothing, not even the point, and leaves 2.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  // The loop below writes no digit for zero, yet a text such as "1h0m0s" needs them.
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string DurationText(Nanos d) {
  // The longest result, "-2562047h47m16.854775808s", has 25 characters.
  char buf[32];
  size_t w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(d);
  bool neg = d < 0;
  // Negated as unsigned, because the smallest int64 has no positive counterpart.
  if (neg) u = 0 - u;
  // Below one second a smaller unit is chosen, so 1'500'000 reads "1.5ms" and not "0.0015s".
  if (u < static_cast<uint64_t>(kSecond)) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000'000) {
      prec = 3;
      // The buffer is filled from its end, so the second UTF-8 byte is stored first.
      buf[--w] = '\xb5';  // U+00B5, the micro sign
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // For 90.5 seconds FmtFrac takes the nine fraction digits and leaves 90, which splits into 30
    // seconds and 1 minute: "1m30.5s".
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Nanos> ParseDuration(std::string_view text) {
  // 2^63 is one more than the largest positive result, but a negative duration may reach it.
  // Values are therefore gathered unsigned, and the sign is applied at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  const std::string orig(text);
  auto invalid = [&] { return Fail("time: invalid duration \"" + orig + "\""); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, needs no unit; other numbers do.
  if (s == "0") return Nanos{0};
  if (s.empty()) return invalid();
  uint64_t d = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Digits that no longer fit f are skipped without an error. At least eighteen are held by
        // then, so the rest is far below a nanosecond even for hours.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A lone point is not a number, while "1." and ".5" both are.
    if (!pre && !post) return invalid();
    // The unit runs to the next digit or point, so "1h30m" is cut before the "3".
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return Fail("time: missing unit in duration \"" + orig + "\"");
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    // Microseconds may be written with a plain u, the micro sign U+00B5 or the Greek letter
    // U+03BC; the last two look alike.
    if (unitText == "ns")
      unit = 1;
    else if (unitText == "us" || unitText == "\xc2\xb5s" || unitText == "\xce\xbcs")
      unit = 1000;
    else if (unitText == "ms")
      unit = 1000'000;
    else if (unitText == "s")
      unit = kSecond;
    else if (unitText == "m")
      unit = kMinute;
    else if (unitText == "h")
      unit = kHour;
    else
      return Fail("time: unknown unit \"" + std::string(unitText) + "\" in duration \"" + orig + "\"");
    // Tested before the multiplication, which could otherwise wrap and pass for a small value.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h" v is one hour, f is 5 and scale is 10, so this adds 5 * (3.6e12 / 10) = 1.8e12
      // nanoseconds.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Here d may be 2^63 itself, the magnitude of the smallest int64; the positive case below has to
  // refuse it.
  if (neg) return static_cast<Nanos>(0 - d);
  if (d > kLimit - 1) return invalid();
  return static_cast<Nanos>(d);
}

std::string ByteSizeText(int64_t n) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "XB"};
  constexpr size_t kCount = sizeof kUnits / sizeof kUnits[0];
  double x = static_cast<double>(n);
  size_t unit = 0;
  while (x >= 1000 && unit + 1 < kCount) {
    x /= 1000;
    ++unit;
  }
  double rounded = 0;
  // Rounds to three significant digits; zero is left out because it has no logarithm. For 1234567,
  // x is 1.234567, e is 0, k is -2 and f is 100, which gives 1.23 and the text "1.23MB".
  if (x != 0) {
    double e = std::floor(std::log10(std::fabs(x)));
    double k = e - 2;
    double f = std::floor(std::pow(10, std::fabs(k)) + 0.5);
    rounded = k < 0 ? std::floor(x * f + 0.5) / f : std::floor(x / f + 0.5) * f;
  }
  // Rounding can reach the next unit: 999999 is 999.999 KB, rounds to 1000 and is written "1MB".
  if (rounded == 1000 && unit + 1 < kCount) return std::string("1") + kUnits[unit + 1];
  return FormatFloat(rounded) + kUnits[unit];
}

Result<int64_t> ParseInt(std::string_view text) {
  auto fail = [&](const char* why) { return Fail("strconv.ParseInt: parsing \"" + std::string(text) + "\": " + why); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  // from_chars stops at the first character that is no digit and would accept "12x". Checking here
  // also leaves range as its only possible error.
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid syntax");
  }
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // from_chars reports what exceeds 64 bits; the comparison catches the rest. 9223372036854775808
  // passes only with a minus sign, as the smallest int64.
  if (ec != std::errc() || v > kMaxPos + (neg ? 1 : 0)) return fail("value out of range");
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Fixed notation has no exponent: the largest doubles take 309 digits and the smallest more than
  // 320 places. Both fit, so ec needs no check. The digits are the fewest that read back as the
  // same value.
  char buf[400];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, ptr);
}

std::string CanonicalHeaderKey(std::string_view name) {
  auto token = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos);
  };
  // A name with a character outside the token set, such as a space, is returned unchanged rather
  // than partly converted.
  for (char c : name) {
    if (!token(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    // The letter after a dash starts a new word: "content-TYPE" becomes "Content-Type".
    upper = c == '-';
  }
  return out;
}

namespace {
std::chrono::steady_clock::time_point& ProcessStart() {
  // Without an earlier MarkProcessStart, the first use of this function sets the start.
  static std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return start;
}
}  // namespace

void MarkProcessStart() { ProcessStart() = std::chrono::steady_clock::now(); }

Moment Moment::Now() { return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()}; }

Moment Moment::Add(Nanos d) const {
  // Both clocks move by the same duration, each cut to its own tick, so the two halves of a
  // printed time stay in step.
  return {wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(d)),
          mono + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(d))};
}

std::string TimeText(const Moment& m) {
  using namespace std::chrono;
  int64_t ns = duration_cast<nanoseconds>(m.wall.time_since_epoch()).count();
  int64_t secs = ns / kSecond;
  int64_t frac = ns % kSecond;
  // Division truncates toward zero, so times before 1970 leave a negative remainder: -1.5 s splits
  // into -1 and -0.5, corrected here to -2 and 0.5.
  if (frac < 0) {
    frac += kSecond;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  const CivilTime civil = BreakDownTime(t, false);
  const std::tm& tm = civil.tm;
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (frac != 0) {
    // 500'000'000 becomes ".5". As frac is not zero, the trimming stops at a digit before it can
    // reach the point.
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // The sign is split off so that hours and minutes are both computed from a positive number:
  // 19800 seconds gives "+0530".
  long off = civil.offsetSeconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, " %c%02ld%02ld ", sign, off / 3600, (off / 60) % 60);
  out += buf;
  out += civil.zone.empty() ? "UTC" : civil.zone;
  int64_t mono = duration_cast<nanoseconds>(m.mono - ProcessStart()).count();
  // A moment taken before the process start was marked has a negative offset.
  char msign = mono < 0 ? '-' : '+';
  uint64_t um = mono < 0 ? 0 - static_cast<uint64_t>(mono) : static_cast<uint64_t>(mono);
  std::snprintf(buf, sizeof buf, " m=%c%llu.%09llu", msign, static_cast<unsigned long long>(um / kSecond),
                static_cast<unsigned long long>(um % kSecond));
  out += buf;
  return out;
}

std::string RedactURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (parsed) {
    boost::urls::url u(*parsed);
    if (u.has_password()) u.set_password("xxxxx");
    return std::string(u.buffer());
  }
  // Not a URL we can read: still never show what looks like a password.
  std::string out(url);
  // The search begins behind the scheme, whose own colon would otherwise be taken for the one in
  // front of a password.
  size_t start = out.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t at = out.find('@', start);
  if (at == std::string::npos) return out;
  size_t colon = out.find(':', start);
  if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "xxxxx");
  return out;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// prefix and the byte in two hexadecimal digits: "\\x1b", "\\u001b".
void AppendHexByte(std::string& out, const char* prefix, uint8_t c) {
  out += prefix;
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

// Length of the UTF-8 sequence at s[i], or 0 when it is not one (overlong forms, surrogates
// and code points past U+10FFFF included), and its code point.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& rune) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const uint8_t c = b(0);
  size_t n = 0;
  uint32_t min = 0;
  // 0xc0 and 0xc1 could begin only overlong forms, and bytes from 0xf5 up only values past
  // U+10FFFF. They match no branch, nor do ASCII and stray continuation bytes, so all of these
  // return 0.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, rune = c & 0x1f, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, rune = c & 0x0f, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, rune = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this must be known before its further
  // bytes are read.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    rune = (rune << 6) | (b(k) & 0x3f);
  }
  // min catches overlong forms whose first byte looks fine: e0 80 80 decodes to 0, below 0x800.
  if (rune < min || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
  return n;
}

}  // namespace

bool ValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t rune = 0;
    // DecodeRune returns 0 for ASCII, so those bytes must be counted here and not passed to it.
    const size_t n = static_cast<uint8_t>(text[i]) < 0x80 ? 1 : DecodeRune(text, i, rune);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string EscapePeerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    // A backslash passes as it is, so the result is meant for reading and cannot be turned back
    // into the original bytes with certainty.
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\t': out += '\t'; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\v': out += "\\v"; break;
        default: AppendHexByte(out, "\\x", c);
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    const size_t n = DecodeRune(text, i, rune);
    if (n == 0) {
      // Only this byte is escaped and decoding resumes at the next one, so a broken 0xc3 followed
      // by "A" gives "\xc3A" with the letter kept.
      AppendHexByte(out, "\\x", c);
      ++i;
      continue;
    }
    // C1 controls, and the line and paragraph separators some viewers break lines at.
    if (rune <= 0x9f || rune == 0x2028 || rune == 0x2029) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(rune >> shift) & 0xf];
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string GoJsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            AppendHexByte(out, "\\u00", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    const size_t n = DecodeRune(s, i, rune);
    if (n == 0) {
      // One replacement per bad byte, not per broken sequence: two stray bytes give it twice.
      out += "\\ufffd";
      ++i;
    } else if (rune == 0x2028 || rune == 0x2029) {
      // JSON allows both characters unescaped, but older JavaScript ends a line at them inside a
      // string literal.
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
  return out;
}

}  // namespace base
