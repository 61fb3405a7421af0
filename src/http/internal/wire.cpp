#include "http/internal/wire.h"

#include <algorithm>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

#include "base/text.h"

namespace dramlet::http::internal {

namespace beast = boost::beast;

namespace {

// Calls `add(name, value)` with each field of the HTTP/1.1 head of `request`, in the order
// they are sent.
template <class Add>
void forEachH1Field(const WireRequest& request, Add add) {
  add("Host", request.authority);
  const std::string length = std::to_string(request.body.size());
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
  beast::http::request<beast::http::empty_body> head;
  head.method_string(request.method);
  head.target(request.target);
  head.version(11);
  forEachH1Field(request, [&head](std::string_view name, std::string_view value) {
    head.insert(name, value);
  });

  std::string out;
  out.reserve(256 + request.body.size());
  beast::http::request_serializer<beast::http::empty_body> serializer(head);
  boost::system::error_code ec;
  do {
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      for (const auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
      }
      serializer.consume(beast::buffer_bytes(buffers));
    });
  } while (!ec && !serializer.is_done());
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

const std::string* FindField(const Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (text::EqualFoldAscii(n, name)) return &v;
  }
  return nullptr;
}

}  // namespace dramlet::http::internal
