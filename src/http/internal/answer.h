// Reads one HTTP/1.1 answer (RFC 9112) from whatever bytes have arrived, on Beast's parser:
// the status line and fields, then a body framed by Content-Length, by chunked transfer coding,
// or by the end of the stream. Interim 1xx heads are skipped. No I/O, no size limit on the body.
// Once failed, it stays failed.
#pragma once

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/internal/wire.h"

namespace dramlet::http::internal {

// A body read into a string that grows as the bytes come: unlike Beast's string_body it
// reserves no more than a little up front, whatever length the head announces.
struct AnswerBody {
  using value_type = std::string;
  static constexpr std::uint64_t kMostReserved = 64 * 1024;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      if (length) body_.reserve(static_cast<std::size_t>(std::min(*length, kMostReserved)));
      ec = {};
    }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::system::error_code& ec) {
      std::size_t n = 0;
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

class AnswerReader {
 public:
  enum class State { kNeedMore, kDone, kFailed };

  // The largest head accepted, status line and fields together.
  static constexpr std::size_t kMaxHead = 1 << 20;

  AnswerReader();

  // Takes all of `bytes`; what the parser cannot use yet (a head not yet whole) is kept.
  State Feed(std::string_view bytes);
  // The peer ended the stream.
  State FeedEnd();

  State state() const { return state_; }
  // The final answer's head has been read: a failure now belongs to the body.
  bool HeadDone() const { return headDone_; }
  // Why it failed: "malformed HTTP response", "unexpected end of body", ...
  const std::string& Failure() const { return failure_; }
  // The whole answer; once done.
  WireAnswer Take();

 private:
  using Parser = boost::beast::http::response_parser<AnswerBody>;
  void reset();
  bool isInterim() const;
  State parseHeld();
  State feedBody(std::string_view bytes);
  State put(std::string_view bytes, std::size_t& used);
  State fail(std::string why);

  // Made when the first bytes come, so that an exchange waiting for its answer holds none.
  std::unique_ptr<Parser> parser_;
  // Bytes received that the parser has not used yet: the whole head until it is read, then
  // what a step in the body left.
  std::string held_;
  std::size_t triedAt_ = 0;  // held_'s size when the head was last parsed
  bool interimSkipped_ = false;
  bool headDone_ = false;
  bool anyByte_ = false;
  // The last step in the body took none of the held bytes: the parser is waiting for more.
  bool stalled_ = false;
  State state_ = State::kNeedMore;
  std::string failure_;
};

}  // namespace dramlet::http::internal
