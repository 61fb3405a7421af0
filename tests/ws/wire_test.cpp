// The frame parser and writer and the handshake answer parser, fed whole, split at every
// offset and one byte at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frames.h"
#include "ws/internal/frame.h"
#include "ws/internal/handshake.h"

namespace dramlet::ws::internal {
namespace {

using testing::ServerFrame;

// Everything the parser reports for `input` fed in pieces (cut at `cuts`, or every `step`
// bytes), as one text per event, up to the first failure.
std::vector<std::string> Events(std::string_view input, const std::vector<std::size_t>& cuts,
                                std::size_t step = 0) {
  FrameParser p;
  std::vector<std::string> out;
  std::string data;  // payload pieces of one frame, joined
  bool failed = false;
  // Calls Next until the parser wants more input, so one Feed can yield several events. Once
  // `failed` is set, later calls do nothing and no event is recorded after the failure.
  auto drain = [&] {
    while (!failed) {
      switch (p.Next()) {
        case FrameParser::Event::kNeedMore:
          return;
        case FrameParser::Event::kDataHeader:
          out.push_back("header " + std::to_string(static_cast<int>(p.opcode())) +
                        (p.fin() ? " fin " : " more ") + std::to_string(p.length()));
          // Cleared at each data header, so fragments of one message are reported separately,
          // while a control frame between them leaves `data` alone.
          data.clear();
          break;
        case FrameParser::Event::kPayload:
          // How many pieces a payload comes in depends on the cuts; joining them keeps the result
          // the same for each way of feeding.
          data.append(p.payload());
          break;
        case FrameParser::Event::kFrameEnd:
          out.push_back("end " + data);
          break;
        case FrameParser::Event::kControl:
          out.push_back("control " + std::to_string(static_cast<int>(p.opcode())) + " " +
                        std::string(p.payload()));
          break;
        case FrameParser::Event::kFault:
          out.push_back("fault " + p.faults());
          failed = true;
          return;
        case FrameParser::Event::kTooLong:
          out.push_back("too long");
          failed = true;
          return;
      }
    }
  };
  // `cuts` must be ascending offsets within the input, as each piece runs from the previous cut to
  // the next.
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    p.Feed(input.substr(from, cut - from));
    drain();
    from = cut;
  }
  if (step > 0) {
    for (; from < input.size(); from += step) {
      p.Feed(input.substr(from, step));
      drain();
    }
  }
  // Feeds what the cuts left over, which is the whole input when there are none. Stepping can
  // carry `from` past the end (7 bytes by 2 stops at 8), where substr would throw, hence the
  // check.
  if (from < input.size()) p.Feed(input.substr(from));
  drain();
  return out;
}

TEST(FrameParserTest, SameEventsHoweverTheBytesArrive) {
  // More than 65535 bytes, so ServerFrame has to use the eight-byte length.
  const std::string big(70000, 'b');
  const struct {
    const char* name;
    // Inputs with NUL bytes are given an explicit size, since a plain literal would end at the
    // first NUL. The close reason "bye" is a separate literal because its b would otherwise be
    // read as part of the hex escape before it.
    std::string input;
    // Faults found in one header are joined in one event: 0x09 with 126 bytes is a ping that is
    // both too long and without FIN. Close codes are big-endian, so 03 ee is 1006, which is
    // refused, and 0f a0 is 4000, which passes.
    std::vector<std::string> want;
  } cases[] = {
      {"text", ServerFrame(0x81, "hello"), {"header 1 fin 5", "end hello"}},
      {"empty binary", ServerFrame(0x82, ""), {"header 2 fin 0", "end "}},
      {"16-bit length",
       ServerFrame(0x82, std::string(300, 'm')),
       {"header 2 fin 300", "end " + std::string(300, 'm')}},
      {"64-bit length", ServerFrame(0x82, big), {"header 2 fin 70000", "end " + big}},
      {"fragments with a ping between",
       ServerFrame(0x01, "he") + ServerFrame(0x89, "p") + ServerFrame(0x00, "l") +
           ServerFrame(0x80, "lo"),
       {"header 1 more 2", "end he", "control 9 p", "header 0 more 1", "end l", "header 0 fin 2",
        "end lo"}},
      {"pong and close",
       ServerFrame(0x8A, "") + ServerFrame(0x88,
                                           "\x03\xe8"
                                           "bye"),
       {"control 10 ",
        "control 8 \x03\xe8"
        "bye"}},
      {"close with one byte", ServerFrame(0x88, "x"), {"control 8 x"}},
      {"close with a private code", ServerFrame(0x88, "\x0f\xa0"), {"control 8 \x0f\xa0"}},
      {"faults of one header together",
       ServerFrame(0xFF, ""),
       {"fault RSV1 set, RSV2 set, RSV3 set, bad opcode 15"}},
      {"faults after a good frame",
       ServerFrame(0x81, "ok") + ServerFrame(0x09, std::string(126, 'x')),
       {"header 1 fin 2", "end ok", "fault len > 125 for control, FIN not set on control"}},
      {"masked", std::string("\x81\x81\x00\x00\x00\x00x", 7), {"fault bad MASK"}},
      {"continuation first", ServerFrame(0x80, "x"), {"fault continuation after FIN"}},
      {"data inside a message",
       ServerFrame(0x02, "x") + ServerFrame(0x82, "y"),
       {"header 2 more 1", "end x", "fault data before FIN"}},
      {"bad close code", ServerFrame(0x88, "\x03\xee"), {"fault bad close code 1006"}},
      {"close reason not utf8",
       ServerFrame(0x88, "\x03\xe8\xc3\x28"),
       {"fault invalid utf8 payload in close frame"}},
      {"length top bit", std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10), {"too long"}},
      {"nothing after a fault",
       ServerFrame(0xC1, "") + ServerFrame(0x81, "never"),
       {"fault RSV1 set"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Events(c.input, {}), c.want);
    // Every single split point, then single bytes.
    const std::size_t n = std::min<std::size_t>(c.input.size(), 400);
    // Starts at 1 and stops before the end, so both pieces hold at least one byte. The assert
    // leaves the test at the first bad split instead of reporting hundreds.
    for (std::size_t at = 1; at < n; ++at) {
      std::vector<std::string> got = Events(c.input, {at});
      // Payload pieces are joined per frame, so the events match exactly.
      ASSERT_EQ(got, c.want) << "split at " << at;
    }
    EXPECT_EQ(Events(c.input, {}, 1), c.want);
  }
}

TEST(FrameParserTest, StaysFailed) {
  FrameParser p;
  // 0x83 is FIN with opcode 3, which is reserved. The string is a temporary that is gone before
  // Next runs, so the parser cannot rely on the caller's bytes.
  p.Feed(ServerFrame(0x83, ""));
  EXPECT_EQ(p.Next(), FrameParser::Event::kFault);
  // A valid frame after the fault must change neither the event nor the fault text.
  p.Feed(ServerFrame(0x81, "fine"));
  EXPECT_EQ(p.Next(), FrameParser::Event::kFault);
  EXPECT_EQ(p.faults(), "bad opcode 3");
}

// Unmasks a client frame the way a server does (RFC 6455 section 5.3).
struct Parsed {
  std::uint8_t byte0;
  bool masked;
  // The length the header announces, kept apart from payload.size() so that the test can check
  // each of them.
  std::uint64_t length;
  std::string payload;
};
// Expects exactly one complete, masked frame: the four mask bytes are taken without looking at
// `masked`, and the payload is whatever follows them, so surplus bytes would show up in it.
Parsed ParseClientFrame(const std::string& f) {
  Parsed p{static_cast<std::uint8_t>(f[0]), (f[1] & 0x80) != 0, 0, ""};
  std::size_t at = 2;
  p.length = f[1] & 0x7f;
  if (p.length == 126 || p.length == 127) {
    const std::size_t n = p.length == 126 ? 2 : 8;
    p.length = 0;
    // The cast matters where char is signed: a byte such as 0xff would otherwise be sign-extended
    // and set all the higher bits of the length.
    for (std::size_t i = 0; i < n; ++i)
      p.length = (p.length << 8) | static_cast<std::uint8_t>(f[at + i]);
    at += n;
  }
  const std::string mask = f.substr(at, 4);
  at += 4;
  p.payload = f.substr(at);
  for (std::size_t i = 0; i < p.payload.size(); ++i) p.payload[i] ^= mask[i & 3];
  return p;
}

TEST(AppendFrameTest, MasksAndPicksTheShortestLength) {
  const std::uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  // 125 and 126, then 65535 and 65536, are the two sides of each change in length form; 1 and 9
  // end in the middle of the four-byte mask.
  for (std::size_t size : {0, 1, 9, 125, 126, 65535, 65536}) {
    SCOPED_TRACE(size);
    std::string payload(size, '\0');
    // Neighbouring bytes differ and the pattern repeats only after 256, so a mask applied at the
    // wrong offset is noticed.
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7);
    std::string f;
    // The size 1 case doubles as the one without FIN, hence 0x02 instead of 0x82 below.
    AppendFrame(f, Opcode::kBinary, size != 1, payload, mask);
    const std::size_t header = size <= 125 ? 2 : size <= 65535 ? 4 : 10;
    // The 4 is the mask: 126 payload bytes make 4 + 4 + 126 = 134.
    EXPECT_EQ(f.size(), header + 4 + size);
    const Parsed p = ParseClientFrame(f);
    EXPECT_EQ(p.byte0, size != 1 ? 0x82 : 0x02);
    EXPECT_TRUE(p.masked);
    EXPECT_EQ(p.length, size);
    // Compared as a bool so that a failure does not print up to 65536 binary bytes.
    EXPECT_TRUE(p.payload == payload);
  }
}

