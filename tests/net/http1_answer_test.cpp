// The HTTP/1.1 answer reader fed whole, one byte at a time and cut at every offset: the head's
// end, its faults, the forms it takes beyond Beast's, and the body's framings.
#include "net/http1_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dramlet::net {
namespace {

using State = Http1Answer::State;
using Fault = Http1Answer::Fault;

// Small enough for short test strings to reach the limit. The size cases below are counted against
// it: 17 bytes of status line, 3 of "X: ", 232 of filler and 4 of line ends make exactly 256, so a
// change here means new filler lengths there.
constexpr std::size_t kMaxHead = 256;

// Every way to cut `input`: whole, one byte at a time, and in two at each offset.
std::vector<std::vector<std::size_t>> everyCut(std::size_t size) {
  // The one empty list means no cut at all, so the whole input goes in as a single piece. For size
  // 3 the result is {}, {1}, {2} and {1, 2}. A cut at 0 or at size would only add an empty piece
  // and is left out.
  std::vector<std::vector<std::size_t>> cuts = {{}};
  std::vector<std::size_t> bytewise;
  for (std::size_t i = 1; i < size; ++i) {
    bytewise.push_back(i);
    cuts.push_back({i});
  }
  cuts.push_back(bytewise);
  return cuts;
}

// Feeds the head cut at `cuts` until the reader leaves kHead; returns how many bytes it took.
std::size_t feedHead(Http1Answer& answer, std::string_view input,
                     const std::vector<std::size_t>& cuts) {
  // Each cut is an offset into the input, not a length, so a piece runs from the previous cut to
  // this one.
  std::size_t from = 0, took = 0;
  // One turn more than there are cuts, because the last piece runs from the last cut to the end of
  // the input. Once the state changes no more pieces are offered, and the sum is what the reader
  // claimed for the head.
  for (std::size_t i = 0; i <= cuts.size() && answer.state() == State::kHead; ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : input.size();
    const std::string_view piece = input.substr(from, to - from);
    const std::size_t used = answer.FeedHead(piece);
    // A reader still inside the head must have taken the whole piece, since the next piece starts
    // at the cut and leftover bytes would be lost. Only the piece that ends the head or fails may
    // be taken in part. These are EXPECT checks because ASSERT needs a function that returns void.
    if (answer.state() == State::kHead) {
      EXPECT_EQ(used, piece.size());
    }
    EXPECT_LE(used, piece.size());
    took += used;
    from = to;
  }
  return took;
}

TEST(Http1Answer, ReadsTheHeadAndStopsAtItsEnd) {
  // A 101 or 204 is done at the end of its head, even where the 204 announces nine bytes. A 200
  // without a length stays in kBody. In the folded case the blanks on both sides of each fold
  // shrink to one space and the line holding just a tab adds nothing, so "a", "b" and "c" become
  // "a b c".
  const struct Case {
    const char* name;
    std::string head;
    State state;  // once the head is read
    int status;
    std::string reason;
    std::string folded;  // the value of X, when the head has one
  } cases[] = {
      {"body until the end", "HTTP/1.1 200 OK\r\nX: y\r\nx: second\r\n\r\n", State::kBody, 200,
       "OK", "y"},
      {"no body on 101", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
       State::kDone, 101, "Switching Protocols", ""},
      {"no body on 204", "HTTP/1.0 204 No Content\r\nContent-Length: 9\r\n\r\n", State::kDone, 204,
       "No Content", ""},
      {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", State::kDone, 200, "OK", ""},
      {"bare line feeds", "HTTP/1.1 200 OK\nX: y\n\n", State::kBody, 200, "OK", "y"},
      {"mixed line ends", "HTTP/1.1 200 OK\r\nX: y\n\r\n", State::kBody, 200, "OK", "y"},
      {"empty reason", "HTTP/1.1 200 \r\n\r\n", State::kBody, 200, "", ""},
      {"no blank before an empty reason", "HTTP/1.1 407\r\n\r\n", State::kBody, 407, "", ""},
      {"reason with tab and 8-bit bytes", "HTTP/1.1 403 Verboten\t\xC3\xBC\r\n\r\n", State::kBody,
       403, "Verboten\t\xC3\xBC", ""},
      {"folded value", "HTTP/1.1 200 OK\r\nX: a  \r\n \t b\r\n\t\r\n c\r\n\r\n", State::kBody, 200,
       "OK", "a b c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Four bytes that follow the head in the same stream. The count taken must equal the head's
    // size under every cut, which shows that the reader leaves what comes after the head to its
    // caller.
    const std::string input = c.head + "\x81\x02hi";
    for (const auto& cuts : everyCut(input.size())) {
      SCOPED_TRACE(testing::PrintToString(cuts));
      Http1Answer answer(kMaxHead);
      ASSERT_EQ(feedHead(answer, input, cuts), c.head.size());
      ASSERT_EQ(answer.state(), c.state);
      EXPECT_EQ(answer.Status(), c.status);
      EXPECT_EQ(answer.Reason(), c.reason);
      // The name is matched without regard to case and the first field wins: with "X: y" and then
      // "x: second" the answer is "y".
      EXPECT_EQ(answer.Field("X").value_or(""), c.folded);
      // A finished head takes nothing more.
      EXPECT_EQ(answer.FeedHead("HTTP/1.1 200 OK\r\n\r\n"), 0u);
    }
  }
}

TEST(Http1Answer, FieldsByNameAndToken) {
  Http1Answer answer(kMaxHead);
  const std::string head =
      "HTTP/1.1 101 X\r\nConnection: keep-alive, \tUPGRADE\r\nUpgrade: h2c\r\nupgrade: WebSocket"
      "\r\nX-Empty:\r\n\r\n";
  ASSERT_EQ(answer.FeedHead(head), head.size());
  // Two fields share this name in different case. Field gives the first of them, "h2c".
  EXPECT_EQ(answer.Field("UPGRADE").value_or("?"), "h2c");
  EXPECT_EQ(answer.Field("x-empty").value_or("?"), "");
  // An absent field is nullopt, while a field with nothing after its colon is an empty string; the
  // "?" fallback above keeps the two apart.
  EXPECT_EQ(answer.Field("Missing"), std::nullopt);
  EXPECT_TRUE(answer.HasToken("connection", "upgrade"));
  // The token stands in the second Upgrade field, so the search has to go through all fields of
  // that name and not stop at the one Field returns.
  EXPECT_TRUE(answer.HasToken("Upgrade", "websocket"));
  // A token must match whole: "keep" is just the start of "keep-alive".
  EXPECT_FALSE(answer.HasToken("Connection", "keep"));
  std::string all;
  // The walk gives the fields in the order received, with names and values spelled as sent and
  // repeated names kept separate.
  answer.ForEachField([&](std::string_view name, std::string_view value) {
    all.append(name).append("=").append(value).append(";");
  });
  EXPECT_EQ(all, "Connection=keep-alive, \tUPGRADE;Upgrade=h2c;upgrade=WebSocket;X-Empty=;");
}

TEST(Http1Answer, NamesWhatIsWrongWithAHead) {
  // The count in each case shows when the fault is found. "HTTP/2 200" fails after its own 12
  // bytes. The line "broken" ends at byte 31, but the fault comes at 33, after the empty line, and
  // the "tail" behind it stays untaken. An oversized head fails on byte 257, the first one over
  // the limit, and has no line to show.
  const struct Case {
    const char* name;
    std::string input;
    Fault fault;
    std::size_t took;  // bytes taken, up to the end of the line or head judged
    std::string line;
  } cases[] = {
      // The status line is judged before the head ends.
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\nmore", Fault::kVersion, 21, "SSH-2.0-OpenSSH_9.2"},
      {"HTTP/2", "HTTP/2 200\r\n", Fault::kVersion, 12, "HTTP/2 200"},
      {"HTTP/1.2", "HTTP/1.2 200 OK\r\n", Fault::kVersion, 17, "HTTP/1.2 200 OK"},
      {"short line", "HTTP\n", Fault::kVersion, 5, "HTTP"},
      {"empty first line", "\r\nHTTP/1.1 200 OK\r\n\r\n", Fault::kVersion, 2, ""},
      {"two digit status", "HTTP/1.1 20 OK\r\n", Fault::kStatus, 16, "HTTP/1.1 20 OK"},
      {"two blanks before the status", "HTTP/1.1  200 OK\r\n", Fault::kStatus, 18,
       "HTTP/1.1  200 OK"},
      {"control in reason", "HTTP/1.1 200 O\x1bK\r\n", Fault::kStatusLine, 18,
       "HTTP/1.1 200 O\x1bK"},
      // Fields are judged once the head has ended.
      {"field without colon", "HTTP/1.1 200 OK\r\nX: y\r\nbroken\r\n\r\ntail", Fault::kField, 33,
       "broken"},
      {"space in field name", "HTTP/1.1 200 OK\r\nX Y: v\r\n\r\n", Fault::kField, 27, "X Y: v"},
      {"control in field", "HTTP/1.1 200 OK\r\nX: a\x01\r\n\r\n", Fault::kField, 26, "X: a\x01"},
      {"lone carriage return", "HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n", Fault::kField, 27, "X: a\rb"},
      {"fold without a field", "HTTP/1.1 200 OK\r\n X: a\r\n\r\n", Fault::kField, 26, " X: a"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       Fault::kField, 57, "Content-Length: 2"},
      {"length and chunks",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", Fault::kField,
       66, "Transfer-Encoding: chunked"},
      {"endless head", "HTTP/1.1 200 OK\r\nX: " + std::string(300, 'a'), Fault::kHeadTooLarge,
       kMaxHead + 1, ""},
      {"head one byte too large", "HTTP/1.1 200 OK\r\nX: " + std::string(233, 'a') + "\r\n\r\n",
       Fault::kHeadTooLarge, kMaxHead + 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& cuts : everyCut(c.input.size())) {
      SCOPED_TRACE(testing::PrintToString(cuts));
      Http1Answer answer(kMaxHead);
      EXPECT_EQ(feedHead(answer, c.input, cuts), c.took);
      ASSERT_EQ(answer.state(), State::kFailed);
      EXPECT_EQ(answer.fault(), c.fault);
      EXPECT_EQ(answer.FaultLine(), c.line);
      // No status is given out after a fault, even where the status line itself was a good "200
      // OK" and a later field was bad.
      EXPECT_EQ(answer.Status(), 0);
      // A failure is final: a well-formed head offered afterwards is not taken and does not revive
      // the reader.
      EXPECT_EQ(answer.FeedHead("HTTP/1.1 200 OK\r\n\r\n"), 0u);
      EXPECT_EQ(answer.state(), State::kFailed);
    }
  }
  // The largest head taken.
  Http1Answer answer(kMaxHead);
  // One filler byte less than the failing case above, so both sides of the limit are pinned: 256
  // bytes pass and 257 fail.
  const std::string largest = "HTTP/1.1 200 OK\r\nX: " + std::string(232, 'a') + "\r\n\r\n";
  ASSERT_EQ(largest.size(), kMaxHead);
  EXPECT_EQ(answer.FeedHead(largest), kMaxHead);
  EXPECT_EQ(answer.state(), State::kBody);
}

TEST(Http1Answer, ReadsTheBodyInAnyPieces) {
  // Longer than the 1024 bytes kept, so one case can show that the framing counts all 3000 bytes
  // while Body holds just the first 1024.
  const std::string big(3000, 'z');
  // Chunk sizes are hexadecimal: in the second case "3" brings "abc" and "A" brings ten digits,
  // while the extension and the trailer leave no trace in the body. Bytes received before a fault
  // stay readable, as with "ab". Unlike in the head, a bare line feed does not end a chunk size
  // line, so that reader is still waiting when the stream ends and reports a body cut short.
  const struct Case {
    const char* name;
    std::string head;
    std::string body;
    bool end;  // the stream ends after the bytes
    std::size_t keep;
    State state;
    Fault fault;
    std::string want;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello, and more", false, 1024,
       State::kDone, Fault::kNone, "hello"},
      {"chunks with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n", false, 1024, State::kDone,
       Fault::kNone, "abc0123456789"},
      {"only the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "0\r\n\r\n",
       false, 1024, State::kDone, Fault::kNone, ""},
      {"until the end of the stream", "HTTP/1.1 404 X\r\n\r\n", "all of it", true, 1024,
       State::kDone, Fault::kNone, "all of it"},
      {"still coming", "HTTP/1.1 404 X\r\n\r\n", "all of it", false, 1024, State::kBody,
       Fault::kNone, "all of it"},
      {"kept up to a cap", "HTTP/1.1 403 X\r\nContent-Length: 3000\r\n\r\n", big, false, 1024,
       State::kDone, Fault::kNone, big.substr(0, 1024)},
      {"cut short in the length", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", "short", true,
       1024, State::kFailed, Fault::kBodyCutShort, "short"},
      {"cut short in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "9\r\nab",
       true, 1024, State::kFailed, Fault::kBodyCutShort, "ab"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "zz\r\n", false,
       1024, State::kFailed, Fault::kBody, ""},
      {"chunk longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "2\r\nabXY\r\n", false, 1024, State::kFailed, Fault::kBody, "ab"},
      {"chunk size ended by a bare LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "2\nab\n0\n\n", true, 1024, State::kFailed, Fault::kBodyCutShort, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cuts fall within the first 40 bytes, and the last piece carries the rest. Without this bound
    // the 3000-byte body would be fed in 3001 different ways.
    for (const auto& cuts : everyCut(std::min<std::size_t>(c.body.size(), 40))) {
      SCOPED_TRACE(testing::PrintToString(cuts));
      Http1Answer answer(kMaxHead);
      answer.KeepBodyBytes(c.keep);
      // The head goes in whole here, as its cuts are covered above. The body can be fed only after
      // it, since the head's fields decide the framing.
      ASSERT_EQ(answer.FeedHead(c.head), c.head.size());
      std::size_t from = 0;
      // The loop does not stop when the reader finishes. In the first case the pieces after
      // "hello" are still offered, and they must change neither the state nor the body.
      for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : c.body.size();
        answer.FeedBody(std::string_view(c.body).substr(from, to - from));
        from = to;
      }
      // The end of the stream completes a body that has no announced length, but it is a fault
      // while a length or a chunk is still open.
      if (c.end) answer.FeedEnd();
      EXPECT_EQ(answer.state(), c.state);
      EXPECT_EQ(answer.fault(), c.fault);
      EXPECT_EQ(answer.Body(), c.want);
    }
  }
}

TEST(Http1Answer, EndOfStreamInTheHead) {
  Http1Answer answer(kMaxHead);
  // The stream stops inside a field name, so the head is neither complete nor malformed. That gets
  // a fault of its own, apart from a body cut short.
  answer.FeedHead("HTTP/1.1 200 OK\r\nContent-Le");
  answer.FeedEnd();
  EXPECT_EQ(answer.state(), State::kFailed);
  EXPECT_EQ(answer.fault(), Fault::kHeadCutShort);
}

}  // namespace
}  // namespace dramlet::net
