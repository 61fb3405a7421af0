// The cookie store of one call (RFC 6265): filled from the Set-Cookie fields of its answers and
// read for the Cookie field of its redirects. It lives and dies with its call, so no cookie
// ever reaches another call. No I/O; the time is passed in.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace dramlet::http::internal {

// Where a request goes, as the store matches cookies against it.
struct CookieTarget {
  std::string_view host;  // lower case, no brackets, no port
  std::string_view path;  // the request target's path, without its query
  bool secure = false;    // https
};

class CookieStore {
 public:
  using Clock = std::chrono::system_clock;
  // Expiry times, in whole seconds: the range of every date a cookie can name.
  using Seconds = std::chrono::sys_seconds;

  // Takes one Set-Cookie value received from `from` (RFC 6265 section 5.2 and 5.3): a cookie
  // whose Domain does not cover the host is ignored, one already expired removes its match.
  void Set(std::string_view setCookie, const CookieTarget& from, Clock::time_point now);

  // The Cookie field value for `to` ("a=1; b=2"), longest paths first (section 5.4), or "".
  std::string Header(const CookieTarget& to, Clock::time_point now) const;

  bool empty() const { return cookies_.empty(); }

 private:
  struct Cookie {
    std::string name, value, domain, path;
    bool hostOnly = true;
    bool secure = false;
    bool persistent = false;
    Seconds expires;
    unsigned long long created = 0;  // order of creation, for equal path lengths
  };

  std::vector<Cookie> cookies_;
  unsigned long long next_ = 0;
};

// RFC 6265 section 5.1.1: the date of an Expires attribute, or false when it is not one.
bool ParseCookieDate(std::string_view text, CookieStore::Seconds& out);

}  // namespace dramlet::http::internal
