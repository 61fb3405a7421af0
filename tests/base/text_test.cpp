/*
 * Pins down the text helpers and the error type with exact expected results: trimming, quoting,
 * path escaping, UTF-8 decoding and wrapping one error in another. Many inputs are raw bytes,
 * valid and malformed, because the helpers must tell a whole code point from a stray byte. The
 * tests share no state.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace dramlet::text {
namespace {

// White space is judged by code point, not by byte: U+00A0 (C2 A0) and U+3000 (E3 80 80) go as
// whole sequences, while a lone FF ends the trim, so the blanks inside it are kept.
TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"ascii", " \t\r\n not found \n ", "not found"},
      {"inner space kept", "a b", "a b"},
      {"nbsp and ideographic space", "\xC2\xA0x\xE3\x80\x80", "x"},
      {"next line and line separator", "\xC2\x85x\xE2\x80\xA8", "x"},
      {"vertical tab and form feed", "\v\fx\f\v", "x"},
      {"invalid bytes are not space", "\xFF x \xFF", "\xFF x \xFF"},
      {"zero width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"all space", " \xE2\x80\x80 ", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

// The right-hand trim keeps what TrimSpace would take from the front; the blank trim takes only
// blanks and tabs, as the optional white space of HTTP and of proxy lists.
TEST(TrimSpace, OneEndAndBlanksOnly) {
  struct Case {
    const char* name;
    std::string in;
    std::string right;
    std::string blanks;
  };
  const Case cases[] = {
      {"both ends", " \ta b\t ", " \ta b", "a b"},
      {"unicode space is not a blank", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x", "\xC2\xA0x\xC2\xA0"},
      {"line ends are not blanks", "\r\nx\r\n", "\r\nx", "\r\nx\r\n"},
      {"all space", " \t ", "", ""},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimRightSpace(c.in), c.right);
    EXPECT_EQ(TrimBlanks(c.in), c.blanks);
  }
}

TEST(Quote, EscapesQuotesBackslashesAndUnprintables) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"x", R"("x")"},
      {"", R"("")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\n\t\a\x01\x7f", R"("\n\t\a\x01\x7f")"},
      {"\xFF", R"("\xff")"},
      {"\xC2\xB5s", "\"\xC2\xB5s\""},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// The percent sign is escaped as well, so a path that is already escaped would be escaped twice.
// Characters outside ASCII are encoded byte by byte.
TEST(EscapePath, KeepsTheAllowedSetAndEncodesTheRest) {
  EXPECT_EQ(EscapePath("/api/items"), "/api/items");
  EXPECT_EQ(EscapePath("/items?id=3"), "/items%3Fid=3");
  EXPECT_EQ(EscapePath("/a b"), "/a%20b");
  EXPECT_EQ(EscapePath("/100%"), "/100%25");
  EXPECT_EQ(EscapePath("-._~$&+,/:;=@"), "-._~$&+,/:;=@");
  EXPECT_EQ(EscapePath("#!'()*[]\"<>"), "%23%21%27%28%29%2A%5B%5D%22%3C%3E");
  EXPECT_EQ(EscapePath("\xC3\xA9"), "%C3%A9");
}

// A malformed sequence gives U+FFFD with size 1, so a caller can step over one byte and try again;
// the valid flag tells it from a real U+FFFD. A good sequence joins its payload bits: E2 80 A8
// carries 2, 00 and 28 in hex, which makes 0x2028.
TEST(DecodeRune, RejectsMalformedSequencesOneByteAtATime) {
  struct Case {
    std::string in;
    char32_t value;
    std::size_t size;
    bool valid;
  };
  const Case cases[] = {
      {"a", 'a', 1, true},
      {"\xC3\xA9", 0xE9, 2, true},
      {"\xE2\x80\xA8", 0x2028, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xC0\x80", 0xFFFD, 1, false},          // overlong
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // beyond U+10FFFF
      {"\xE2\x80", 0xFFFD, 1, false},          // truncated
      {"\x80", 0xFFFD, 1, false},              // stray continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.valid, c.valid);
  }
}

TEST(Error, WrapKeepsTheCauseAndJoinsTheTexts) {
  const Error e =
      Error::Wrap("failed to connect to the simulator: ", Error("websocket: bad handshake"));
  EXPECT_EQ(e.Text(), "failed to connect to the simulator: websocket: bad handshake");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "websocket: bad handshake");
  const Result<int> r = Error("x");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "x");
}

}  // namespace
}  // namespace dramlet::text
