/*
 * Turns arriving bytes into one final answer by driving a parser in two phases, head and then
 * body. Feed and FeedEnd push input, and settle translates the parser's state into the reader's
 * own state and failure text. Both act only while the state is kNeedMore, so the first outcome
 * stands.
 */
#include "http/internal/answer.h"

#include <utility>

namespace dramlet::http::internal {

AnswerReader::AnswerReader() = default;

AnswerReader::State AnswerReader::fail(std::string why) {
  state_ = State::kFailed;
  failure_ = std::move(why);
  return state_;
}

// An unfinished parser leaves the state at kNeedMore, which asks the caller for more bytes.
AnswerReader::State AnswerReader::settle() {
  switch (answer_->state()) {
    case net::Http1Answer::State::kDone:
      state_ = State::kDone;
      break;
    case net::Http1Answer::State::kFailed:
      switch (answer_->fault()) {
        case net::Http1Answer::Fault::kBodyCutShort:
          return fail("unexpected end of body");
        case net::Http1Answer::Fault::kBody:
          return fail("malformed HTTP response body");
        default:
          return fail("malformed HTTP response");
      }
    default:
      break;
  }
  return state_;
}

AnswerReader::State AnswerReader::Feed(std::string_view bytes) {
  if (state_ != State::kNeedMore || bytes.empty()) return state_;
  anyByte_ = true;
  if (!answer_) answer_.emplace(kMaxHead);
  while (!headDone_) {
    // FeedHead returns how many bytes it used; the rest may be body, or the next head after an
    // interim one.
    bytes.remove_prefix(answer_->FeedHead(bytes));
    if (answer_->state() == net::Http1Answer::State::kHead) return state_;
    if (answer_->state() == net::Http1Answer::State::kFailed) return settle();
    // RFC 9110 section 15.2: an interim answer is followed by the final one on the same stream.
    // (101 switches protocols, which no request here asks for: taken as final.)
    const int status = answer_->Status();
    if (status >= 100 && status < 200 && status != 101) {
      answer_.emplace(kMaxHead);
      if (bytes.empty()) return state_;
      continue;
    }
    headDone_ = true;
  }
  answer_->FeedBody(bytes);
  return settle();
}

AnswerReader::State AnswerReader::FeedEnd() {
  if (state_ != State::kNeedMore) return state_;
  // With no byte received answer_ is still empty, so this return must come before the dereference
  // below.
  if (!anyByte_) return fail("server closed the connection without answering");
  answer_->FeedEnd();
  return settle();
}

// Call only once the state is kDone, since answer_ is dereferenced unchecked.
WireAnswer AnswerReader::Take() {
  WireAnswer answer;
  answer.status = answer_->Status();
  answer_->ForEachField([&](std::string_view name, std::string_view value) {
    if (IsRuleField(name)) answer.fields.emplace_back(std::string(name), std::string(value));
  });
  answer.body = answer_->TakeBody();
  return answer;
}

}  // namespace dramlet::http::internal
