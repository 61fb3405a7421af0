#include "net/http1_answer.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <utility>

#include "base/text.h"

namespace dramlet::net {
namespace {

namespace http = boost::beast::http;

// A body read into a string that grows as the bytes come (unlike Beast's string_body it reserves
// no more than a little up front, whatever length the head announces), keeping at most `keep`
// bytes of it.
struct KeptBody {
  struct value_type {
    std::string bytes;
    std::size_t keep = 0;
  };
  static constexpr std::uint64_t kMostReserved = 64 * 1024;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      if (length) {
        body_.bytes.reserve(static_cast<std::size_t>(
            std::min({*length, kMostReserved, std::uint64_t{body_.keep}})));
      }
      ec = {};
    }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::system::error_code& ec) {
      std::size_t n = 0;
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        const std::size_t room = body_.keep - body_.bytes.size();
        body_.bytes.append(static_cast<const char*>(b.data()), std::min(room, b.size()));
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

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool equalFold(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
  };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "HTTP/1.1 200" with nothing after the code: RFC 9112 section 4 asks for the blank before the
// reason even when the reason is empty, but servers leave it out.
bool lacksReasonBlank(std::string_view line) {
  return line.size() == 12 && line.substr(0, 5) == "HTTP/" && line[8] == ' ';
}

// Calls `take(line, bareLf)` for each line of `head` (which ends with a line end), without its
// line end.
template <typename Take>
void forEachLine(std::string_view head, Take take) {
  while (!head.empty()) {
    const std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf + 1);
    const bool bareLf = line.empty() || line.back() != '\r';
    if (!bareLf) line.remove_suffix(1);
    take(line, bareLf);
  }
}

// The head as Beast reads it: CRLF line ends, the blank before an empty reason, folded values
// joined (RFC 9112 section 5.2 lets a recipient replace each fold by one space).
std::string rewriteHead(std::string_view head) {
  std::string out;
  out.reserve(head.size() + 16);
  bool first = true;
  bool inField = false;
  forEachLine(head, [&](std::string_view line, bool) {
    if (first) {
      out.append(line);
      if (lacksReasonBlank(line)) out.push_back(' ');
    } else if (inField && !line.empty() && isBlank(line.front())) {
      out.resize(out.size() - 2);
      while (isBlank(out.back())) out.pop_back();
      if (const std::string_view more = text::TrimBlanks(line); !more.empty()) {
        out.push_back(' ');
        out.append(more);
      }
    } else {
      out.append(line);
      inField = !line.empty();
    }
    out.append("\r\n");
    first = false;
  });
  return out;
}

// A status line's fault as the one the head's whole parse gives: a line too short to hold a
// version is one with a bad version.
Http1Answer::Fault statusLineFault(const boost::system::error_code& ec) {
  if (ec == http::error::bad_status) return Http1Answer::Fault::kStatus;
  if (ec == http::error::bad_version || ec == http::error::need_more) {
    return Http1Answer::Fault::kVersion;
  }
  return Http1Answer::Fault::kStatusLine;
}

std::string_view firstLine(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

struct Http1Answer::Parser : http::response_parser<KeptBody> {
  explicit Parser(std::size_t keepBody) {
    get().body().keep = keepBody;
    body_limit(boost::none);
    header_limit(std::numeric_limits<std::uint32_t>::max());
    eager(false);
  }
};

Http1Answer::Http1Answer(std::size_t maxHead) : maxHead_(maxHead) {}
Http1Answer::~Http1Answer() = default;
Http1Answer::Http1Answer(Http1Answer&&) noexcept = default;
Http1Answer& Http1Answer::operator=(Http1Answer&&) noexcept = default;

std::size_t Http1Answer::fail(Fault fault, std::size_t took) {
  state_ = State::kFailed;
  fault_ = fault;
  held_.clear();
  parser_.reset();
  return took;
}

std::size_t Http1Answer::FeedHead(std::string_view bytes) {
  if (state_ != State::kHead) return 0;
  const std::size_t before = held_.size();
  // One byte past the limit is enough to know the head is too large.
  const std::size_t take = std::min(bytes.size(), maxHead_ + 1 - before);
  // A head that comes whole (as most do) is read where it is; only one in pieces is gathered.
  std::string_view head;
  if (before == 0) {
    head = bytes.substr(0, take);
  } else {
    held_.append(bytes.data(), take);
    head = held_;
  }
  std::size_t statusEnd = 0;  // where the status line ends, when it ended in these bytes
  for (std::size_t at = before;;) {
    const std::size_t lf = head.find('\n', at);
    if (lf == std::string_view::npos) break;
    // Whether Beast can read the head as it came: only CRLF line ends, no folds.
    rewrite_ = rewrite_ || lf == lineStart_ || head[lf - 1] != '\r' ||
               (lineStart_ != 0 && isBlank(head[lineStart_]));
    if (lineStart_ == 0) {
      statusEnd = lf + 1;
      rewrite_ = rewrite_ || lacksReasonBlank(firstLine(head));
    } else if (lf == lineStart_ || (lf == lineStart_ + 1 && head[lineStart_] == '\r')) {
      return readHead(head.substr(0, lf + 1), before);
    }
    lineStart_ = at = lf + 1;
  }
  if (statusEnd != 0 && !checkStatusLine(firstLine(head))) return statusEnd - before;
  if (head.size() > maxHead_) return fail(Fault::kHeadTooLarge, take);
  if (before == 0) held_.assign(head);
  return take;
}

// Parses the status line alone, on a throwaway parser, so that a peer that does not speak HTTP
// is known before its head ends (if it ever does).
bool Http1Answer::checkStatusLine(std::string_view line) {
  std::string probe(line);
  if (lacksReasonBlank(line)) probe.push_back(' ');
  probe.append("\r\n\r\n");
  Parser parser(0);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(probe.data(), probe.size()), ec);
  if (!ec) return true;
  faultLine_ = line;
  fail(statusLineFault(ec), 0);
  return false;
}

// `raw` is the whole head: Beast parses it at once, with a fresh parser, since it would judge a
// head in pieces by where they were cut.
std::size_t Http1Answer::readHead(std::string_view raw, std::size_t before) {
  const std::size_t end = raw.size();
  const std::size_t statusEnd = raw.find('\n') + 1;
  if (end > maxHead_) {
    if (!checkStatusLine(firstLine(raw))) return statusEnd - before;
    return fail(Fault::kHeadTooLarge, end - before);
  }
  const std::string rewritten = rewrite_ ? rewriteHead(raw) : std::string();
  const std::string_view head = rewrite_ ? std::string_view(rewritten) : raw;
  parser_ = std::make_unique<Parser>(keepBody_);
  boost::system::error_code ec;
  const std::size_t used = parser_->put(boost::asio::buffer(head.data(), head.size()), ec);
  if (ec || !parser_->is_header_done()) {
    // Beast stops at the start of the line it refuses: none of the head for the status line.
    if (used == 0) {
      faultLine_ = firstLine(raw);
      return fail(statusLineFault(ec), statusEnd - before);
    }
    faultLine_ = firstLine(head.substr(used));
    return fail(Fault::kField, end - before);
  }
  // Beast has checked the status line's form: "HTTP/1.1 200 " and the reason.
  reason_ = firstLine(head).substr(13);
  held_.clear();
  parser_->eager(true);
  state_ = parser_->is_done() ? State::kDone : State::kBody;
  return end - before;
}

// One step of the parser over the body's `bytes`; `used` tells how many it took.
bool Http1Answer::put(std::string_view bytes, std::size_t& used) {
  boost::system::error_code ec;
  used = parser_->put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == http::error::need_more) ec = {};
  if (ec) {
    fault_ = Fault::kBody;
    state_ = State::kFailed;
    held_.clear();
    return false;
  }
  if (parser_->is_done()) state_ = State::kDone;
  return true;
}

