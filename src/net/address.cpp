/*
 * Turns URL and authority text into parts, and a host and port back into text. Boost.URL decides
 * what is valid; ParseAuthority first escapes the extra host characters it takes, then reads the
 * decoded host back. When that parse is refused, authorityFault scans the original text again,
 * starting from SplitHostPort's cut, to find a reason to report. The functions share no state, but
 * SplitHostPort and StripBrackets return views into their argument, which must outlive them.
 */
#include "net/address.h"

#include <algorithm>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <charconv>

#include "base/text.h"

namespace dramlet::net {

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign or space for an unsigned value and stops at the first non-digit, so
  // "80a" fails on `end`. Overflow shows in `ec`, and 65536 fails the last test; "0080" gives 80.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  std::string out;
  // A colon alone marks an IPv6 literal, so `host` must come without brackets: "::1" gives
  // "[::1]:80", while "[::1]" would get a second pair.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(std::to_string(port));
}

HostPort SplitHostPort(std::string_view authority) {
  HostPort out{authority, std::nullopt};
  const std::size_t close = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  // A colon before the last ']' belongs to the literal: "[::1]" has no port. Without brackets the
  // last colon always splits, so "::1" gives host ":" and port "1".
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    out.port = authority.substr(colon + 1);
    out.host = authority.substr(0, colon);
  }
  out.host = StripBrackets(out.host);
  return out;
}

namespace {

bool isControl(char c) {
  // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
  // without the cast.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// Characters a host may hold besides those of the URL grammar: a URL writes them escaped.
bool escapedInHost(char c) {
  return static_cast<unsigned char>(c) >= 0x80 || c == '<' || c == '>' || c == '"';
}

// Why the URL grammar refused `text` as an authority, as URL parse errors word it.
Error authorityFault(std::string_view text) {
  const HostPort split = SplitHostPort(text);
  const bool bracketed = !text.empty() && text.front() == '[';
  // The text before the port's colon: "h:8x" leaves "h", so the port message below quotes ":8x".
  // It is never empty when `bracketed`, which makes back() valid.
  const std::string_view written =
      split.port ? text.substr(0, text.size() - split.port->size() - 1) : text;
  if (split.port && (bracketed ? written.back() == ']' : true) &&
      !std::all_of(split.port->begin(), split.port->end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return Error("invalid port " + text::Quote(text.substr(written.size())) + " after host");
  }
  // "[::1" has no ']' at all; "[::1]x:80" has one with text after it, and "x:80" is reported as
  // the port.
  if (bracketed && written.back() != ']') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    return Error("invalid port " + text::Quote(text.substr(close + 1)) + " after host");
  }
  for (const char c : written) {
    const bool allowed = std::isalnum(static_cast<unsigned char>(c)) || escapedInHost(c) ||
                         std::string_view("-._~!$&'()*+,;=:[]").find(c) != std::string_view::npos;
    if (!allowed)
      return Error("invalid character " + text::Quote(std::string(1, c)) + " in host name");
  }
  return Error("missing host");
}

}  // namespace

Result<Authority> ParseAuthority(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), isControl)) {
    return Error("invalid control character in URL");
  }
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    // Refused before the escaping below, since host() decodes later: "%41" would otherwise come
    // out as "A".
    if (c == '%') return authorityFault(text);
    if (escapedInHost(c)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      const auto u = static_cast<unsigned char>(c);
      escaped += '%';
      // High half of the byte first, then the low: 0xC3 becomes "%C3".
      escaped += kHex[u >> 4];
      escaped += kHex[u & 15];
    } else {
      escaped += c;
    }
  }
  const auto parsed = boost::urls::parse_authority(escaped);
  // The grammar also accepts user information and an empty host. For "u@h" the scan then reports
  // '@', and for ":80" a missing host.
  if (!parsed || parsed->has_userinfo() || parsed->encoded_host().empty()) {
    return authorityFault(text);
  }
  Authority out;
  // host() undoes the escapes added above; host_address() gives an IP literal without brackets.
  out.host = parsed->host_type() == boost::urls::host_type::name ? std::string(parsed->host())
                                                                 : parsed->host_address();
  out.port = parsed->port();
  return out;
}

std::string_view StripBrackets(std::string_view host) {
  // The size test keeps a lone "[", which is both front and back, from matching; "[]" becomes
  // empty.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

Result<Url> ParseUrl(std::string_view text) {
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Error("syntax error");
  const boost::urls::url_view& u = *parsed;
  Url out;
  out.scheme = u.scheme();
  out.hasAuthority = u.has_authority();
  out.hasUserInfo = u.has_userinfo();
  if (out.hasUserInfo) {
    out.user = u.user();
    out.password = u.password();
  }
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      out.hostKind = HostKind::kIpv4;
      break;
    case boost::urls::host_type::ipv6:
      out.hostKind = HostKind::kIpv6;
      break;
    case boost::urls::host_type::ipvfuture:
      out.hostKind = HostKind::kIpvFuture;
      break;
    // Also taken when the URL has no authority, so kName can come with an empty host; hasAuthority
    // tells the cases apart.
    default:
      out.hostKind = HostKind::kName;
  }
  out.decodedHost = u.host_address();
  out.host = out.hostKind == HostKind::kName ? std::string(u.encoded_host()) : out.decodedHost;
  if (u.has_port()) out.port = std::string(u.port());
  out.authority = u.encoded_host_and_port();
  out.target = u.encoded_path();
  if (out.target.empty()) out.target = "/";
  if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
  return out;
}

std::optional<std::string> AuthorityOf(std::string_view text) {
  const auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return std::nullopt;
  // Copied, since the parsed view points into `text`. "//h:80/x" gives "h:80", "/x" an empty
  // string.
  return std::string(parsed->encoded_host_and_port());
}

}  // namespace dramlet::net
