// Server bytes into the HTTP answer reader: no crash, and the same outcome whether the bytes come
// whole, in two pieces cut at any offset (a few chosen offsets for long inputs), or one at a
// time: a whole answer is the same answer (status, fields, body); a fault in the head is the same
// failure; a fault in the body fails however cut, though it may show only at the end of the
// stream, with that end's wording (the parser judges a body's faults as the bytes come). A
// finished reader stays as it is, the end of the stream always settles it, and a body is never
// longer than the input.
// The first byte chooses whether the stream ends after the bytes; the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/internal/answer.h"

namespace {

using dramlet::http::Fields;
using dramlet::http::internal::AnswerReader;
using State = AnswerReader::State;

// Inputs up to this size are cut at every offset; longer ones at a few.
constexpr std::size_t kEveryOffset = 256;
// Inputs up to this size are also fed one byte at a time.
constexpr std::size_t kByteByByte = 2048;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Outcome {
  State state = State::kNeedMore;
  bool headDone = false;
  std::string failure;
  int status = 0;
  Fields fields;
  std::string body;
  bool operator==(const Outcome&) const = default;
};

// Feeds `in` in the pieces that `cuts` (ascending offsets) make, then the end when `end`.
Outcome read(std::string_view in, const std::vector<std::size_t>& cuts, bool end) {
  AnswerReader reader;
  std::size_t from = 0;
  State last = State::kNeedMore;
  std::string lastFailure;
  const auto feed = [&](std::string_view piece) {
    const State s = reader.Feed(piece);
    check(s == reader.state());
    // Once done or failed, the reader keeps its state and its failure.
    if (last != State::kNeedMore) check(s == last && reader.Failure() == lastFailure);
    last = s;
    lastFailure = reader.Failure();
  };
  for (std::size_t cut : cuts) {
    feed(in.substr(from, cut - from));
    from = cut;
  }
  feed(in.substr(from));
  if (end) {
    const State s = reader.FeedEnd();
    check(s == reader.state() && s != State::kNeedMore);
    if (last != State::kNeedMore) check(s == last && reader.Failure() == lastFailure);
  }

  Outcome out;
  out.state = reader.state();
  out.headDone = reader.HeadDone();
  out.failure = reader.Failure();
  check(out.failure.empty() == (out.state != State::kFailed));
  if (out.state == State::kNeedMore) return out;

  // More bytes, or the end, change nothing once the reader is done or failed.
  check(reader.Feed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") == out.state);
  check(reader.FeedEnd() == out.state);
  check(reader.HeadDone() == out.headDone && reader.Failure() == out.failure);

  if (out.state == State::kDone) {
    check(out.headDone);
    auto answer = reader.Take();
    out.status = answer.status;
    out.fields = std::move(answer.fields);
    out.body = std::move(answer.body);
    check(out.body.size() <= in.size());
    // Interim answers are skipped, so the final one is never one of them.
    check(out.status >= 0 && out.status <= 999);
    check(out.status < 100 || out.status >= 200 || out.status == 101);
    // RFC 9112 section 6.3: 1xx, 204 and 304 answers have no body.
    if (out.status / 100 == 1 || out.status == 204 || out.status == 304) check(out.body.empty());
  }
  return out;
}

// Whether `a` and `b`, the same bytes cut differently, agree as the header comment says.
bool agree(const Outcome& a, const Outcome& b) {
  if (a.state == State::kNeedMore || b.state == State::kNeedMore) return true;
  if (a.state != b.state) return false;
  if (a.state == State::kDone) return a == b;
  if (a.headDone != b.headDone) return false;
  return a.headDone || a.failure == b.failure;
}

// Where to cut an input too long to cut everywhere: near both ends, in the middle, around the
// end of the first head, and at an offset the input's bytes choose.
std::vector<std::size_t> someOffsets(std::string_view in) {
  const std::size_t n = in.size();
  std::vector<std::size_t> cuts = {1, 2, n / 3, n / 2, n - 2, n - 1};
  const std::size_t head = in.find("\r\n\r\n");
  if (head != std::string_view::npos) {
    for (std::size_t d = 0; d < 6; ++d) cuts.push_back(std::min(n, head + d));
  }
  std::size_t hash = 0;
  for (unsigned char c : in.substr(0, 64)) hash = hash * 131 + c;
  cuts.push_back(hash % (n + 1));
  return cuts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool end = (data[0] & 1) != 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Outcome whole = read(in, {}, end);
  // Without the end of the stream the reader may still wait; once it has settled, the end
  // changes nothing.
  const Outcome other = read(in, {}, !end);
  check(agree(whole, other));

  std::vector<std::size_t> cuts;
  if (in.size() <= kEveryOffset) {
    for (std::size_t cut = 0; cut <= in.size(); ++cut) cuts.push_back(cut);
  } else {
    cuts = someOffsets(in);
  }
  for (std::size_t cut : cuts) check(agree(read(in, {cut}, end), whole));
  // Three and four pieces: the head may then arrive in more than two parts.
  const std::size_t n = in.size();
  check(agree(read(in, {n / 3, n * 2 / 3}, end), whole));
  check(agree(read(in, {std::min<std::size_t>(n, 1), n / 2, n - std::min<std::size_t>(n, 1)}, end),
              whole));
  if (in.size() <= kByteByByte) {
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < in.size(); ++i) every.push_back(i);
    check(agree(read(in, every, end), whole));
  }
  return 0;
}
