// The request head as it goes on the wire: written straight into one string, byte for byte as
// Beast's serializer writes the same head.
#include "http/internal/wire.h"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <string>

namespace dramlet::http::internal {
namespace {

namespace beast = boost::beast;

// The same head through Beast's fields and serializer, the body appended.
std::string beastBytes(const WireRequest& request) {
  // With empty_body the serializer yields only the head, and the body is appended by hand at the
  // end. Every case can then use one serializer type, whether or not its request has a body.
  beast::http::request<beast::http::empty_body> head;
  head.method_string(request.method);
  head.target(request.target);
  head.version(11);
  // H1Head supplies the fields here, so comparing with these bytes checks how a head is written,
  // not which fields it holds. The `want` texts pin the fields themselves.
  const ExchangeTrace::Head shown = H1Head(request);
  for (const auto& [name, value] : shown.fields) head.insert(name, value);
  std::string out;
  beast::http::request_serializer<beast::http::empty_body> serializer(head);
  boost::system::error_code ec;
  do {
    // Each call to next lends out buffers that count as written only once consume has been told
    // their size. Without that call the loop would be handed the same bytes again and never
    // finish.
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

TEST(SerializeH1, WritesTheHeadBeastWouldInTheFixedFieldOrder) {
  const std::string big(70000, 'x');
  struct Case {
    const char* name;
    WireRequest request;
    std::string want;  // empty: only compared with Beast's bytes
  };
  // Content-Length comes after User-Agent and before the caller's other fields, or straight after
  // Host when there are none. It is the body's size in bytes, so {"k":1} gives 7, and a request
  // with an empty body still says 0 while one without a body has no such field.
  const Case cases[] = {
      {"post with body",
       {"POST",
        "localhost:8080",
        "/a%20b?q=1",
        "http",
        {{"User-Agent", "ua/1"},
         {"Accept", "application/json"},
         {"Content-Type", "application/json"},
         {"Accept-Encoding", "gzip"}},
        true,
        "{\"k\":1}"},
       "POST /a%20b?q=1 HTTP/1.1\r\nHost: localhost:8080\r\nUser-Agent: ua/1\r\n"
       "Content-Length: 7\r\nAccept: application/json\r\nContent-Type: application/json\r\n"
       "Accept-Encoding: gzip\r\n\r\n{\"k\":1}"},
      {"get without body",
       {"GET", "[::1]:9", "/", "http", {{"User-Agent", "ua"}}, false, ""},
       "GET / HTTP/1.1\r\nHost: [::1]:9\r\nUser-Agent: ua\r\n\r\n"},
      {"empty body still has its length",
       {"POST", "h", "*", "http", {{"User-Agent", "ua"}}, true, ""},
       "POST * HTTP/1.1\r\nHost: h\r\nUser-Agent: ua\r\nContent-Length: 0\r\n\r\n"},
      {"body and no fields",
       {"POST", "h", "/", "http", {}, true, "ab"},
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab"},
      {"proxy form, odd values and a large body",
       {"POST",
        "example.com",
        "http://example.com/x",
        "http",
        {{"User-Agent", "ua"}, {"Cookie", "a=1; b=2"}, {"X-Empty", ""}, {"Referer", "http://h/ä"}},
        true,
        big},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = SerializeH1(c.request);
    EXPECT_EQ(bytes, beastBytes(c.request));
    // The large-body case has no literal text, so only the comparison with Beast covers it.
    if (!c.want.empty()) {
      EXPECT_EQ(bytes, c.want);
    }
  }
}

}  // namespace
}  // namespace dramlet::http::internal
