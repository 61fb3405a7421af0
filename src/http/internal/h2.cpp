#include "http/internal/h2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

namespace dramlet::http::internal {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Both flow-control windows of the answer (RFC 9113 section 6.9.2), far above the 64 KiB
// default so that a large body is not held back by window updates. The window costs the peer
// buffering, not us: every DATA byte goes to the body as it arrives.
constexpr std::int32_t kWindow = 8 << 20;
// A TLS record carries at most 16 KiB of plaintext, so one read never gives more.
constexpr std::size_t kReadSize = 16 << 10;

// RFC 9113 section 8.2.2: fields about the connection make a message malformed, and TE may
// only say "trailers". Host gives way to :authority (section 8.3.1). `name` is in lower case.
bool sendable(std::string_view name, std::string_view value) {
  constexpr std::string_view kConnectionFields[] = {
      "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "host"};
  if (std::find(std::begin(kConnectionFields), std::end(kConnectionFields), name) !=
      std::end(kConnectionFields)) {
    return false;
  }
  return name != "te" || text::LowerAscii(value) == "trailers";
}

std::string ioFailureCause(std::string_view op, const std::string& name, const error_code& ec) {
  return std::string(op) + " " + name + ": " + net::ReasonText(ec);
}

std::string streamError(std::uint32_t code) {
  return std::string("HTTP/2 stream error: ") + nghttp2_http2_strerror(code);
}

// What the session's callbacks learn about our stream.
struct H2Stream {
  const WireRequest* request = nullptr;
  std::size_t bodySent = 0;
  std::int32_t streamId = -1;

  // The head being read: a 1xx interim head is dropped once complete (RFC 9113 section 8.1).
  int blockStatus = 0;
  Fields blockFields;

  bool headReceived = false;
  bool complete = false;
  WireAnswer answer;

  bool streamClosed = false;
  std::uint32_t closeCode = NGHTTP2_NO_ERROR;
  // The code of a GOAWAY either side sent; the reason a session ends without our answer.
  std::optional<std::uint32_t> goawayCode;
};

H2Stream& streamOf(void* user) { return *static_cast<H2Stream*>(user); }

int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  H2Stream& x = streamOf(user);
  if (frame->hd.stream_id == x.streamId && !x.headReceived) {
    x.blockStatus = 0;
    x.blockFields.clear();
  }
  return 0;
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
             std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
             std::uint8_t, void* user) {
  H2Stream& x = streamOf(user);
  // Fields after the final head are trailers, which the answer does not carry.
  if (frame->hd.stream_id != x.streamId || x.headReceived) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), nameLength);
  const std::string_view v(reinterpret_cast<const char*>(value), valueLength);
  if (n == ":status") {
    // libnghttp2 has checked that it is three digits.
    x.blockStatus = 0;
    for (char c : v) x.blockStatus = x.blockStatus * 10 + (c - '0');
    return 0;
  }
  if (n.starts_with(':')) return 0;
  try {
    x.blockFields.emplace_back(n, v);
  } catch (const std::bad_alloc&) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  H2Stream& x = streamOf(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    x.goawayCode = frame->goaway.error_code;
    return 0;
  }
  if (frame->hd.stream_id != x.streamId) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !x.headReceived && x.blockStatus >= 200) {
    x.headReceived = true;
    x.answer.status = x.blockStatus;
    x.answer.fields = std::move(x.blockFields);
  }
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && x.headReceived) {
    x.complete = true;
  }
  return 0;
}

int onDataChunk(nghttp2_session*, std::uint8_t, std::int32_t streamId, const std::uint8_t* data,
                std::size_t length, void* user) {
  H2Stream& x = streamOf(user);
  if (streamId != x.streamId) return 0;
  try {
    x.answer.body.append(reinterpret_cast<const char*>(data), length);
  } catch (const std::bad_alloc&) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int onStreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t code, void* user) {
  H2Stream& x = streamOf(user);
  if (streamId == x.streamId) {
    x.streamClosed = true;
    x.closeCode = code;
  }
  return 0;
}

int onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_GOAWAY) streamOf(user).goawayCode = frame->goaway.error_code;
  return 0;
}

ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                 std::uint32_t* flags, nghttp2_data_source*, void* user) {
  H2Stream& x = streamOf(user);
  const std::string_view body = x.request->body;
  const std::size_t n = std::min(length, body.size() - x.bodySent);
  std::memcpy(buffer, body.data() + x.bodySent, n);
  x.bodySent += n;
  if (x.bodySent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

struct SessionDelete {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};
using Session = std::unique_ptr<nghttp2_session, SessionDelete>;

Session newSession(H2Stream& x) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return nullptr;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, onFrameSent);
  nghttp2_session* session = nullptr;
  const int rv = nghttp2_session_client_new(&session, callbacks, &x);
  nghttp2_session_callbacks_del(callbacks);
  return Session(rv == 0 ? session : nullptr);
}

