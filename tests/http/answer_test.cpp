// The answer reader fed in every split of its input, and gzip decoding.
#include "http/internal/answer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "http/internal/gzip.h"
#include "test_server.h"

namespace dramlet::http::internal {
namespace {

struct Outcome {
  AnswerReader::State state;
  bool headDone = false;
  std::string failure = {};
  int status = 0;
  std::string body = {};
  bool operator==(const Outcome&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "{state " << static_cast<int>(o.state) << ", headDone " << o.headDone
              << ", failure \"" << o.failure << "\", status " << o.status << ", body \"" << o.body
              << "\"}";
  }
};

constexpr std::size_t kWhole = std::string_view::npos;
constexpr std::size_t kBytewise = kWhole - 1;

// Feeds `bytes` whole, one byte at a time, or cut in two at `cut`, then the end when `end`.
Outcome read(std::string_view bytes, std::size_t cut, bool end) {
  AnswerReader reader;
  if (cut == kWhole) {
    reader.Feed(bytes);
  } else if (cut == kBytewise) {
    for (const char c : bytes) reader.Feed(std::string_view(&c, 1));
  } else {
    reader.Feed(bytes.substr(0, cut));
    reader.Feed(bytes.substr(cut));
  }
  if (end) reader.FeedEnd();
  Outcome out{reader.state(), reader.HeadDone(), reader.Failure()};
  if (out.state == AnswerReader::State::kDone) {
    const WireAnswer answer = reader.Take();
    out.status = answer.status;
    out.body = answer.body;
  }
  return out;
}

TEST(AnswerReader, GivesTheSameAnswerWhereverTheBytesAreCut) {
  using State = AnswerReader::State;
  const struct Case {
    const char* name;
    std::string bytes;
    bool end;  // the stream ends after the bytes
    Outcome want;
  } cases[] = {
      {"content length",
       "HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nhello",
       false,
       {State::kDone, true, "", 201, "hello"}},
      {"chunked with an extension and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\n"
       "T: 1\r\n\r\n",
       false,
       {State::kDone, true, "", 200, "abcde"}},
      {"until the end of the stream",
       "HTTP/1.1 200 OK\r\n\r\nall of it",
       true,
       {State::kDone, true, "", 200, "all of it"}},
      {"interim answers skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       false,
       {State::kDone, true, "", 200, "ok"}},
      {"only the last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       false,
       {State::kDone, true, "", 200, ""}},
      {"bare line feeds, no blank before an empty reason, a long folded value",
       "HTTP/1.1 200\nContent-Length: 2\nX: " + std::string(5000, 'a') + "\n " +
           std::string(5000, 'b') + "\n\nok",
       false,
       {State::kDone, true, "", 200, "ok"}},
      {"control in a field",
       "HTTP/1.1 200 OK\r\nX: a\x01\r\nContent-Length: 2\r\n\r\nok",
       false,
       {State::kFailed, false, "malformed HTTP response"}},
      {"no body on 204",
       "HTTP/1.1 204 No Content\r\n\r\n",
       false,
       {State::kDone, true, "", 204, ""}},
      {"cut short in the body",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort",
       true,
       {State::kFailed, true, "unexpected end of body"}},
      {"cut short in a chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nab",
       true,
       {State::kFailed, true, "unexpected end of body"}},
      {"cut short in the head",
       "HTTP/1.1 200 OK\r\nContent-Le",
       true,
       {State::kFailed, false, "malformed HTTP response"}},
      {"not HTTP",
       "SSH-2.0-OpenSSH\r\n\r\n",
       false,
       {State::kFailed, false, "malformed HTTP response"}},
      {"bad chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       false,
       {State::kFailed, true, "malformed HTTP response body"}},
      {"nothing at all",
       "",
       true,
       {State::kFailed, false, "server closed the connection without answering"}},
      {"waiting for more",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nsho",
       false,
       {State::kNeedMore, true, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.bytes, kWhole, c.end), c.want);
    EXPECT_EQ(read(c.bytes, kBytewise, c.end), c.want);
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      SCOPED_TRACE(cut);
      ASSERT_EQ(read(c.bytes, cut, c.end), c.want);
    }
  }
}

TEST(AnswerReader, RefusesAnEndlessHead) {
  AnswerReader reader;
  reader.Feed("HTTP/1.1 200 OK\r\n");
  const std::string field = "X: " + std::string(1000, 'a') + "\r\n";
  AnswerReader::State state = AnswerReader::State::kNeedMore;
  for (int i = 0; i < 2000 && state == AnswerReader::State::kNeedMore; ++i) {
    state = reader.Feed(field);
  }
  EXPECT_EQ(state, AnswerReader::State::kFailed);
  EXPECT_EQ(reader.Failure(), "malformed HTTP response");
}

TEST(Gunzip, DecodesMembersAndRefusesDamage) {
  const std::string one = testing::Gzip("hello ");
  const std::string two = testing::Gzip("world");
  const struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {"one member", one, "hello "},
      {"two members", one + two, "hello world"},
      {"empty", "", ""},
      {"cut short", one.substr(0, one.size() - 3), std::nullopt},
      {"bytes after the member", one + "junk", std::nullopt},
      {"not gzip", "plain text", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Gunzip(c.body);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "bad gzip data");
    }
  }
}

}  // namespace
}  // namespace dramlet::http::internal
