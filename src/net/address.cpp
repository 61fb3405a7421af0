#include "net/address.h"

#include <boost/url/parse.hpp>
#include <charconv>

namespace dramlet::net {

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  std::string out;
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
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    out.port = authority.substr(colon + 1);
    out.host = authority.substr(0, colon);
  }
  out.host = StripBrackets(out.host);
  return out;
}

std::string_view StripBrackets(std::string_view host) {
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
  return std::string(parsed->encoded_host_and_port());
}

}  // namespace dramlet::net
