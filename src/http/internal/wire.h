// One request and its answer as they cross the wire, shared by the HTTP/1.1 and HTTP/2 paths
// of an exchange. The redirect, cookie and content-coding rules sit above both (exchange.cpp);
// these types carry only what one round trip on one connection sends and receives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.h"

namespace dramlet::http::internal {

struct WireRequest {
  std::string method;     // "GET", "POST"
  std::string authority;  // the Host field (HTTP/2: the :authority pseudo-field)
  std::string target;     // origin form ("/a%20b"), or absolute form through an HTTP proxy
  std::string scheme;     // "http" or "https" (HTTP/2: the :scheme pseudo-field)
  // The fields after Host, in the order they are sent; never Host or Content-Length, which
  // each path writes itself (Content-Length only when `hasBody`).
  Fields fields;
  bool hasBody = false;
  std::string_view body;  // valid until the round trip ends
};

struct WireAnswer {
  int status = 0;
  // As received, names in their case on the wire (HTTP/2: lower case); at least those
  // IsRuleField names.
  Fields fields;
  std::string body;  // as received: still in its content coding
};

// The HTTP/1.1 request (RFC 9112 section 3): request line, Host, the fields in order with
// Content-Length after User-Agent when there is a body, the empty line, then the body, in one
// string to be written at once, as Beast's serializer writes it.
std::string SerializeH1(const WireRequest& request);

// The head SerializeH1 writes for `request`, taken apart for a trace.
ExchangeTrace::Head H1Head(const WireRequest& request);

// Puts the fields of a request in the order they are sent: User-Agent first, Accept-Encoding
// last, the others by name between them.
void SortCallerFields(Fields& fields);

// Whether the exchange's rules read the answer field `name` (Set-Cookie, Location,
// Content-Encoding; without regard to case).
bool IsRuleField(std::string_view name);

// Case-insensitive name lookup: the value of the first field named `name`, or nullptr.
const std::string* FindField(const Fields& fields, std::string_view name);

}  // namespace dramlet::http::internal
