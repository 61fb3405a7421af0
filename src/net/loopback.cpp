/*
 * Tests a host as a name first, by its ending, and parses it as an address only when that fails.
 */
#include "net/loopback.h"

#include "base/text.h"
#include "net/internal/ip.h"

namespace dramlet::net {

bool IsLoopbackName(std::string_view host) {
  constexpr std::string_view kLocal = "localhost";
  // Keeps the unsigned subtraction below from wrapping on a shorter or empty host.
  if (host.size() < kLocal.size()) return false;
  const std::string_view tail = host.substr(host.size() - kLocal.size());
  if (!text::EqualFoldAscii(tail, kLocal)) return false;
  // A longer name needs a dot before the tail: "notlocalhost" has 't' at index 12 - 9 - 1 = 2, so
  // it fails.
  return host.size() == kLocal.size() || host[host.size() - kLocal.size() - 1] == '.';
}

bool IsLoopbackHost(std::string_view host) {
  if (IsLoopbackName(host)) return true;
  const auto ip = internal::ParseIp(host);
  return ip && ip->is_loopback();
}

}  // namespace dramlet::net
