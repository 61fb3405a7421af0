/*
 * Exercises the byte-level side of talking to proxies: incremental parsers for the HTTP CONNECT
 * answer and the SOCKS5 reply, and the builders of the requests sent to them. The parsers receive
 * bytes in arbitrary pieces, report how many they used and must stop exactly where the proxy's
 * answer ends, since what follows belongs to the tunnel. The parser tables are therefore run
 * through a helper that cuts each input in many ways and expects the same outcome each time. The
 * request builders are compared byte for byte, including the sizes at which they must refuse.
 */
#include "net/internal/proxy_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dramlet::net::internal {
namespace {

using namespace std::string_literals;

struct Outcome {
  ParseState state;
  // Total over all pieces, counted from the start of the input, not the count of the last Feed.
  std::size_t consumed;
};

// Feeds `input` cut at the given offsets, as a reader would: bytes the parser leaves unused
// are offered again with the next piece.
template <typename Parser>
Outcome feedPieces(Parser& parser, const std::string& input, const std::vector<std::size_t>& cuts) {
  std::size_t used = 0;
  std::size_t end = 0;
  ParseState state = ParseState::kNeedMore;
  // Runs up to cuts.size() + 1 times, the last piece ending at the end of the input, and stops as
  // soon as the parser is done or has failed. With cuts {4} on 10 bytes, a first Feed that uses 3
  // of its 4 bytes makes the second one start at offset 3.
  for (std::size_t i = 0; i <= cuts.size() && state == ParseState::kNeedMore; ++i) {
    end = i < cuts.size() ? cuts[i] : input.size();
    const Progress p = parser.Feed(std::string_view(input).substr(used, end - used));
    // A parser claiming more bytes than it was given would push `used` past `end` and spoil the
    // offsets of the next piece.
    EXPECT_LE(p.consumed, end - used);
    used += p.consumed;
    state = p.state;
  }
  return {state, used};
}

// Whole, one byte at a time, and split in two at every offset: all must agree with `check`.
template <typename Parser, typename Check>
void feedEveryWay(const std::string& input, Check check) {
  {
    SCOPED_TRACE("whole");
    Parser p;
    check(p, feedPieces(p, input, {}));
  }
  {
    SCOPED_TRACE("byte by byte");
    std::vector<std::size_t> cuts;
    // An input of n bytes gets n - 1 cuts and so n pieces. Each Feed sees one new byte, plus those
    // the parser left unused before.
    for (std::size_t i = 1; i < input.size(); ++i) cuts.push_back(i);
    Parser p;
    check(p, feedPieces(p, input, cuts));
  }
  // Each split needs a fresh parser, because a finished or failed one keeps its state. Together
  // with the two runs above, an input of n bytes is parsed n + 1 times, so long inputs make a row
  // noticeably slower.
  for (std::size_t cut = 1; cut < input.size(); ++cut) {
    SCOPED_TRACE("split at " + std::to_string(cut));
    Parser p;
    check(p, feedPieces(p, input, {cut}));
  }
}

TEST(ConnectAnswerParser, ReadsTheHeadAndStopsAtItsEnd) {
  // The head announces a body of 352 bytes, but the parser must finish at the empty line and leave
  // the body unread.
  const std::string tinyproxy407 =
      "HTTP/1.0 407 Proxy Authentication Required\r\n"
      "Server: tinyproxy/1.11.1\r\n"
      "Content-Type: text/html\r\n"
      "Proxy-Authenticate: Basic realm=\"Proxy\"\r\n"
      "Content-Length: 352\r\n"
      "Connection: close\r\n"
      "\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string after;  // bytes that follow the head and must stay unread
    int status;
    std::string reason;
  };
  // Lines may end in CRLF or a bare line feed, and the reason may be empty or absent along with
  // its blank. The long folded header makes a head of 6029 bytes that must be accepted, whereas
  // the 9020 bytes without an end in RejectsMalformedAnswers must be refused as too large.
  const Case cases[] = {
      {"tinyproxy success", "HTTP/1.0 200 Connection established\r\n\r\n", "\x16\x03\x01", 200,
       "Connection established"},
      {"headers", "HTTP/1.1 200 OK\r\nProxy-Agent: x/1\r\nVia: 1.1 p\r\n\r\n", "", 200, "OK"},
      {"folded header", "HTTP/1.1 200 OK\r\nX-A: a\r\n  b\r\n\r\n", "tail", 200, "OK"},
      {"long folded header",
       "HTTP/1.1 200 OK\r\nX-A: " + std::string(3000, 'a') + "\r\n " + std::string(3000, 'b') +
           "\r\n\r\n",
       "tail", 200, "OK"},
      {"bare line feeds", "HTTP/1.1 200 OK\nX: y\n\n", "tail", 200, "OK"},
      {"empty reason", "HTTP/1.1 200 \r\n\r\n", "", 200, ""},
      {"no reason", "HTTP/1.1 200\r\n\r\n", "", 200, ""},
      {"refusal with a body", tinyproxy407, "<html><head><title>407", 407,
       "Proxy Authentication Required"},
      {"reason with tab and 8-bit bytes", "HTTP/1.1 403 Verboten\t\xC3\xBC\r\n\r\n", "", 403,
       "Verboten\t\xC3\xBC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feedEveryWay<ConnectAnswerParser>(c.head + c.after, [&](ConnectAnswerParser& p, Outcome o) {
      // ASSERT_EQ returns from this lambda only, so the remaining ways of cutting the input still
      // run after a failure.
      ASSERT_EQ(o.state, ParseState::kDone) << p.Failure();
      // Must hold for each cut: one byte too many would be lost to the tunnel, one too few would
      // show up in it as stray data.
      EXPECT_EQ(o.consumed, c.head.size());
      EXPECT_EQ(p.StatusCode(), c.status);
      EXPECT_EQ(p.Reason(), c.reason);
    });
  }
}

