#include "base/time_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace dramlet {
namespace {

using namespace std::chrono;

std::string timeText(sys_time<milliseconds> t, std::int32_t offsetSeconds) {
  char buf[kTimeTextMax];
  return std::string(buf, PutTimeText(buf, t, offsetSeconds));
}

// The zones and the digits are the log's and the recordings' own tests; here, the years beyond
// four digits, which neither meets with a real clock.
TEST(TimeText, YearsOutsideFourDigits) {
  struct Case {
    const char* name;
    sys_time<milliseconds> t;
    std::int32_t offset;
    const char* want;
  };
  const Case cases[] = {
      {"year 0", sys_days{year(0) / 1 / 1} + 1ms, 0, "0000-01-01T00:00:00.001Z"},
      {"year 9999", sys_days{year(9999) / 12 / 31} + 23h + 59min + 59s + 999ms, 3600,
       "9999-12-31T23:59:59.999+0100"},
      {"year 10000", sys_days{year(10000) / 1 / 1}, 0, "10000-01-01T00:00:00.000Z"},
      {"a negative year", sys_days{year(-1) / 6 / 15} + 12h, -1800, "-001-06-15T12:00:00.000-0030"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(timeText(c.t, c.offset), c.want);
  }
}

}  // namespace
}  // namespace dramlet
