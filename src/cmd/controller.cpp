/*
 * Asks a simulations controller over HTTP which simulator belongs to a token and returns the URL
 * found in its JSON answer. The request is built first, then the host text is split into host and
 * port, the request is sent, and the status, the record and the URL are checked in that order. The
 * first step that fails ends the call with its own error, which the helpers put into words.
 */
#include "cmd/controller.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <utility>

#include "base/text.h"
#include "http/http.h"
#include "json/json.h"
#include "net/address.h"

namespace dramlet::cmd {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Why `text` is not a URL reference. The URL parser says only that it failed, so the reason is
// found here, from the most telling fault to the least.
std::string urlFault(std::string_view text) {
  // One full pass per kind of fault, so a control character late in the text is reported before a
  // bad escape near its start. The cast matters where char is signed: bytes from 0x80 up would be
  // negative and pass for control characters.
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return "invalid control character in URL";
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The length test catches an escape cut off by the end of the text, as in "a%4"; substr then
    // quotes just the "%4" that is there.
    if (text[i] == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) {
      return "invalid URL escape " + text::Quote(text.substr(i, 3));
    }
  }
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || std::string_view(" \"<>\\^`{|}").find(c) != std::string_view::npos) {
      return "invalid character " + text::Quote(std::string(1, c)) + " in URL";
    }
  }
  return "invalid URL syntax";
}

// Digits of any length as a port number: beyond what a port can be, the client refuses it.
std::int64_t portValue(std::string_view digits) {
  std::int64_t port = 0;
  // Capping at every step keeps the product small however many digits come. "8080" gives 8080,
  // while "99999999" stops at 1000000, still above 65535. The text must hold digits only.
  for (const char c : digits) port = std::min<std::int64_t>(port * 10 + (c - '0'), 1'000'000);
  return port;
}

Error unexpectedResponse(std::string_view body) {
  return Error("un-expected simulations controller response: " +
               std::string(text::TrimSpace(body)));
}

Error unmarshalFailure(Error cause) {
  return Error::Wrap("failed to unmarshal simulations controller response: ", std::move(cause));
}

Result<boost::urls::url> parseSimulatorUrl(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return http::UrlParseError(text, urlFault(text));
  // The parse result is a view into `text`, so it is copied into an owning url. The caller's text
  // is a local record that is gone once the lookup returns.
  return boost::urls::url(*parsed);
}

}  // namespace

Result<boost::urls::url> getSimulatorInstanceForToken(std::string_view scheme,
                                                      std::string_view hostname,
                                                      std::int64_t timeoutMinutes,
                                                      std::string_view token) {
  return getSimulatorInstanceForToken(scheme, hostname, http::TimeLimit(timeoutMinutes), token);
}

Result<boost::urls::url> getSimulatorInstanceForToken(std::string_view scheme,
                                                      std::string_view hostname,
                                                      std::chrono::nanoseconds timeout,
                                                      std::string_view token) {
  http::HttpRequest request;
  request.method = "GET";
  request.target.scheme = std::string(scheme);
  request.target.path = text::EscapePath("v1/simulator/" + std::string(token));
  // Same path with a placeholder for the token, for use in messages. The placeholder is added
  // after escaping so that it stays readable.
  request.shownPath = text::EscapePath("v1/simulator/") + std::string(kTokenPlaceholder);
  request.fields = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  request.timeout = timeout;
  auto authority = net::ParseAuthority(hostname);
  // No request is sent for a host that does not parse. The URL in this error is built from
  // shownPath, so the token stays out of it.
  if (!authority) {
    const std::string shown =
        std::string(scheme) + "://" + std::string(hostname) + "/" + request.shownPath;
    return http::UrlParseError(shown, authority.error().Text());
  }
  request.target.host = std::move(authority->host);
  // Without a port in the host text, target.port keeps its initial value.
  if (!authority->port.empty()) request.target.port = portValue(authority->port);

  auto answer = http::Fetch(std::move(request));
  if (!answer) return std::move(answer).error();
  // Any 2xx status counts as success. For others the trimmed body becomes the error text.
  if (answer->status < 200 || answer->status > 299) return unexpectedResponse(answer->body);

  SimulationInformation info;
  const json::Member members[] = {{"simulatorURL", &info.SimulatorURL}, {"token", &info.Token}};
  if (auto read = json::ReadRecord(answer->body, "cmd.SimulationInformation", members); !read) {
    return unmarshalFailure(std::move(read).error());
  }
  return parseSimulatorUrl(info.SimulatorURL);
}

}  // namespace dramlet::cmd