TEST(ConnectAnswerParser, RejectsMalformedAnswers) {
  struct Case {
    const char* name;
    std::string input;
    std::string failure;
  };
  // The failure text has to be the same however the input is cut, so a parser may not report a
  // different fault just because a line arrived in parts. The status must have exactly three
  // digits and follow a single blank, and only versions 1.0 and 1.1 are accepted elsewhere in
  // these tables.
  const Case cases[] = {
      {"not http", "SSH-2.0-OpenSSH_9.2\r\n", "malformed status line"},
      {"http/2", "HTTP/2 200\r\n\r\n", "malformed status line"},
      {"http/1.x only", "HTTP/0.9 200 OK\r\n\r\n", "malformed status line"},
      {"two digit status", "HTTP/1.1 20 OK\r\n\r\n", "malformed status line"},
      {"four digit status", "HTTP/1.1 2000 OK\r\n\r\n", "malformed status line"},
      {"control in reason", "HTTP/1.1 200 O\x1bK\r\n\r\n", "malformed status line"},
      {"empty first line", "\r\nHTTP/1.1 200 OK\r\n\r\n", "malformed status line"},
      {"field without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", "malformed header field"},
      {"empty field name", "HTTP/1.1 200 OK\r\n: v\r\n\r\n", "malformed header field"},
      {"space in field name", "HTTP/1.1 200 OK\r\nX Y: v\r\n\r\n", "malformed header field"},
      {"control in field", "HTTP/1.1 200 OK\r\nX: a\x01\r\n\r\n", "malformed header field"},
      {"lone carriage return", "HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n", "malformed header field"},
      {"version after 1.1", "HTTP/1.2 200 OK\r\n\r\n", "malformed status line"},
      {"two blanks before the status", "HTTP/1.1  200 OK\r\n\r\n", "malformed status line"},
      {"fold without a field", "HTTP/1.1 200 OK\r\n X: a\r\n\r\n", "malformed header field"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "malformed header field"},
      {"endless head", "HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'a'), "answer head too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feedEveryWay<ConnectAnswerParser>(c.input, [&](ConnectAnswerParser& p, Outcome o) {
      EXPECT_EQ(o.state, ParseState::kFailed);
      EXPECT_EQ(p.Failure(), c.failure);
    });
  }
}

TEST(ConnectAnswerParser, WaitsForTheEmptyLineAndStaysFailed) {
  ConnectAnswerParser p;
  const Progress partial = p.Feed("HTTP/1.1 200 OK\r\nX: y\r\n\r");
  EXPECT_EQ(partial.state, ParseState::kNeedMore);
  // The status line takes 17 bytes, the field 6 and the lone carriage return 1. That last byte is
  // consumed too, so the parser has to remember it and a single "\n" completes the head.
  EXPECT_EQ(partial.consumed, 24u);
  EXPECT_EQ(p.Feed("\n").state, ParseState::kDone);
  // Once done, the parser takes nothing more: these bytes already belong to the tunnel.
  const Progress after = p.Feed("more");
  EXPECT_EQ(after.state, ParseState::kDone);
  EXPECT_EQ(after.consumed, 0u);

  ConnectAnswerParser failed;
  EXPECT_EQ(failed.Feed("HTTP/3 200\r\n").state, ParseState::kFailed);
  // Failure is final. Even a well-formed answer is left unconsumed and the first failure text is
  // kept.
  const Progress again = failed.Feed("HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(again.state, ParseState::kFailed);
  EXPECT_EQ(again.consumed, 0u);
  EXPECT_EQ(failed.Failure(), "malformed status line");
}

TEST(Socks5ReplyParser, ReadsEveryBoundAddressTypeAndStopsAtTheEnd) {
  struct Case {
    const char* name;
    std::string reply;
    std::uint8_t code;
    std::string bound;
  };
  // A reply is version, code, a reserved byte, address type, address and a big-endian port. In the
  // first row 0x1f90 is 31 * 256 + 144 = 8080. The s suffix is needed because the replies contain
  // zero bytes, at which a plain C string would end. A domain name carries its length in front and
  // may be empty, which gives ":443".
  const Case cases[] = {
      {"ipv4", "\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90"s, 0, "127.0.0.1:8080"},
      {"ipv6", "\x05\x00\x00\x04"s + std::string(15, '\0') + "\x01\x00\x50"s, 0, "[::1]:80"},
      {"domain name on failure", "\x05\x01\x00\x03\x09localhost\x00\x00"s, 1, "localhost:0"},
      {"empty domain name", "\x05\x04\x00\x03\x00\x01\xbb"s, 4, ":443"},
      {"refused with zero address", "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s, 5, "0.0.0.0:0"},
      {"reserved byte ignored", "\x05\x00\x7f\x01\x0a\x00\x00\x02\x00\x16"s, 0, "10.0.0.2:22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feedEveryWay<Socks5ReplyParser>(c.reply + "TUNNEL", [&](Socks5ReplyParser& p, Outcome o) {
      ASSERT_EQ(o.state, ParseState::kDone) << p.Failure();
      EXPECT_EQ(o.consumed, c.reply.size());
      EXPECT_EQ(p.Reply(), c.code);
      EXPECT_EQ(p.Bound(), c.bound);
    });
  }
}

TEST(Socks5ReplyParser, RejectsBadVersionsAndAddressTypesAndKeepsAnEarlyCode) {
  struct Case {
    const char* name;
    std::string input;
    std::string failure;
  };
  // The first byte is reported as a decimal number, so an HTTP answer starting with 'H' reads as
  // version 72.
  const Case cases[] = {
      {"socks4 answer", "\x00\x5a\x00\x00\x00\x00\x00\x00"s, "unexpected protocol version 0"},
      {"http answer", "HTTP/1.1 400 Bad Request\r\n\r\n", "unexpected protocol version 72"},
      {"unknown address type", "\x05\x00\x00\x07\x00\x00"s, "unknown address type 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feedEveryWay<Socks5ReplyParser>(c.input, [&](Socks5ReplyParser& p, Outcome o) {
      EXPECT_EQ(o.state, ParseState::kFailed);
      EXPECT_EQ(p.Failure(), c.failure);
    });
  }

  // The code is readable after two bytes, before the address has arrived. A caller can then name
  // the refusal even if the proxy closes in the middle of its reply.
  Socks5ReplyParser p;
  EXPECT_EQ(p.Feed("\x05\x05"s).state, ParseState::kNeedMore);
  EXPECT_EQ(p.Reply(), 5);
}

TEST(ProxyRequests, CarryTheTargetAndCredentials) {
  EXPECT_EQ(ConnectRequest("sim.example.com", 443, std::nullopt),
            "CONNECT sim.example.com:443 HTTP/1.1\r\nHost: sim.example.com:443\r\n\r\n");
  // An IPv6 target is bracketed in both the request line and Host. The Basic value is the Base64
  // of "us er:p@ss:w": 12 bytes become 16 characters with no padding. The colon inside the
  // password is harmless to the format, as only the first one separates.
  EXPECT_EQ(ConnectRequest("::1", 8443, Credentials{"us er", "p@ss:w"}),
            "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n"
            "Proxy-Authorization: Basic dXMgZXI6cEBzczp3\r\n\r\n");

  // The second byte counts the methods that follow: 0 is no authentication, 2 is user name and
  // password. Credentials add method 2 but do not withdraw method 0.
  EXPECT_EQ(Socks5Greeting(false), "\x05\x01\x00"s);
  EXPECT_EQ(Socks5Greeting(true), "\x05\x02\x00\x02"s);
  EXPECT_EQ(Socks5PasswordRequest({"user", "pw"}), "\x01\x04user\x02pw"s);
  // Each length travels in one byte, so 255 is the longest field and 256 yields no request at all
  // instead of a truncated one.
  EXPECT_EQ(Socks5PasswordRequest({std::string(256, 'u'), "pw"}), std::nullopt);
  EXPECT_EQ(Socks5PasswordRequest({"user", std::string(256, 'p')}), std::nullopt);

  EXPECT_EQ(Socks5ConnectRequest("10.1.2.3", 443), "\x05\x01\x00\x01\x0a\x01\x02\x03\x01\xbb"s);
  EXPECT_EQ(Socks5ConnectRequest("::1", 80),
            "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x00\x50"s);
  // Names are sent unresolved with a length byte, 0x0f for the 15 characters here. Port 8443 is
  // 0x20 * 256 + 0xfb.
  EXPECT_EQ(Socks5ConnectRequest("sim.example.com", 8443),
            "\x05\x01\x00\x03\x0fsim.example.com\x20\xfb"s);
  // Three fixed bytes, the address type, the length byte, 255 characters and two port bytes.
  EXPECT_EQ(Socks5ConnectRequest(std::string(255, 'a'), 1)->size(), 3 + 1 + 1 + 255 + 2u);
  EXPECT_EQ(Socks5ConnectRequest(std::string(256, 'a'), 1), std::nullopt);
}

}  // namespace
}  // namespace dramlet::net::internal
