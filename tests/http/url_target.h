// The target an absolute URL text names, for tests that write their targets as URLs.
#pragma once

#include <string>
#include <string_view>

#include "http/http.h"
#include "net/address.h"

namespace dramlet::http {

// `url` must parse; its port, when written, is taken as it is (above 65535 included).
inline HttpTarget TargetAt(std::string_view url) {
  HttpTarget target;
  auto parsed = net::ParseUrl(url);
  if (!parsed) return target;
  target.scheme = parsed->scheme;
  target.host = parsed->host;
  if (parsed->port && !parsed->port->empty()) target.port = std::stoll(*parsed->port);
  const std::size_t path = url.find('/', url.find("//") + 2);
  if (path != std::string_view::npos) target.path = std::string(url.substr(path));
  return target;
}

}  // namespace dramlet::http