void Http1Answer::FeedBody(std::string_view bytes) {
  if (state_ != State::kBody || bytes.empty()) return;
  const bool inHeld = !held_.empty();
  if (inHeld) held_.append(bytes);
  // Once Beast has seen the last chunk's line it wants at least the five bytes of "\r\n0\r\n" in
  // each step, even when that chunk came first with no line end before it: it is not asked
  // again with less.
  if (inHeld && stalled_ && held_.size() < 5 && held_.front() == '0' &&
      held_.find('\n') != std::string::npos) {
    return;
  }
  const std::string_view view = inHeld ? std::string_view(held_) : bytes;
  std::size_t offset = 0;
  while (state_ == State::kBody && offset < view.size()) {
    std::size_t used = 0;
    if (!put(view.substr(offset), used)) return;
    stalled_ = used == 0;
    if (used == 0) break;
    offset += used;
  }
  if (inHeld) {
    held_.erase(0, offset);
  } else if (state_ == State::kBody) {
    held_.assign(view.substr(offset));
  }
}

void Http1Answer::FeedEnd() {
  if (state_ == State::kHead) {
    fail(Fault::kHeadCutShort, 0);
    return;
  }
  if (state_ != State::kBody) return;
  // RFC 9112 section 6.3: without Content-Length or chunked coding, the end of the stream ends
  // the body.
  boost::system::error_code ec;
  parser_->put_eof(ec);
  if (ec) {
    fault_ = Fault::kBodyCutShort;
    state_ = State::kFailed;
    held_.clear();
    return;
  }
  state_ = State::kDone;
}

int Http1Answer::Status() const {
  return parser_ ? static_cast<int>(parser_->get().result_int()) : 0;
}

std::optional<std::string_view> Http1Answer::Field(std::string_view name) const {
  if (!parser_) return std::nullopt;
  const auto& fields = parser_->get();
  const auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->value());
}

bool Http1Answer::HasToken(std::string_view name, std::string_view token) const {
  if (!parser_) return false;
  const auto [from, to] = parser_->get().equal_range(name);
  for (auto it = from; it != to; ++it) {
    std::string_view list = it->value();
    while (true) {
      const std::size_t comma = list.find(',');
      if (equalFold(text::TrimBlanks(list.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

void Http1Answer::ForEachField(
    const std::function<void(std::string_view, std::string_view)>& visit) const {
  if (!parser_) return;
  for (const auto& field : parser_->get()) visit(field.name_string(), field.value());
}

const std::string& Http1Answer::Body() const {
  static const std::string kNone;
  return parser_ ? parser_->get().body().bytes : kNone;
}

std::string Http1Answer::TakeBody() {
  return parser_ ? std::move(parser_->get().body().bytes) : std::string();
}

}  // namespace dramlet::net
