/*
 * Pins down which strings ParseBool, ParseInt and ParseDuration accept, the value an accepted
 * string gives, and the exact error text for a refused one. FormatDuration is checked in both
 * directions: its output is compared with a literal, and that literal is then read back with
 * ParseDuration. The tests walk tables row by row, with the row's text in a SCOPED_TRACE so that a
 * failure names it. No state is shared between rows or tests, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "cli/cli.h"

namespace dramlet::cli {
namespace {

// The limits are not mirror images: the magnitude of kMin is one larger than kMax. A parser that
// collects digits in a signed 64-bit value and negates it at the end would fail on the kMin rows
// below.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ParseBool, AcceptsTheTwelveSpellingsOnly) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(s);
    const Result<bool> r = ParseBool(s);
    // Fatal on failure, because the next line dereferences r and that needs a result holding a
    // value.
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(s);
    const Result<bool> r = ParseBool(s);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
  }
  // Near misses: the empty string, mixed case, other words for yes, another digit, and a blank on
  // either side, which is not trimmed away. None of them needs escaping inside the quotes, so the
  // expected text can be joined by hand.
  for (const char* s : {"", "tRUE", "yes", "on", "2", " true", "true "}) {
    SCOPED_TRACE(s);
    const Result<bool> r = ParseBool(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "parse bool: parsing \"" + std::string(s) + "\": invalid syntax");
  }
}

TEST(ParseInt, ReadsSignsBasePrefixesAndSeparators) {
  struct Case {
    const char* in;
    std::int64_t want;
  };
  // Worked values: 0x1F90 is 1*4096 + 15*256 + 9*16 = 8080, and 0o17 is 8 + 7 = 15. The last four
  // rows sit exactly on the limits, in decimal and in hex. The sign applies to the magnitude, so
  // -0x8000000000000000 is kMin, while the same digits without the sign are out of range in the
  // next test.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"00", 0},
      {"8080", 8080},
      {"+42", 42},
      {"-42", -42},
      {"010", 8},  // a leading 0 means octal
      {"-010", -8},
      {"0x1F90", 8080},
      {"0X1f90", 8080},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B1", 1},
      {"8_080", 8080},
      {"1_000_000", 1000000},
      {"0_10", 8},  // the bare leading 0 is a prefix an "_" may follow
      {"0x_1F90", 8080},
      {"0b_1_0", 2},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"-0x8000000000000000", kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Result<std::int64_t> r = ParseInt(c.in);
    // The streamed error text is evaluated only when the assertion fails, so error() is not called
    // on a result that holds a value.
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ParseInt, RefusesMalformedAndOutOfRangeValues) {
  struct Case {
    // A std::string and not a pointer, so that the expected text can be joined with + further
    // down.
    std::string in;
    const char* reason;
  };
  // An underscore needs a digit after it, and a digit or base prefix before it, which rules out
  // _8080, 8080_, 8__080 and 0x_. The range rows start one step past each limit:
  // 9223372036854775808 is kMax + 1, though with a minus sign it would still fit.
  const Case cases[] = {
      {"", "invalid syntax"},
      {"+", "invalid syntax"},
      {"-", "invalid syntax"},
      {"x", "invalid syntax"},
      {"08", "invalid syntax"},  // 8 is not an octal digit
      {"09", "invalid syntax"},
      {"_8080", "invalid syntax"},
      {"8080_", "invalid syntax"},
      {"8__080", "invalid syntax"},
      {"0_", "invalid syntax"},
      {"0x", "invalid syntax"},
      {"0b", "invalid syntax"},
      {"0x_", "invalid syntax"},
      {"0xg", "invalid syntax"},
      {"0b102", "invalid syntax"},
      {"12a", "invalid syntax"},
      {"1e3", "invalid syntax"},
      {"1.0", "invalid syntax"},
      {" 1", "invalid syntax"},
      {"1 ", "invalid syntax"},
      {"+-1", "invalid syntax"},
      {"--1", "invalid syntax"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0x8000000000000000", "value out of range"},
      {"18446744073709551616", "value out of range"},
      {"99999999999999999999999999", "value out of range"},
      // However long, a malformed number is a syntax error, not a range error.
      {"99999999999999999999999999x", "invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Result<std::int64_t> r = ParseInt(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "parse int: parsing \"" + c.in + "\": " + c.reason);
  }
  // Kept out of the table because the input is escaped in the error: the quote and the newline
  // come back as backslash sequences, which plain joining would not produce.
  const Result<std::int64_t> quoted = ParseInt("a\"\n");
  ASSERT_FALSE(quoted.ok());
  EXPECT_EQ(quoted.error().Text(), R"(parse int: parsing "a\"\n": invalid syntax)");
}

TEST(ParseDuration, ReadsNumbersWithUnitsFractionsAndSigns) {
  struct Case {
    const char* in;
    std::int64_t wantNs;
  };
  // Terms add up, and a unit may repeat: 1h1m1s is 3600 + 60 + 1 = 3661 s, and 1s1s is 2 s. Digits
  // too fine for a nanosecond are dropped, not rounded, so 0.0000000019s gives 1 and not 2. The
  // last four rows reach both limits, once as plain nanoseconds and once as a sum of units.
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"48.6s", 48'600'000'000},
      {"1m30s", 90'000'000'000},
      {"500ms", 500'000'000},
      {"2s", 2'000'000'000},
      {"1h", 3'600'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"-1.5h", -5'400'000'000'000},
      {"+15s", 15'000'000'000},
      {"1ns", 1},
      {"1us", 1'000},
      {"1\u00b5s", 1'000},  // micro sign
      {"1\u03bcs", 1'000},  // Greek small mu
      {"1.s", 1'000'000'000},
      {".5s", 500'000'000},
      {"1h1m1s1ms1us1ns", 3'661'001'001'001},
      {"1s1s", 2'000'000'000},
      {"0.000000001s", 1},
      {"0.0000000019s", 1},  // below a nanosecond is cut off
      {"0.1234567890123456789012345h", 444'444'440'444},
      // Leading zeros in a fraction: long ones add nothing, and never divide by zero.
      {"1.000000000000000000001h", 3'600'000'000'000},
      {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000005h", 0},
      {"2.0000000000000000000000000000000000000000009s", 2'000'000'000},
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Result<Duration> r = ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->count(), c.wantNs);
  }
}

TEST(ParseDuration, RefusesWithTheThreeErrorTexts) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Overflow has no text of its own and reads as an invalid duration: 2562048h is just over the
  // limit of about 2562047.79 hours. A lone 0 needs no unit, but 00 does. The unit is whatever
  // stands between the number and the next one, so "1 s" names the unit " s" with its blank.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"1s.", R"(time: invalid duration "1s.")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"99999999999999999999ns", R"(time: invalid duration "99999999999999999999ns")"},
      {"2", R"(time: missing unit in duration "2")"},
      {"-2", R"(time: missing unit in duration "-2")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1s\n", R"(time: unknown unit "s\n" in duration "1s\n")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Result<Duration> r = ParseDuration(c.in);
    ASSERT_FALSE(r.ok()) << r->count();
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(FormatDuration, PrintsTheShortestFormAndReadsBack) {
  struct Case {
    std::int64_t ns;
    const char* want;
  };
  // From a second upwards, the smaller units stay even when zero, so 60 s prints as 1m0s and 7200
  // s as 2h0m0s. Below a second a single unit is used, with a fraction if needed: 1500 ns is 1.5
  // microseconds. The kMin row matters because its magnitude does not fit in a signed 64-bit
  // integer.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {300'000'000, "300ms"},
      {1'000'000'000, "1s"},
      {1'000'000'001, "1.000000001s"},
      {48'600'000'000, "48.6s"},
      {60'000'000'000, "1m0s"},
      {90'000'000'000, "1m30s"},
      {7'200'000'000'000, "2h0m0s"},
      {-5'000'000'000, "-5s"},
      {-1, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(Duration(c.ns)), c.want);
    // Reading back the expected literal, not the printed text, keeps this check meaningful even
    // when the comparison above has failed.
    const Result<Duration> back = ParseDuration(c.want);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(back->count(), c.ns);
  }
}

}  // namespace
}  // namespace dramlet::cli
