/*
 * Runs two tables of cases against the cookie code. The first stores Set-Cookie values as received
 * from one target, then compares the Cookie header built for another target at a given time. The
 * second parses date texts and compares the seconds since the epoch. Each storage case gets a
 * fresh CookieStore and passes its times in, so no case depends on another or on the system clock.
 */
#include "http/internal/cookies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dramlet::http::internal {
namespace {

using namespace std::chrono_literals;
using Clock = CookieStore::Clock;

// A fixed instant handed to the store wherever it takes a time, so that expiry gives the same
// result whenever the tests run.
const Clock::time_point kNow = Clock::time_point(1'700'000'000s);

// One exchange: setCookies are stored in order as coming from `from`, then the header for `to` is
// built at `when`. Storing happens at kNow, so `when` minus kNow is the age of the cookies.
struct Sent {
  std::vector<std::string> setCookies;
  CookieTarget from;
  CookieTarget to;
  Clock::time_point when = kNow;
  // The whole header value; empty when no cookie may be sent, be it refused, removed, expired or
  // out of scope.
  std::string want;
};

TEST(CookieStore, MatchesDomainPathSecureAndExpiry) {
  // The last member tells https (true) from http. The only slash in /login is the first, so a
  // cookie set here without a Path gets the root as its default path and also goes back to "/".
  const CookieTarget app{"app.example.com", "/login", false};
  const CookieTarget appSecure{"app.example.com", "/", true};
  // The rows with the years 9999 and 1601 lie outside what 64 bits of nanoseconds around 1970 can
  // hold (about 1677 to 2262), so they check that far dates do not wrap round.
  const struct Case {
    const char* name;
    Sent sent;
  } cases[] = {
      {"host-only goes back to its host",
       {{"a=1"}, app, {"app.example.com", "/", false}, kNow, "a=1"}},
      {"host-only skips subdomains", {{"a=1"}, app, {"x.app.example.com", "/", false}, kNow, ""}},
      {"Domain covers subdomains",
       {{"a=1; Domain=example.com"}, app, {"x.example.com", "/", false}, kNow, "a=1"}},
      {"Domain with a leading dot",
       {{"a=1; Domain=.EXAMPLE.com"}, app, {"example.com", "/", false}, kNow, "a=1"}},
      {"Domain that does not cover the host is refused",
       {{"a=1; Domain=other.com"}, app, {"other.com", "/", false}, kNow, ""}},
      {"Domain of a sibling is refused",
       {{"a=1; Domain=b.example.com"}, app, {"b.example.com", "/", false}, kNow, ""}},
      {"no Domain match for IP addresses",
       {{"a=1; Domain=0.0.1"}, {"127.0.0.1", "/", false}, {"127.0.0.1", "/", false}, kNow, ""}},
      {"default path is the directory",
       {{"a=1"}, {"h", "/dir/page", false}, {"h", "/dir/other", false}, kNow, "a=1"}},
      {"default path does not reach the parent",
       {{"a=1"}, {"h", "/dir/page", false}, {"h", "/", false}, kNow, ""}},
      {"Path matches below at a slash",
       {{"a=1; Path=/api"}, app, {"app.example.com", "/api/items", false}, kNow, "a=1"}},
      {"Path is no mere prefix",
       {{"a=1; Path=/api"}, app, {"app.example.com", "/apiary", false}, kNow, ""}},
      {"a Path without a slash is the default",
       {{"a=1; Path=api"}, {"h", "/x/y", false}, {"h", "/x/z", false}, kNow, "a=1"}},
      {"Secure only over https", {{"a=1; Secure"}, app, {"app.example.com", "/", false}, kNow, ""}},
      {"Secure over https", {{"a=1; Secure"}, appSecure, appSecure, kNow, "a=1"}},
      {"Max-Age in the future", {{"a=1; Max-Age=60"}, app, app, kNow + 59s, "a=1"}},
      {"Max-Age passed", {{"a=1; Max-Age=60"}, app, app, kNow + 60s, ""}},
      {"Max-Age zero removes", {{"a=1", "a=2; Max-Age=0"}, app, app, kNow, ""}},
      {"Max-Age wins over Expires",
       {{"a=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=60"}, app, app, kNow, "a=1"}},
      {"Expires in the past removes",
       {{"a=1", "a=2; Expires=Sun, 06 Nov 1994 08:49:37 GMT"}, app, app, kNow, ""}},
      {"Expires in the future",
       {{"a=1; Expires=Fri, 01 Jan 2100 00:00:00 GMT"}, app, app, kNow, "a=1"}},
      {"Expires far in the future",
       {{"a=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT"}, app, app, kNow, "a=1"}},
      {"Expires long past removes",
       {{"a=1", "a=2; Expires=Mon, 01 Jan 1601 00:00:00 GMT"}, app, app, kNow, ""}},
      {"a huge Max-Age keeps it", {{"a=1; Max-Age=99999999999999999999"}, app, app, kNow, "a=1"}},
      {"bad Max-Age is ignored", {{"a=1; Max-Age=1x"}, app, app, kNow, "a=1"}},
      {"same name, domain and path replaces", {{"a=1", "a=2"}, app, app, kNow, "a=2"}},
      {"longer paths first",
       {{"short=1; Path=/", "long=2; Path=/login"}, app, app, kNow, "long=2; short=1"}},
      {"no name-value pair, no cookie", {{"justaname", "=v"}, app, app, kNow, ""}},
      {"blanks around the pair are dropped", {{" a = 1 ; Path=/"}, app, app, kNow, "a=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CookieStore store;
    // The order matters: "a=2; Max-Age=0" after "a=1" has the same name, domain and path, so it
    // removes the first and leaves nothing to send.
    for (const auto& value : c.sent.setCookies) store.Set(value, c.sent.from, kNow);
    // Expiry includes its own second: with Max-Age=60 stored at kNow, a=1 is still sent at kNow +
    // 59s but no longer at kNow + 60s.
    EXPECT_EQ(store.Header(c.sent.to, c.sent.when), c.sent.want);
  }
}

// The first three rows write one instant in three forms, so they must give the same number, with
// the two-digit year 94 read as 1994. The refused rows have an impossible day, a year that is too
// early, hour 24, no time, or no text.
TEST(CookieDate, ReadsTheFormsServersSend) {
  const struct Case {
    const char* text;
    bool ok;
    // Compared only when ok is true; the 0 in refused rows is a filler.
    long long seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},
      {"Sun Nov  6 08:49:37 1994", true, 784111777},
      {"6 nov 2069 8:49:37", true, 3150953377},
      {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
      {"Sun, 31 Feb 1994 08:49:37 GMT", false, 0},
      {"Sun, 06 Nov 1600 08:49:37 GMT", false, 0},
      {"Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
      {"Sun, 06 Nov 1994", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CookieStore::Seconds t;
    ASSERT_EQ(ParseCookieDate(c.text, t), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(),
                c.seconds);
    }
  }
}

}  // namespace
}  // namespace dramlet::http::internal