nghttp2_nv field(std::string_view name, std::string_view value) {
  // libnghttp2 copies both when the request is submitted.
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Queues the preface's SETTINGS, the larger connection window and the request's stream.
bool submitRequest(nghttp2_session* session, H2Stream& x) {
  const WireRequest& r = *x.request;
  // RFC 9113 section 6.5.2: no server push; a larger initial stream window.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kWindow)},
  };
  if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kWindow) != 0) {
    return false;
  }

  std::vector<std::string> names;
  names.reserve(r.fields.size());
  for (const auto& [name, value] : r.fields) names.push_back(text::LowerAscii(name));
  const std::string contentLength = std::to_string(r.body.size());
  std::vector<nghttp2_nv> nva = {field(":method", r.method), field(":scheme", r.scheme),
                                 field(":authority", r.authority), field(":path", r.target)};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (sendable(names[i], r.fields[i].second)) nva.push_back(field(names[i], r.fields[i].second));
  }
  if (r.hasBody) nva.push_back(field("content-length", contentLength));

  nghttp2_data_provider body{};
  body.read_callback = readBody;
  x.streamId = nghttp2_submit_request(session, nullptr, nva.data(), nva.size(),
                                      r.hasBody ? &body : nullptr, nullptr);
  return x.streamId > 0;
}

// Takes every frame the session has queued; false on a library failure.
bool takeOutput(nghttp2_session* session, std::string& out) {
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
}

}  // namespace

asio::awaitable<Result<WireAnswer>> RoundTripH2(net::Transport& transport,
                                                const WireRequest& request, bool& headReceived) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto state = co_await asio::this_coro::cancellation_state;
  const asio::cancellation_slot slot = state.slot();
  // Cancellation emitted while no operation of ours was pending is only recorded in the state.
  if (state.cancelled() != asio::cancellation_type::none)
    co_return Error(ErrorKind::kCancelled, "cancelled");

  H2Stream x;
  x.request = &request;
  Session session = newSession(x);
  if (!session || !submitRequest(session.get(), x)) {
    co_return Error(ErrorKind::kProtocol, "HTTP/2 stream error");
  }
  auto fail = [&x, &headReceived](ErrorKind kind, std::string cause) {
    headReceived = x.headReceived;
    return Error(kind, std::move(cause));
  };
  auto sessionEnded = [&x]() -> std::string {
    if (x.streamClosed) return streamError(x.closeCode);
    if (x.goawayCode) return streamError(*x.goawayCode);
    return "HTTP/2 stream error";
  };

  std::string out;
  std::array<std::uint8_t, kReadSize> in;
  for (;;) {
    // Reads and writes take turns: after the request, all there is to write is SETTINGS
    // acknowledgements, PING answers and window updates, written before the next read.
    out.clear();
    if (!takeOutput(session.get(), out))
      co_return fail(ErrorKind::kProtocol, "HTTP/2 stream error");
    if (!out.empty()) {
      const net::IoResult w = co_await transport.Write(asio::buffer(out), slot);
      if (state.cancelled() != asio::cancellation_type::none)
        co_return fail(ErrorKind::kCancelled, "cancelled");
      if (w.ec) co_return fail(ErrorKind::kOther, ioFailureCause("write", transport.Name(), w.ec));
    }
    if (x.complete) break;
    if (x.streamClosed || !nghttp2_session_want_read(session.get())) {
      co_return fail(ErrorKind::kProtocol, sessionEnded());
    }

    const net::IoResult r = co_await transport.ReadSome(asio::buffer(in), slot);
    if (state.cancelled() != asio::cancellation_type::none)
      co_return fail(ErrorKind::kCancelled, "cancelled");
    if (r.ec == asio::error::eof || r.ec == asio::ssl::error::stream_truncated) {
      // After a GOAWAY the end of the connection is the server's doing, not a cut.
      if (x.goawayCode) co_return fail(ErrorKind::kProtocol, sessionEnded());
      co_return fail(ErrorKind::kClosed, "unexpected EOF");
    }
    if (r.ec) co_return fail(ErrorKind::kOther, ioFailureCause("read", transport.Name(), r.ec));
    // A library failure (out of memory, a flood of frames) after the whole answer spoils
    // nothing.
    if (nghttp2_session_mem_recv(session.get(), in.data(), r.bytes) < 0 && !x.complete) {
      co_return fail(ErrorKind::kProtocol, "HTTP/2 stream error");
    }
  }

  // RFC 9113 section 6.8: a GOAWAY tells the server the connection is done with; it goes out
  // with any window updates still queued. Its failure no longer matters.
  out.clear();
  if (nghttp2_session_terminate_session(session.get(), NGHTTP2_NO_ERROR) == 0 &&
      takeOutput(session.get(), out) && !out.empty()) {
    co_await transport.Write(asio::buffer(out), slot);
  }
  co_return std::move(x.answer);
}

}  // namespace dramlet::http::internal
