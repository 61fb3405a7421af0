/*
 * Parses Set-Cookie values into stored cookies and selects those that fit a later request. Set
 * splits the value, works out expiry, domain and path, then replaces any cookie with the same
 * name, domain and path. Header filters the stored cookies by expiry, host, path and scheme, and
 * joins the matches in order. Both round the time they are given down to whole seconds, the unit
 * in which expiry is kept.
 */
#include "http/internal/cookies.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>

#include "base/text.h"

namespace dramlet::http::internal {
namespace {

using text::EqualFoldAscii;
using Seconds = CookieStore::Seconds;

bool isIpAddress(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not guarantee; the 16-byte
  // buffer fits an IPv6 address, the larger of the two.
  const std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Section 5.1.3.
bool domainMatch(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.' && !isIpAddress(host);
}

// Section 5.1.4.
std::string defaultPath(std::string_view path) {
  // The directory part of the path without its final slash: "/a/b" gives "/a", while "/a" gives
  // "/".
  if (path.empty() || path.front() != '/') return "/";
  const std::size_t last = path.rfind('/');
  if (last == 0) return "/";
  return std::string(path.substr(0, last));
}

bool pathMatch(std::string_view requestPath, std::string_view cookiePath) {
  if (requestPath == cookiePath) return true;
  if (!requestPath.starts_with(cookiePath)) return false;
  // Here the request path is strictly longer than the cookie path, so the index is in range.
  // Cookie path "/a" covers "/a/b" but not "/ab".
  return cookiePath.ends_with('/') || requestPath[cookiePath.size()] == '/';
}

// Section 5.1.1: delimiters between the date's tokens.
bool isDelimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) ||
         (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// 1*max DIGIT at the start of `s`, followed by a non-digit or the end; the digits' count.
std::size_t leadingDigits(std::string_view s, std::size_t min, std::size_t max, int& value) {
  std::size_t n = 0;
  while (n < s.size() && isDigit(s[n])) ++n;
  // Too long a run is refused rather than cut, so "1994" is not taken as day 19. Zero means no
  // match and leaves `value` untouched.
  if (n < min || n > max) return 0;
  std::from_chars(s.data(), s.data() + n, value);
  return n;
}

// A failed parse may already have written h and m; the caller relies on them only after a success,
// which sets all three.
bool parseTime(std::string_view t, int& h, int& m, int& s) {
  std::size_t n = leadingDigits(t, 1, 2, h);
  if (n == 0 || n >= t.size() || t[n] != ':') return false;
  t.remove_prefix(n + 1);
  n = leadingDigits(t, 1, 2, m);
  if (n == 0 || n >= t.size() || t[n] != ':') return false;
  t.remove_prefix(n + 1);
  return leadingDigits(t, 1, 2, s) != 0;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year. For 1970-01-01, y
  // becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

int daysInMonth(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // `month` must be 1 to 12, as it indexes the table directly.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

bool ParseCookieDate(std::string_view text, CookieStore::Seconds& out) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  bool foundTime = false, foundDay = false, foundMonth = false, foundYear = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t end = i;
    while (end < text.size() && !isDelimiter(static_cast<unsigned char>(text[end]))) ++end;
    const std::string_view token = text.substr(i, end - i);
    i = end;
    if (token.empty()) continue;
    int value = 0;
    // The order of these tests matters. "08:49:37" would also pass as day 8, so the time is tried
    // first. Of two short numbers, the first becomes the day and the second the year, as in "06
    // Nov 94".
    if (!foundTime && parseTime(token, hour, minute, second)) {
      foundTime = true;
    } else if (!foundDay && leadingDigits(token, 1, 2, value) != 0) {
      foundDay = true;
      day = value;
    } else if (const auto month3 = token.substr(0, 3);
               !foundMonth && token.size() >= 3 &&
               std::any_of(kMonths.begin(), kMonths.end(),
                           [&](std::string_view m) { return EqualFoldAscii(month3, m); })) {
      foundMonth = true;
      month = static_cast<int>(
                  std::find_if(kMonths.begin(), kMonths.end(),
                               [&](std::string_view m) { return EqualFoldAscii(month3, m); }) -
                  kMonths.begin()) +
              1;
    } else if (!foundYear && leadingDigits(token, 2, 4, value) != 0) {
      foundYear = true;
      year = value;
    }
  }
  // Two-digit years pivot at 70: "94" becomes 1994 and "37" becomes 2037. A three-digit year stays
  // as it is and fails the 1601 check below.
  if (foundYear && year >= 70 && year <= 99) year += 1900;
  if (foundYear && year >= 0 && year <= 69) year += 2000;
  if (!foundTime || !foundDay || !foundMonth || !foundYear) return false;
  // The found flags have been checked by now, so month is within 1 to 12 when daysInMonth uses it.
  if (day < 1 || day > daysInMonth(year, month) || year < 1601 || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  const long long seconds =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400LL +
      hour * 3600LL + minute * 60LL + second;
  out = Seconds(std::chrono::seconds(seconds));
  return true;
}

void CookieStore::Set(std::string_view setCookie, const CookieTarget& from, Clock::time_point at) {
  const auto now = std::chrono::floor<std::chrono::seconds>(at);
  // Section 5.2: the name-value pair, then the attributes.
  const std::size_t semi = setCookie.find(';');
  const std::string_view pair = setCookie.substr(0, semi);
  // Only the first '=' splits the pair, so "a=b=c" has the name "a" and the value "b=c".
  const std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return;
  Cookie c;
  c.name = std::string(text::TrimBlanks(pair.substr(0, eq)));
  c.value = std::string(text::TrimBlanks(pair.substr(eq + 1)));
  if (c.name.empty()) return;

  std::optional<Seconds> maxAge, expires;
  std::optional<std::string> domain, path;
  std::string_view rest = semi == std::string_view::npos ? "" : setCookie.substr(semi + 1);
  while (!rest.empty()) {
    const std::size_t next = rest.find(';');
    const std::string_view av = rest.substr(0, next);
    rest = next == std::string_view::npos ? "" : rest.substr(next + 1);
    const std::size_t aeq = av.find('=');
    const std::string_view name = text::TrimBlanks(av.substr(0, aeq));
    const std::string_view value =
        aeq == std::string_view::npos ? std::string_view() : text::TrimBlanks(av.substr(aeq + 1));
    if (EqualFoldAscii(name, "expires")) {
      Seconds t;
      if (ParseCookieDate(value, t)) expires = t;
    } else if (EqualFoldAscii(name, "max-age")) {
      if (value.empty() || !(isDigit(value[0]) || value[0] == '-')) continue;
      // A lone "-" gets past this test, but from_chars then reports an error and the attribute is
      // skipped.
      if (!std::all_of(value.begin() + 1, value.end(), isDigit)) continue;
      long long delta = 0;
      const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), delta);
      // A number too big for long long keeps only its sign: negative means expired, positive means
      // the cap.
      if (ec == std::errc::result_out_of_range)
        delta = value[0] == '-' ? -1 : 1LL << 40;
      else if (ec != std::errc())
        continue;
      // Section 5.2.2: zero or less means the earliest time; the cap (some 35,000 years)
      // keeps the sum in range.
      maxAge = delta <= 0 ? Seconds::min() : now + std::chrono::seconds(std::min(delta, 1LL << 40));
    } else if (EqualFoldAscii(name, "domain")) {
      if (value.empty()) continue;
      std::string_view d = value;
      if (d.front() == '.') d.remove_prefix(1);
      domain = text::LowerAscii(d);
    } else if (EqualFoldAscii(name, "path")) {
      if (value.empty() || value.front() != '/') {
        // A later unusable Path cancels an earlier good one, so the default path applies.
        path.reset();
      } else {
        path = std::string(value);
      }
    } else if (EqualFoldAscii(name, "secure")) {
      c.secure = true;
    }
  }

  // Section 5.3.
  if (maxAge || expires) {
    c.persistent = true;
    // Max-Age wins over Expires whatever their order in the field.
    c.expires = maxAge ? *maxAge : *expires;
  }
  // A Domain of just "." is empty once its dot is removed, and the cookie is then host-only.
  if (domain && !domain->empty()) {
    if (!domainMatch(from.host, *domain)) return;
    c.hostOnly = false;
    c.domain = std::move(*domain);
  } else {
    c.domain = std::string(from.host);
  }
  c.path = path ? std::move(*path) : defaultPath(from.path);

  c.created = next_++;
  const auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& o) {
    return o.name == c.name && o.domain == c.domain && o.path == c.path;
  });
  if (same != cookies_.end()) {
    // A replacement keeps the original creation number, so updating a cookie's value does not
    // change its place among cookies of equal path length.
    c.created = same->created;
    cookies_.erase(same);
  }
  // This check follows the erase on purpose: a cookie that arrives expired deletes its stored
  // match and is not stored itself.
  if (c.persistent && c.expires <= now) return;
  cookies_.push_back(std::move(c));
}

std::string CookieStore::Header(const CookieTarget& to, Clock::time_point at) const {
  const auto now = std::chrono::floor<std::chrono::seconds>(at);
  std::vector<const Cookie*> matched;
  for (const Cookie& c : cookies_) {
    // Expiry is inclusive: a cookie expiring at second 100 is already left out at 100.4, which
    // rounds down to 100.
    if (c.persistent && c.expires <= now) continue;
    // A host-only cookie needs the exact host; one set with a Domain also goes to its subdomains.
    if (c.hostOnly ? to.host != c.domain : !domainMatch(to.host, c.domain)) continue;
    if (!pathMatch(to.path, c.path)) continue;
    if (c.secure && !to.secure) continue;
    matched.push_back(&c);
  }
  // A cookie for "/a/b" precedes one for "/a"; equal lengths go oldest first.
  std::stable_sort(matched.begin(), matched.end(), [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->created < b->created;
  });
  std::string out;
  for (const Cookie* c : matched) {
    if (!out.empty()) out += "; ";
    out += c->name;
    out += '=';
    out += c->value;
  }
  return out;
}

}  // namespace dramlet::http::internal
