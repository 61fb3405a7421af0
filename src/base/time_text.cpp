/*
 * Splits the zone's local time into a date and a time of day, then writes the fields left to right
 * behind one moving pointer. The result has no terminating zero; the returned end gives its
 * length. The caller provides the buffer.
 */
#include "base/time_text.h"

#include <cstdio>
#include <cstdlib>

namespace dramlet {
namespace {

// Writes `value` as `width` decimal digits, zeros in front; returns the end.
char* putDigits(char* at, unsigned value, int width) {
  // Fills from the right, so 42 in width 3 gives 042.
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

}  // namespace

char* PutTimeText(char* out, std::chrono::sys_time<std::chrono::milliseconds> local,
                  std::int32_t offsetSeconds) {
  using namespace std::chrono;
  // Rounds towards the past, so times before 1970 still get a non-negative time of day.
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss hms(local - day);
  char* p = out;
  // Laid out by hand: snprintf costs thousands of instructions, and this runs per record.
  if (const int year = static_cast<int>(ymd.year()); year >= 0 && year <= 9999) {
    p = putDigits(p, static_cast<unsigned>(year), 4);
  } else {
    // The count leaves out the terminating zero, which the next dash overwrites.
    p += std::snprintf(p, 16, "%04d", year);
  }
  *p++ = '-';
  p = putDigits(p, static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  p = putDigits(p, static_cast<unsigned>(ymd.day()), 2);
  *p++ = 'T';
  p = putDigits(p, static_cast<unsigned>(hms.hours().count()), 2);
  *p++ = ':';
  p = putDigits(p, static_cast<unsigned>(hms.minutes().count()), 2);
  *p++ = ':';
  p = putDigits(p, static_cast<unsigned>(hms.seconds().count()), 2);
  *p++ = '.';
  p = putDigits(p, static_cast<unsigned>(hms.subseconds().count()), 3);
  if (offsetSeconds == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offsetSeconds < 0 ? '-' : '+';
    const auto offset = static_cast<unsigned>(std::abs(offsetSeconds));
    p = putDigits(p, offset / 3600, 2);
    // An offset of 20700 seconds gives 05 and then 2700 / 60 = 45.
    p = putDigits(p, offset % 3600 / 60, 2);
  }
  return p;
}

}  // namespace dramlet
