// One request and its answer over HTTP/2 (RFC 9113), on libnghttp2, for https servers that
// chose "h2" by ALPN. The connection carries this one stream only: the caller opens it, runs
// one round trip and closes it. Failures are returned, never thrown.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "http/internal/wire.h"
#include "net/transport.h"

namespace dramlet::http::internal {

// Carries one request over HTTP/2 (RFC 9113) on `transport`, whose TLS handshake chose "h2":
// the client preface and SETTINGS, one stream with the request's fields, the whole answer read.
// Honours terminal cancellation of the awaiting coroutine (the caller's time limit): every read
// and write then stops and the round trip fails (kind kCancelled). Never throws.
//
// The stream's fields are :method, :scheme, :authority and :path (the request's target), then
// `request.fields` in order with their names in lower case; fields that name a connection
// option (Connection, Keep-Alive, Proxy-Connection, Transfer-Encoding, Upgrade, Host, and TE
// other than "trailers") are not sent. With `hasBody`, content-length and the body follow.
//
// The answer is the first final (non-1xx) head and the stream's DATA, with the fields as
// received (pseudo-fields and trailers left out) and the body still in its content coding;
// there is no size limit. `headReceived` is set once the final head is in, so that a caller
// can tell a failure in the body from one before it. Failures:
//   "read <transport name>: <reason>" and "write <transport name>: <reason>" (reason in lower
//   case: "connection reset by peer"); "unexpected EOF" when the stream ends before the whole
//   answer; "HTTP/2 stream error: <code>" ("REFUSED_STREAM", "PROTOCOL_ERROR") for a stream
//   reset, a GOAWAY that drops the stream, or a protocol error on either side; "cancelled".
// Once the answer is whole a GOAWAY is written; nothing is awaited after it.
boost::asio::awaitable<Result<WireAnswer>> RoundTripH2(net::Transport& transport,
                                                       const WireRequest& request,
                                                       bool& headReceived);

}  // namespace dramlet::http::internal
