#include "http/internal/answer.h"

#include <boost/beast/http/error.hpp>

namespace dramlet::http::internal {
namespace {

namespace http = boost::beast::http;

}  // namespace

AnswerReader::AnswerReader() = default;

void AnswerReader::reset() {
  parser_ = std::make_unique<Parser>();
  parser_->body_limit(boost::none);
  parser_->header_limit(static_cast<std::uint32_t>(kMaxHead));
  parser_->eager(true);
}

AnswerReader::State AnswerReader::fail(std::string why) {
  state_ = State::kFailed;
  failure_ = std::move(why);
  return state_;
}

// One step of the parser over `bytes`; `used` tells how many it took.
AnswerReader::State AnswerReader::put(std::string_view bytes, std::size_t& used) {
  boost::system::error_code ec;
  used = parser_->put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == http::error::need_more) ec = {};
  if (ec) {
    // The head and a faulty body may come in one step.
    headDone_ = headDone_ || (parser_->is_header_done() && !isInterim());
    return fail(headDone_ ? "malformed HTTP response body" : "malformed HTTP response");
  }
  if (parser_->is_header_done() && !headDone_) {
    if (isInterim()) {
      reset();
      interimSkipped_ = true;
      return state_;
    }
    headDone_ = true;
  }
  if (parser_->is_done()) state_ = State::kDone;
  return state_;
}

// RFC 9110 section 15.2: an interim answer is followed by the final one on the same stream.
// (101 switches protocols, which no request here asks for: taken as final.)
bool AnswerReader::isInterim() const {
  const unsigned status = parser_->get().result_int();
  return status >= 100 && status < 200 && status != 101;
}

// Parses the held head, whole, with a fresh parser: Beast takes a head's first line before the
// rest has come, and would then judge the rest by where the pieces were cut.
AnswerReader::State AnswerReader::parseHeld() {
  triedAt_ = held_.size();
  reset();
  std::size_t offset = 0, headStart = 0;
  while (state_ == State::kNeedMore && offset < held_.size()) {
    std::size_t used = 0;
    interimSkipped_ = false;
    if (put(std::string_view(held_).substr(offset), used) == State::kFailed) return state_;
    offset += used;
    if (interimSkipped_) headStart = offset;
    if (used == 0 || headDone_) break;
  }
  if (!headDone_) {
    held_.erase(0, headStart);
    triedAt_ = held_.size();
    return state_;
  }
  // The step that read the head went on into the body as far as it could: what it left waits
  // for more.
  held_.erase(0, offset);
  stalled_ = !held_.empty();
  return state_;
}

AnswerReader::State AnswerReader::feedBody(std::string_view bytes) {
  const bool inHeld = !held_.empty();
  if (inHeld) held_.append(bytes);
  // Once Beast has seen the last chunk's line it wants at least the five bytes of "\r\n0\r\n" in
  // each step, even when that chunk came first with no line end before it: it is not asked
  // again with less.
  if (inHeld && stalled_ && held_.size() < 5 && held_.front() == '0' &&
      held_.find('\n') != std::string::npos) {
    return state_;
  }
  const std::string_view view = inHeld ? std::string_view(held_) : bytes;
  std::size_t offset = 0;
  while (state_ == State::kNeedMore && offset < view.size()) {
    std::size_t used = 0;
    if (put(view.substr(offset), used) == State::kFailed) return state_;
    stalled_ = used == 0;
    if (used == 0) break;
    offset += used;
  }
  if (inHeld) {
    held_.erase(0, offset);
  } else if (state_ == State::kNeedMore) {
    held_.assign(view.substr(offset));
  }
  return state_;
}

AnswerReader::State AnswerReader::Feed(std::string_view bytes) {
  if (state_ != State::kNeedMore || bytes.empty()) return state_;
  anyByte_ = true;
  if (headDone_) return feedBody(bytes);
  // The head is parsed once its end has come, or once a line has ended and the head has doubled
  // since the last try: a fault shows early, and a head that trickles in costs linear time.
  const std::size_t searchFrom = held_.size() < 3 ? 0 : held_.size() - 3;
  held_.append(bytes);
  const std::string_view tail = std::string_view(held_).substr(searchFrom);
  const bool ended =
      tail.find("\n\r\n") != std::string_view::npos || tail.find("\n\n") != std::string_view::npos;
  const bool lineEnded = bytes.find('\n') != std::string_view::npos;
  if (!ended && !(lineEnded && held_.size() >= 2 * triedAt_)) {
    if (held_.size() > kMaxHead) return fail("malformed HTTP response");
    return state_;
  }
  parseHeld();
  if (state_ == State::kNeedMore && !headDone_ && held_.size() > kMaxHead) {
    return fail("malformed HTTP response");
  }
  return state_;
}

AnswerReader::State AnswerReader::FeedEnd() {
  if (state_ != State::kNeedMore) return state_;
  if (!headDone_ && !held_.empty() && triedAt_ != held_.size()) parseHeld();
  if (state_ != State::kNeedMore) return state_;
  if (!headDone_) {
    return fail(anyByte_ ? "malformed HTTP response"
                         : "server closed the connection without answering");
  }
  // RFC 9112 section 6.3: without Content-Length or chunked coding, the end of the stream
  // ends the body.
  boost::system::error_code ec;
  parser_->put_eof(ec);
  if (ec) return fail("unexpected end of body");
  state_ = State::kDone;
  return state_;
}

WireAnswer AnswerReader::Take() {
  WireAnswer answer;
  auto message = parser_->release();
  answer.status = static_cast<int>(message.result_int());
  for (const auto& field : message) {
    answer.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  answer.body = std::move(message.body());
  return answer;
}

}  // namespace dramlet::http::internal
