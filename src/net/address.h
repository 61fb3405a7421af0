// Addresses as text, read in one place: URLs (by Boost.URL, RFC 3986), authorities
// ("host[:port]") and port numbers, and "host:port" written back. Only the syntax is checked
// here; each caller decides which schemes, hosts and ports it takes and words its own failures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dramlet::net {

// A port number: decimal digits only, at most 65535. nullopt otherwise, the empty text included.
std::optional<std::uint16_t> ParsePort(std::string_view text);

// "host:port", with an IPv6 literal in brackets.
std::string JoinHostPort(std::string_view host, std::uint16_t port);

// An authority split at the last ':' outside brackets ("[::1]:80", "example.com:8080",
// "example.com"). The host loses the brackets of an IP literal; nothing else is checked.
struct HostPort {
  std::string_view host;
  std::optional<std::string_view> port;  // the text after the ':', when there is one (may be empty)
};
HostPort SplitHostPort(std::string_view authority);

// An authority ("host[:port]", without user information) read by the URL grammar (RFC 3986
// section 3.2.2), the host also allowed characters beyond ASCII, < > and the double quote (which
// a URL would carry escaped), but no percent sign. The host loses the brackets of an IP literal.
// Failures give the reason as URL parse errors word it: "invalid control character in URL",
// "missing host", "invalid port \":x\" after host", "missing ']' in host", "invalid character
// \"/\" in host name".
struct Authority {
  std::string host;
  std::string port;  // the digits after ':' as written (any number of them); empty when none
};
Result<Authority> ParseAuthority(std::string_view text);

// A host without the brackets an IPv6 literal has in a URL ("[::1]" → "::1"); others as given.
std::string_view StripBrackets(std::string_view host);

enum class HostKind { kName, kIpv4, kIpv6, kIpvFuture };

// An absolute URL taken apart.
struct Url {
  std::string scheme;  // as written
  bool hasAuthority = false;
  bool hasUserInfo = false;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
  HostKind hostKind = HostKind::kName;
  std::string host;                 // a name as written (still percent-encoded), or an IP literal
                                    // without its brackets
  std::string decodedHost;          // the same with a name percent-decoded
  std::optional<std::string> port;  // the text after ':' when the URL has one (may be empty)
  std::string authority;            // host[:port] as written, without user information
  std::string target;               // the escaped path ("/" when empty), then "?query" if any
};

// Parses an absolute URL (RFC 3986 section 4.3). The only failure is its syntax: "syntax error".
Result<Url> ParseUrl(std::string_view text);

// The authority (host[:port] as written, without user information) of a URL or a relative
// reference (RFC 3986 section 4.1); empty when it has none, nullopt when `text` is neither.
std::optional<std::string> AuthorityOf(std::string_view text);

}  // namespace dramlet::net
