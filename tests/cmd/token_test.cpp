#include "cmd/token.h"

#include <gtest/gtest.h>

#include <string>

namespace dramlet::cmd {
namespace {

// Serves the bytes of a string, one per call, and remembers how many were taken.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  Result<std::optional<char>> Read() override {
    if (failAt_ == pos_) return Error("read /dev/stdin: input/output error");
    if (pos_ == data_.size()) return std::optional<char>();
    return std::optional<char>(data_[pos_++]);
  }
  std::size_t consumed() const { return pos_; }
  void failAt(std::size_t pos) { failAt_ = pos; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t failAt_ = std::string::npos;
};

TEST(ReadToken, OneWordFromOneLine) {
  struct Case {
    const char* name;
    std::string input;
    std::string token;  // empty when an error is expected
    std::string error;
    std::size_t consumed;  // bytes taken from the input
  };
  const Case cases[] = {
      {"word and line feed", "abc\nnext", "abc", "", 4},
      {"blanks around", " \t abc  \nnext", "abc", "", 9},
      {"crlf", "abc\r\nnext", "abc", "", 5},
      {"end of input without line feed", "abc", "abc", "", 3},
      // A hex escape before a letter needs the literal split in two; kept on one line.
      // clang-format off
      {"unicode space around", "\xE3\x80\x80" "abc\xC2\xA0\n", "abc", "", 9},
      {"non-ascii word", "t\xC3\xA9st\n", "t\xC3\xA9st", "", 6},
      {"invalid byte becomes U+FFFD", "a\xFF" "b\n", "a\xEF\xBF\xBD" "b", "", 4},
      // clang-format on
      {"truncated sequence then line feed", "a\xE2\x80\n", "a\xEF\xBF\xBD\xEF\xBF\xBD", "", 4},
      {"empty line", "\nabc\n", "", "unexpected newline", 1},
      {"only white space", "  \t\r\nabc\n", "", "unexpected newline", 5},
      {"nothing at all", "", "", "EOF", 0},
      {"white space then end", "   ", "", "EOF", 3},
      {"two words", "abc def\nnext", "", "expected newline", 5},
      {"lone carriage return is a blank", "abc\r \n", "abc", "", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringSource in(c.input);
    const Result<std::string> got = readToken(in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.token);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
    }
    EXPECT_EQ(in.consumed(), c.consumed);
  }
}

TEST(ReadToken, ReadFailureIsReturned) {
  StringSource in("ab");
  in.failAt(1);
  const Result<std::string> got = readToken(in);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "read /dev/stdin: input/output error");
}

}  // namespace
}  // namespace dramlet::cmd
