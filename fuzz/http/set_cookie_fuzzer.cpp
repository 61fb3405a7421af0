// Set-Cookie values into the cookie store, one per line of the input, all received from one
// host; then the Cookie field for hosts, paths and times around it. Checks that the field only
// holds pairs taken from the input, never goes to a host outside the sender's domain, loses
// cookies as time passes but never gains any, and that expiring every cookie the input set
// (Max-Age=0, or an Expires in the past) empties the store. Also reads the input as a cookie
// date, which is never before 1601 nor after 9999.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/internal/cookies.h"

namespace {

using dramlet::http::internal::CookieStore;
using dramlet::http::internal::CookieTarget;
using dramlet::http::internal::ParseCookieDate;
using Clock = CookieStore::Clock;

constexpr std::size_t kMaxLines = 64;
// 1601-01-01T00:00:00Z and 10000-01-01T00:00:00Z, in seconds since 1970.
constexpr long long kFirstDate = -11644473600LL;
constexpr long long kPastLastDate = 253402300800LL;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void checkDate(std::string_view text) {
  CookieStore::Seconds t;
  if (!ParseCookieDate(text, t)) return;
  const long long s =
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  check(s >= kFirstDate && s < kPastLastDate);
}

bool containsNoCase(std::string_view text, std::string_view word) {
  return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         }) != text.end();
}

// "a=1; b=2" as its pairs.
std::vector<std::string_view> pairsOf(std::string_view header) {
  std::vector<std::string_view> pairs;
  while (!header.empty()) {
    const std::size_t semi = header.find("; ");
    pairs.push_back(header.substr(0, semi));
    header = semi == std::string_view::npos ? "" : header.substr(semi + 2);
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

// Every pair's name and value come from one line of the input.
void checkFromInput(const std::vector<std::string_view>& pairs,
                    const std::vector<std::string_view>& lines) {
  for (std::string_view pair : pairs) {
    const std::size_t eq = pair.find('=');
    check(eq != std::string_view::npos && eq > 0);
    const std::string_view name = pair.substr(0, eq), value = pair.substr(eq + 1);
    check(std::any_of(lines.begin(), lines.end(), [&](std::string_view line) {
      const std::size_t at = line.find(name);
      return at != std::string_view::npos && line.find(value, at + name.size()) != line.npos;
    }));
  }
}

bool includes(const std::vector<std::string_view>& all, const std::vector<std::string_view>& some) {
  return std::includes(all.begin(), all.end(), some.begin(), some.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkDate(in);

  std::vector<std::string_view> lines;
  for (std::string_view rest = in; lines.size() < kMaxLines;) {
    const std::size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    checkDate(lines.back());
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }

  const Clock::time_point now{std::chrono::seconds(1717200000)};  // 2024-06-01T00:00:00Z
  const CookieTarget from{"www.example.com", "/dir/page", true};
  CookieStore store;
  for (std::string_view line : lines) store.Set(line, from, now);

  const CookieTarget targets[] = {
      from,
      {"www.example.com", "/dir/page", false},
      {"www.example.com", "/", true},
      {"www.example.com", "/dir/sub/deeper", true},
      {"example.com", "/dir/page", true},
      {"a.www.example.com", "/dir", true},
  };
  const Clock::duration laters[] = {std::chrono::seconds(0), std::chrono::seconds(1),
                                    std::chrono::hours(24), std::chrono::hours(24 * 400),
                                    std::chrono::hours(24 * 365 * 100)};
  for (const CookieTarget& to : targets) {
    std::vector<std::string_view> earlier;
    std::vector<std::string> headers;
    headers.reserve(std::size(laters));
    for (std::size_t i = 0; i < std::size(laters); ++i) {
      headers.push_back(store.Header(to, now + laters[i]));
      const std::vector<std::string_view> pairs = pairsOf(headers.back());
      checkFromInput(pairs, lines);
      if (i > 0) check(includes(earlier, pairs));
      earlier = pairs;
    }
  }
  // Without Secure a request gets a part of what the same request with it gets.
  check(includes(pairsOf(store.Header(targets[0], now)), pairsOf(store.Header(targets[1], now))));
  // No Domain attribute can reach outside the sender's domain.
  check(store.Header({"other.test", "/dir/page", true}, now).empty());

  // The last Max-Age wins over everything before it; an Expires wins when there is no Max-Age.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool byExpires = i % 2 == 1 && !containsNoCase(lines[i], "max-age");
    const std::string expiring =
        std::string(lines[i]) +
        (byExpires ? "; Expires=Thu, 01 Jan 1970 00:00:00 GMT" : "; Max-Age=0");
    store.Set(expiring, from, now);
  }
  check(store.empty());
  for (const CookieTarget& to : targets) check(store.Header(to, now).empty());
  return 0;
}
