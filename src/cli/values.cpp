// Value syntax of the flag types: booleans, 64-bit integers with base prefixes, durations.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "cli/cli.h"

namespace dramlet::cli {
namespace {

__extension__ using Uint128 = unsigned __int128;

constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;  // |INT64_MIN|
constexpr Uint128 kNegligibleScale = Uint128{1} << 105;     // above any fraction numerator

Error boolSyntaxError(std::string_view value) {
  return Error("parse bool: parsing " + text::Quote(value) + ": invalid syntax");
}

Error intSyntaxError(std::string_view value) {
  return Error("parse int: parsing " + text::Quote(value) + ": invalid syntax");
}

Error intRangeError(std::string_view value) {
  return Error("parse int: parsing " + text::Quote(value) + ": value out of range");
}

Error invalidDuration(std::string_view value) {
  return Error("time: invalid duration " + text::Quote(value));
}

Error missingUnit(std::string_view value) {
  return Error("time: missing unit in duration " + text::Quote(value));
}

Error unknownUnit(std::string_view unit, std::string_view value) {
  return Error("time: unknown unit " + text::Quote(unit) + " in duration " + text::Quote(value));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Value of c as a digit in bases up to 36, or 36 when it is none.
int digitValue(char c) {
  if (isDigit(c)) return c - '0';
  const char l = lower(c);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  return 36;
}

// Nanoseconds per unit; 0 when the unit is unknown.
std::uint64_t unitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

// Splits v into v / 10^prec and the fraction ".ddd" without trailing zeros ("" when zero).
std::string fraction(std::uint64_t& v, int prec) {
  std::string digits(static_cast<std::size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  const std::size_t last = digits.find_last_not_of('0');
  if (last == std::string::npos) return {};
  return "." + digits.substr(0, last + 1);
}

}  // namespace

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return boolSyntaxError(s);
}

Result<std::int64_t> ParseInt(std::string_view s0) {
  std::string_view s = s0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return intSyntaxError(s0);

  int base = 10;
  // Where an "_" may follow: after a digit or a base prefix (a bare leading 0 is both).
  enum class Last { kStart, kDigit, kUnderscore } last = Last::kStart;
  if (s[0] == '0') {
    const char p = s.size() >= 3 ? lower(s[1]) : '\0';
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    last = Last::kDigit;
  }

  // The whole text is checked before the range, so a malformed value is always "invalid
  // syntax", however long it is.
  const std::uint64_t limit = negative ? kTwoTo63 : kTwoTo63 - 1;
  std::uint64_t n = 0;
  bool overflow = false;
  for (const char c : s) {
    if (c == '_') {
      if (last != Last::kDigit) return intSyntaxError(s0);
      last = Last::kUnderscore;
      continue;
    }
    const int d = digitValue(c);
    if (d >= base) return intSyntaxError(s0);
    last = Last::kDigit;
    if (overflow) continue;
    if (n > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      overflow = true;
      continue;
    }
    n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (last == Last::kUnderscore) return intSyntaxError(s0);
  if (overflow) return intRangeError(s0);
  if (negative) return static_cast<std::int64_t>(0 - n);  // n == 2^63 wraps to INT64_MIN
  return static_cast<std::int64_t>(n);
}

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalidDuration(orig);

  // Sums in unsigned magnitude up to 2^63 so that the most negative duration is reachable.
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalidDuration(orig);

    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (whole > kTwoTo63 / 10) return invalidDuration(orig);
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kTwoTo63) return invalidDuration(orig);
    }
    const bool hasWhole = i > 0;
    s.remove_prefix(i);

    // Fraction digits beyond what fits in 63 bits are read and ignored. Leading zeros keep
    // `frac` small while `scale` grows: once frac * unit / scale is below 1 for any frac and unit
    // (scale above 2^63 * 2^42), the fraction adds nothing.
    std::uint64_t frac = 0;
    Uint128 scale = 1;
    bool hasFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool full = false;
      std::size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (full || frac > (kTwoTo63 - 1) / 10) {
          full = true;
          continue;
        }
        frac = frac * 10 + static_cast<std::uint64_t>(s[j] - '0');
        scale *= 10;
        if (scale > kNegligibleScale) {
          frac = 0;
          scale = 1;
          full = true;
        }
      }
      hasFrac = j > 0;
      s.remove_prefix(j);
    }
    if (!hasWhole && !hasFrac) return invalidDuration(orig);  // ".s", "-.5" without digits

    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return missingUnit(orig);
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    const std::uint64_t unit = unitNanos(unitText);
    if (unit == 0) return unknownUnit(unitText, orig);

    if (whole > kTwoTo63 / unit) return invalidDuration(orig);
    std::uint64_t v = whole * unit;
    // Exact: frac < 2^63 and unit < 2^42, so the product fits in 128 bits.
    v += static_cast<std::uint64_t>(Uint128{frac} * unit / scale);
    if (v > kTwoTo63) return invalidDuration(orig);
    total += v;
    if (total > kTwoTo63) return invalidDuration(orig);
  }
  if (negative) return Duration(static_cast<std::int64_t>(0 - total));
  if (total > kTwoTo63 - 1) return invalidDuration(orig);
  return Duration(static_cast<std::int64_t>(total));
}

std::string FormatDuration(Duration d) {
  const std::int64_t ns = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(ns);
  if (ns < 0) u = 0 - u;
  std::string out = ns < 0 ? "-" : "";

  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    // Below a second the largest unit that keeps an integer part is used.
    if (u < 1'000) return out + std::to_string(u) + "ns";
    const bool micro = u < 1'000'000;
    const std::string frac = fraction(u, micro ? 3 : 6);
    return out + std::to_string(u) + frac + (micro ? "\u00b5s" : "ms");
  }

  const std::string frac = fraction(u, 9);  // u is now whole seconds
  const std::uint64_t seconds = u % 60;
  const std::uint64_t minutes = u / 60 % 60;
  const std::uint64_t hours = u / 3600;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (u >= 60) out += std::to_string(minutes) + "m";
  return out + std::to_string(seconds) + frac + "s";
}

}  // namespace dramlet::cli
