#include "http/internal/wire.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "base/text.h"

namespace dramlet::http::internal {

namespace {

// Calls `add(name, value)` with each field of the HTTP/1.1 head of `request`, in the order
// they are sent.
template <class Add>
void forEachH1Field(const WireRequest& request, Add add) {
  add("Host", request.authority);
  char digits[24];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), request.body.size());
  const std::string_view length(digits, static_cast<std::size_t>(written.ptr - digits));
  for (std::size_t i = 0; i < request.fields.size(); ++i) {
    const auto& [name, value] = request.fields[i];
    add(name, value);
    // Content-Length follows the client's own product token, before the caller's fields.
    if (i == 0 && request.hasBody) add("Content-Length", length);
  }
  if (request.fields.empty() && request.hasBody) add("Content-Length", length);
}

}  // namespace

std::string SerializeH1(const WireRequest& request) {
  constexpr std::string_view kVersion = " HTTP/1.1\r\n";
  std::size_t size = request.method.size() + 1 + request.target.size() + kVersion.size() + 2 +
                     (request.hasBody ? request.body.size() : 0);
  forEachH1Field(request, [&size](std::string_view name, std::string_view value) {
    size += name.size() + 2 + value.size() + 2;
  });
  std::string out;
  out.reserve(size);
  out.append(request.method).append(1, ' ').append(request.target).append(kVersion);
  forEachH1Field(request, [&out](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
  });
  out.append("\r\n");
  if (request.hasBody) out.append(request.body);
  return out;
}

ExchangeTrace::Head H1Head(const WireRequest& request) {
  ExchangeTrace::Head head{request.method, request.target, "HTTP/1.1", {}};
  head.fields.reserve(request.fields.size() + 2);
  forEachH1Field(request, [&head](std::string_view name, std::string_view value) {
    head.fields.emplace_back(name, value);
  });
  return head;
}

void SortCallerFields(Fields& fields) {
  // The client's own product token stays first and Accept-Encoding last; the rest go in name
  // order, as they are sent.
  auto first = fields.begin() + (fields.empty() ? 0 : 1);
  auto last = fields.end();
  if (last != first && (last - 1)->first == "Accept-Encoding") --last;
  std::stable_sort(first, last, [](const auto& a, const auto& b) { return a.first < b.first; });
}

bool IsRuleField(std::string_view name) {
  return text::EqualFoldAscii(name, "Set-Cookie") || text::EqualFoldAscii(name, "Location") ||
         text::EqualFoldAscii(name, "Content-Encoding");
}

const std::string* FindField(const Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (text::EqualFoldAscii(n, name)) return &v;
  }
  return nullptr;
}

}  // namespace dramlet::http::internal
