/*
 * Runs tables of cases through the comparison of two answers and through the JSON Pointer
 * functions that its ignore list depends on. A comparison case gives a recorded answer, a new one
 * and pointer texts, which are parsed first and then handed to Compare; it expects the first
 * difference or none. Status is compared before the body, and object members in key order. Two
 * bodies that are both JSON are compared by value, and others byte for byte. The pointer tests
 * check that reading and writing undo each other and that malformed text is refused.
 */
#include "replay/compare.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace dramlet::replay {
namespace {

// The path is a JSON Pointer, empty when the body as a whole differs, or the word "status", which
// cannot be mistaken for a pointer because it lacks the leading slash. Both sides are display
// text: the number 1 is 1, the string is "1" with its quotes, and a member that one side lacks is
// (absent).
struct Expected {
  std::string path;
  std::string recorded;
  std::string now;
};

TEST(CompareTest, FindsTheFirstDifference) {
  struct Case {
    const char* name;
    Answer recorded;
    Answer now;
    // An empty text here points at the whole body, which leaves only the status to compare.
    std::vector<std::string> ignored;
    std::optional<Expected> want;  // nullopt: the same
  };
  // A hundred characters are enough to be shortened. A long JSON string shows 60 characters, the
  // opening quote and 59 letters, then an ellipsis, so both sides can look alike although they
  // differ. In plain text that first differs at offset 100, the excerpt starts ten characters
  // earlier, at 90, behind an ellipsis.
  const std::string longText(100, 'a');
  // Numbers are compared as doubles. 9007199254740993 is 2^53 + 1, which no double can hold, so it
  // becomes 9007199254740992 and equals the other side. The two 20-digit numbers lie 2109 apart
  // where neighbouring doubles are 2048 apart, so they stay different, and they are shown as the
  // rounded doubles, not with the digits received.
  const Case cases[] = {
      {"same text", {200, "ok"}, {200, "ok"}, {}, std::nullopt},
      {"status first",
       {200, R"({"a":1})"},
       {404, R"({"a":2})"},
       {},
       Expected{"status", "200", "404"}},
      {"key order and white space",
       {200, R"({"a":1,"b":[1, 2]})"},
       {200, "{ \"b\" : [1,2] ,\"a\":1 }"},
       {},
       std::nullopt},
      {"1, 1.0 and 1e0 are one number",
       {200, R"([1,1.0,1e0,-0])"},
       {200, R"([1e0,1,1.00,0])"},
       {},
       std::nullopt},
      {"integers beyond 2^53 compared as doubles",
       {200, "[9007199254740993]"},
       {200, "[9007199254740992]"},
       {},
       std::nullopt},
      {"big integers that differ as doubles",
       {200, R"({"n":12345678901234567890})"},
       {200, R"({"n":12345678901234569999})"},
       {},
       Expected{"/n", "12345678901234567000", "12345678901234570000"}},
      {"number against its text",
       {200, R"({"n":1})"},
       {200, R"({"n":"1"})"},
       {},
       Expected{"/n", "1", R"("1")"}},
      {"strings by decoded text",
       {200, R"({"s":"\u00e9\/"})"},
       {200, "{\"s\":\"\xC3\xA9/\"}"},
       {},
       std::nullopt},
      {"unicode difference shown whole",
       {200, "{\"s\":\"\xC3\xA9\"}"},
       {200, "{\"s\":\"\xC3\xA8\"}"},
       {},
       Expected{"/s", "\"\xC3\xA9\"", "\"\xC3\xA8\""}},
      {"first in key order",
       {200, R"({"b":1,"a":{"x":true}})"},
       {200, R"({"b":2,"a":{"x":false}})"},
       {},
       Expected{"/a/x", "true", "false"}},
      {"member missing now",
       {200, R"({"a":1,"b":2})"},
       {200, R"({"a":1})"},
       {},
       Expected{"/b", "2", "(absent)"}},
      {"member added now",
       {200, R"({"a":1})"},
       {200, R"({"a":1,"c":null})"},
       {},
       Expected{"/c", "(absent)", "null"}},
      {"array element",
       {200, R"({"l":[1,2,3]})"},
       {200, R"({"l":[1,5,3]})"},
       {},
       Expected{"/l/1", "2", "5"}},
      {"array longer now", {200, "[1]"}, {200, "[1,[2]]"}, {}, Expected{"/1", "(absent)", "[2]"}},
      {"keys escaped in the path",
       {200, R"({"a/b":{"c~d":1}})"},
       {200, R"({"a/b":{"c~d":2}})"},
       {},
       Expected{"/a~1b/c~0d", "1", "2"}},
      {"kinds differ at the top", {200, "[]"}, {200, "{}"}, {}, Expected{"", "[]", "{}"}},
      {"ignored member",
       {200, R"({"createdAt":"1","a":1})"},
       {200, R"({"createdAt":"2","a":1})"},
       {"/createdAt"},
       std::nullopt},
      {"ignored member missing on one side",
       {200, R"({"t":1,"a":1})"},
       {200, R"({"a":1})"},
       {"/t"},
       std::nullopt},
      {"ignored subtree and array index",
       {200, R"({"m":{"x":1},"l":[{"t":1},{"t":2}]})"},
       {200, R"({"m":{"x":9},"l":[{"t":3},{"t":2}]})"},
       {"/m", "/l/0/t"},
       std::nullopt},
      {"ignoring one index keeps the next",
       {200, "[1,2]"},
       {200, "[0,3]"},
       {"/0"},
       Expected{"/1", "2", "3"}},
      {"escaped ignore pointer",
       {200, R"({"a/b":1,"~":1})"},
       {200, R"({"a/b":2,"~":2})"},
       {"/a~1b", "/~0"},
       std::nullopt},
      {"whole body ignored, status still counts", {200, "x"}, {200, "y"}, {""}, std::nullopt},
      {"whole body ignored, status differs",
       {200, "x"},
       {500, "x"},
       {""},
       Expected{"status", "200", "500"}},
      {"text against JSON is text",
       {200, "not json"},
       {200, R"({"a":1})"},
       {},
       Expected{"", "not json", R"({"a":1})"}},
      {"text compared byte for byte", {200, "a b"}, {200, "a  b"}, {}, Expected{"", "a b", "a  b"}},
      {"empty body against text", {204, ""}, {204, "x"}, {}, Expected{"", "", "x"}},
      {"long values shortened",
       {200, "\"" + longText + "\""},
       {200, "\"" + longText + "b\""},
       {},
       Expected{"", "\"" + std::string(59, 'a') + "\xE2\x80\xA6",
                "\"" + std::string(59, 'a') + "\xE2\x80\xA6"}},
      {"late text difference shown from near it",
       {200, longText + "x"},
       {200, longText + "y"},
       {},
       Expected{"", "\xE2\x80\xA6" + std::string(10, 'a') + "x",
                "\xE2\x80\xA6" + std::string(10, 'a') + "y"}},
      {"excerpt never starts inside a character",
       {200, longText + "\xC3\xA9"},
       {200, longText + "\xC3\xA8"},
       {},
       Expected{"", "\xE2\x80\xA6" + std::string(10, 'a') + "\xC3\xA9",
                "\xE2\x80\xA6" + std::string(10, 'a') + "\xC3\xA8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Pointer> ignored;
    for (const std::string& p : c.ignored) {
      auto parsed = ParsePointer(p);
      ASSERT_TRUE(parsed.ok()) << p;
      ignored.push_back(*parsed);
    }
    const std::optional<Difference> got = Compare(c.recorded, c.now, ignored);
    // Must stop the test on a mismatch, since both optionals are dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->path, c.want->path);
    EXPECT_EQ(got->recorded, c.want->recorded);
    EXPECT_EQ(got->now, c.want->now);
  }
}

TEST(PointerTest, ReadsAndWritesTokens) {
  struct Case {
    std::string text;
    Pointer tokens;
  };
  // The empty text has no tokens and means the whole document, while "/" has one token, the empty
  // key.
  const Case cases[] = {
      {"", {}},           {"/", {""}}, {"/a/0", {"a", "0"}}, {"/a~1b/~0~1", {"a/b", "~/"}},
      {"/~01", {"~1"}},  // "~0" first: the text "~1", not "/"
      {"//x", {"", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParsePointer(c.text);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.tokens);
    // Writing must escape "~" before "/": the token ~/ becomes ~0~1, whereas the other order would
    // escape the tilde of the new ~1 again and give ~0~01.
    EXPECT_EQ(FormatPointer(*got), c.text);
  }
}

TEST(PointerTest, RefusesMalformedPointers) {
  const std::string start = "a JSON Pointer must be empty or start with \"/\"";
  const std::string tilde = "\"~\" in a JSON Pointer must be followed by \"0\" or \"1\"";
  // "#/a" is the URI fragment form of a pointer and is refused for not starting with a slash.
  // "/a~" ends right after the tilde, so a reader must check the length before it looks at the
  // next character.
  const std::pair<std::string, std::string> cases[] = {
      {"createdAt", start}, {"#/a", start}, {"/a~", tilde}, {"/a~2", tilde}};
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto got = ParsePointer(text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), error);
  }
}

}  // namespace
}  // namespace dramlet::replay