TEST(CloseTest, TextsAndPayloads) {
  const struct {
    int code;
    std::string reason;
    // Codes without a known name, here 1012 and 4000, get no parentheses, and the colon appears
    // only with a reason.
    std::string text;
  } cases[] = {
      {1000, "", "websocket: close 1000 (normal)"},
      {1001, "", "websocket: close 1001 (going away)"},
      {1002, "x", "websocket: close 1002 (protocol error): x"},
      {1003, "", "websocket: close 1003 (unsupported data)"},
      {1005, "", "websocket: close 1005 (no status)"},
      {1006, "unexpected EOF", "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {1007, "", "websocket: close 1007 (invalid payload data)"},
      {1008, "", "websocket: close 1008 (policy violation)"},
      {1009, "", "websocket: close 1009 (message too big)"},
      {1010, "", "websocket: close 1010 (mandatory extension missing)"},
      {1011, "restarting", "websocket: close 1011 (internal server error): restarting"},
      {1012, "", "websocket: close 1012"},
      {1015, "", "websocket: close 1015 (TLS handshake error)"},
      {4000, "", "websocket: close 4000"},
  };
  for (const auto& c : cases) {
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ((CloseError{c.code, c.reason}.Text()), c.text);
  }
  EXPECT_EQ(ClosePayload(1000, ""), std::string("\x03\xe8", 2));
  EXPECT_EQ(ClosePayload(1002, "bad MASK"), std::string("\x03\xea", 2) + "bad MASK");
  // 1005 stands for a close without a status and must not be sent, so the payload is empty and the
  // reason is dropped.
  EXPECT_EQ(ClosePayload(1005, "ignored"), "");
}

TEST(HandshakeTest, RequestAndAccept) {
  // The example of RFC 6455 section 1.3.
  EXPECT_EQ(AcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const std::string key = NewKey();
  // 16 bytes in base64 take six groups of four characters, the last padded with "==".
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(key.substr(22), "==");
  EXPECT_NE(NewKey(), key);
  EXPECT_EQ(
      UpgradeRequest("/a%20b?c", "h:1", "k"),
      "GET /a%20b?c HTTP/1.1\r\nHost: h:1\r\nUser-Agent: " + std::string(dramlet::kUserAgent) +
          "\r\n"
          "Connection: Upgrade\r\nSec-WebSocket-Key: k\r\nSec-WebSocket-Version: 13\r\n"
          "Upgrade: websocket\r\n\r\n");
}

TEST(AnswerParserTest, StopsAtTheEndOfTheHeadInAnyPieces) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // One line ends in a bare LF and one header is folded over two lines; both have to be accepted.
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\nConnection: Upgrade\r\n"
      "X-Folded: a\r\n  b\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  // A text frame right behind the head, as when both arrive in one read; the parser must leave it
  // unconsumed.
  const std::string input = head + "\x81\x02hi";
  for (std::size_t step : {input.size(), std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
    SCOPED_TRACE(step);
    AnswerParser p;
    std::string rest;
    for (std::size_t at = 0; at < input.size(); at += step) {
      const std::string_view piece = std::string_view(input).substr(at, step);
      const std::size_t used = p.Feed(piece);
      if (p.state() != AnswerParser::State::kNeedMore) {
        // What the client would have to pass on to the frame parser: the unused tail of this piece
        // plus the input not yet fed.
        rest = std::string(piece.substr(used)) + input.substr(at + piece.size());
        break;
      }
      // Until the head is complete each piece must be used up, because the loop moves on by a full
      // step and would lose the remainder.
      EXPECT_EQ(used, piece.size());
    }
    EXPECT_EQ(p.state(), AnswerParser::State::kDone);
    EXPECT_EQ(rest, "\x81\x02hi");
    EXPECT_EQ(p.StatusCode(), 101);
    // The lookup ignores case, and the fold with its indentation shrinks to one blank.
    EXPECT_EQ(p.Header("x-folded").value_or("?"), "a b");
    EXPECT_TRUE(CheckAnswer(p, key).ok());
  }
}

TEST(AnswerParserTest, HeadOverTheLimitFails) {
  AnswerParser p;
  p.Feed("HTTP/1.1 200 OK\r\n");
  const std::string line = "X: " + std::string(1000, 'x') + "\r\n";
  // Each line is 1005 bytes. With the 17-byte status line, 65 of them make 65342 and the 66th
  // passes 65536, so 70 rounds are enough and the loop ends early on failure.
  for (int i = 0; i < 70 && p.state() == AnswerParser::State::kNeedMore; ++i) p.Feed(line);
  EXPECT_EQ(p.state(), AnswerParser::State::kFailed);
  EXPECT_EQ(p.error(), "websocket: handshake answer head over 65536 bytes");
  // A line without its end counts too.
  AnswerParser q;
  q.Feed("HTTP/1.1 200 OK\r\nX: ");
  q.Feed(std::string(70000, 'y'));
  EXPECT_EQ(q.state(), AnswerParser::State::kFailed);
}

TEST(AnswerParserTest, MalformedHeadsAreNamed) {
  const struct {
    const char* name;
    std::string head;
    // Two blanks leave an empty status code, which is quoted as such. A control character in the
    // status line is shown escaped, but one in a header field appears raw.
    std::string error;
  } cases[] = {
      {"no blank after the version", "HTTP/1.1\r\n\r\n", "malformed HTTP response \"HTTP/1.1\""},
      {"version", "HTTP/2 101 Switching\r\n\r\n", "malformed HTTP version \"HTTP/2\""},
      {"two blanks before the status", "HTTP/1.1  101 Switching\r\n\r\n",
       "malformed HTTP status code \"\""},
      {"control in reason", "HTTP/1.1 101 A\x7f\r\n\r\n",
       "malformed HTTP response \"HTTP/1.1 101 A\\x7f\""},
      {"control in a field", "HTTP/1.1 101 A\r\nUpgrade: web\x01socket\r\n\r\n",
       "malformed MIME header line: Upgrade: web\x01socket"},
      {"two lengths", "HTTP/1.1 101 A\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "malformed MIME header line: Content-Length: 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerParser p;
    p.Feed(c.head);
    EXPECT_EQ(p.state(), AnswerParser::State::kFailed);
    EXPECT_EQ(p.error(), c.error);
  }
}

TEST(BodyCollectorTest, FramingsAndTheCap) {
  // Larger than the 1024 bytes the collector keeps.
  const std::string big(3000, 'z');
  const struct {
    const char* name;
    std::string head;
    std::string bytes;
    std::string want;
    // Whether the collector can tell by itself that the body is over. With neither a length nor
    // chunks only the end of the connection shows that, so it stays false.
    bool done;
  } cases[] = {
      {"length", "HTTP/1.1 404 X\r\nContent-Length: 3\r\n\r\n", "abcdef", "abc", true},
      {"length over the cap", "HTTP/1.1 404 X\r\nContent-Length: 3000\r\n\r\n", big,
       big.substr(0, 1024), true},
      {"until the end", "HTTP/1.1 404 X\r\n\r\n", "abc", "abc", false},
      {"chunked", "HTTP/1.1 404 X\r\nTransfer-Encoding: chunked\r\n\r\n",
       "3\r\nabc\r\nA;x=y\r\n0123456789\r\n0\r\n\r\n", "abc0123456789", true},
      // A chunk size line must end in CRLF: without one the collection waits for more.
      {"chunked bare LF", "HTTP/1.1 404 X\r\nTransfer-Encoding: chunked\r\n\r\n", "2\nab\n0\n\n",
       "", false},
      {"chunked malformed", "HTTP/1.1 404 X\r\nTransfer-Encoding: chunked\r\n\r\n", "2\r\nabXY\r\n",
       "ab", true},
      {"no body for 101", "HTTP/1.1 101 X\r\n\r\n", "abc", "", true},
      {"no body for 304", "HTTP/1.1 304 X\r\nContent-Length: 3\r\n\r\n", "abc", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerParser head;
    // The head must be consumed exactly, as the body is fed separately from `bytes`.
    ASSERT_EQ(head.Feed(c.head), c.head.size());
    ASSERT_EQ(head.state(), AnswerParser::State::kDone);
    // The same parsed head serves both runs, each with a new collector.
    for (std::size_t step : {c.bytes.size(), std::size_t{1}}) {
      BodyCollector body(head);
      for (std::size_t at = 0; at < c.bytes.size(); at += step) {
        // Feeding goes on after the body is complete: with length 3, the bytes d, e and f of
        // "abcdef" arrive late and must not be added.
        body.Feed(std::string_view(c.bytes).substr(at, step));
      }
      EXPECT_EQ(body.Body(), c.want);
      EXPECT_EQ(body.Done(), c.done);
    }
  }
}

}  // namespace
}  // namespace dramlet::ws::internal
