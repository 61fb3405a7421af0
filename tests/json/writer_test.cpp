/*
 * Pins the exact text that the JSON writer appends to a caller's string, for strings, numbers,
 * whole values and bodies. Strings and numbers are checked through tables, where a row pairs an
 * input with its expected text and SCOPED_TRACE puts the row's label into a failure message. Calls
 * that can fail return a Status, which the tests check as well as the text. The last test drives
 * Writer call by call, where the caller and not the library decides the order of members.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/json.h"

namespace dramlet::json {
namespace {

std::string writeString(std::string_view s, Mode mode) {
  std::string out;
  AppendString(out, s, mode);
  return out;
}

// For finite input. EXPECT_TRUE is used because the ASSERT macros return without a value and so do
// not compile in a function that returns a string.
std::string writeNumber(double d) {
  std::string out;
  EXPECT_TRUE(AppendNumber(out, d).ok());
  return out;
}

TEST(WriterTest, EscapesStringsByMode) {
  struct Case {
    const char* name;
    std::string in;
    std::string html;
    std::string plain;  // and the log's texts, but where `logText` says otherwise
    // An empty string here means "same as `plain`". It can't clash with a real expectation, since
    // even an empty input is written as two quotes.
    std::string logText;
  };
  const Case cases[] = {
      {"plain ascii", "abc XYZ 019 ~", R"("abc XYZ 019 ~")", R"("abc XYZ 019 ~")", ""},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")", ""},
      {"short escapes", "\n\r\t", R"("\n\r\t")", R"("\n\r\t")", ""},
      {"backspace and form feed", "\b\f", R"("\u0008\u000c")", R"("\u0008\u000c")", ""},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")",
       R"("\u0000\u0001\u001f")", ""},
      {"html characters", "a<b&c>d", R"("a\u003cb\u0026c\u003ed")", R"("a<b&c>d")", ""},
      {"slash and DEL", "/\x7f", "\"/\x7f\"", "\"/\x7f\"", ""},
      {"line separators", "x\u2028y\u2029z", R"("x\u2028y\u2029z")", R"("x\u2028y\u2029z")",
       "\"x\u2028y\u2029z\""},
      {"valid multibyte", "é€😀", "\"é€😀\"", "\"é€😀\"", ""},
      {"invalid bytes, one escape each",
       "a\xff\xfe"
       "b",
       R"("a\ufffd\ufffdb")", R"("a\ufffd\ufffdb")", ""},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")", ""},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")",
       ""},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")", ""},
      {"empty", "", R"("")", R"("")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writeString(c.in, Mode::kHtmlSafe), c.html);
    EXPECT_EQ(writeString(c.in, Mode::kPlain), c.plain);
    EXPECT_EQ(writeString(c.in, Mode::kLogText), c.logText.empty() ? c.plain : c.logText);
  }
}

// The writer adds to what the string already holds and must not clear it.
TEST(WriterTest, AppendsToExistingText) {
  std::string out = "x=";
  AppendString(out, "<", Mode::kHtmlSafe);
  EXPECT_EQ(out, R"(x="\u003c")");
}

TEST(WriterTest, WritesShortestRoundTripNumbers) {
  struct Case {
    double in;
    const char* out;
  };
  // Plain digits are expected from 1e-6 up to just below 1e21, and an exponent outside that range:
  // 0.000001 stays as it is, while 0.0000001 becomes 1e-7. 9007199254740993 is 2^53 + 1, which a
  // double can't hold, so the literal itself is already 9007199254740992. Large integers carry the
  // shortest digits that read back to the same double, padded with zeros, as in
  // 12345678901234567000.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {5, "5"},
      {-5, "-5"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {0.0000001, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {-1e-10, "-1e-10"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {9007199254740993.0, "9007199254740992"},
      {9007199254740991.0, "9007199254740991"},
      {-9007199254740991.0, "-9007199254740991"},
      {9007199254740994.0, "9007199254740994"},
      {1e15, "1000000000000000"},
      {100, "100"},
      {-123456789, "-123456789"},
      {2.5e-1, "0.25"},
      {4503599627370495.5, "4503599627370495.5"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {-1.5e300, "-1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {123456789e100, "1.23456789e+108"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(writeNumber(c.in), c.out);
  }
}

TEST(WriterTest, RefusesNonFiniteNumbers) {
  struct Case {
    double in;
    const char* error;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported number NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported number +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported number -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::string out;
    Status st = AppendNumber(out, c.in);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.error);
    // A refused number must leave the output as it was, so no partial text reaches the caller.
    EXPECT_EQ(out, "");
    // The same error has to come up unchanged from inside an array, after a valid element was
    // handled. What `out` holds after this failure is not checked.
    Status nested = AppendValue(out, Value(Array{Value(1.0), Value(c.in)}), Mode::kPlain);
    ASSERT_FALSE(nested.ok());
    EXPECT_EQ(nested.error().Text(), c.error);
  }
}

TEST(WriterTest, WritesValuesCompactWithKeysInByteOrder) {
  Object inner{{"z", Value(true)}, {"a", Value(nullptr)}};
  // Given out of order on purpose. By byte value "B" (0x42) comes before "a" (0x61), and "é"
  // starts with 0xc3, so it comes last. The nested object is sorted in the same way.
  Object obj{
      {"b", Value(1.0)},
      {"a", Value(std::string("<"))},
      {"\xc3\xa9", Value(false)},  // bytes above 0x7f sort after ASCII
      {"B", Value(Array{})},
      {"c", Value(Array{Value(1.0), Value(std::string("x")), Value(inner), Value(Object{})})},
  };
  std::string html;
  ASSERT_TRUE(AppendValue(html, Value(obj), Mode::kHtmlSafe).ok());
  EXPECT_EQ(html, R"({"B":[],"a":"\u003c","b":1,"c":[1,"x",{"a":null,"z":true},{}],"é":false})");
  std::string plain;
  ASSERT_TRUE(AppendValue(plain, Value(obj), Mode::kPlain).ok());
  EXPECT_EQ(plain, R"({"B":[],"a":"<","b":1,"c":[1,"x",{"a":null,"z":true},{}],"é":false})");
}

// A missing body and a body with no members are different values and must stay distinguishable in
// the text.
TEST(WriterTest, WritesAbsentBodyAsNullAndEmptyAsBraces) {
  std::string absent;
  ASSERT_TRUE(AppendBody(absent, std::nullopt, Mode::kHtmlSafe).ok());
  EXPECT_EQ(absent, "null");
  std::string empty;
  ASSERT_TRUE(AppendBody(empty, Object{}, Mode::kHtmlSafe).ok());
  EXPECT_EQ(empty, "{}");
  std::string full;
  ASSERT_TRUE(AppendBody(full, Object{{"k", Value(std::string("&"))}}, Mode::kHtmlSafe).ok());
  EXPECT_EQ(full, R"({"k":"\u0026"})");
}

TEST(WriterTest, WritesMembersInTheCallersOrder) {
  std::string out;
  Writer w(out, Mode::kHtmlSafe);
  w.BeginObject();
  w.Key("z");
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal; the
  // minus sign is applied only after the literal is read.
  w.Int(-9223372036854775807 - 1);
  w.Key("a");
  w.BeginArray();
  w.BeginArray();
  w.EndArray();
  w.BeginObject();
  w.EndObject();
  w.String("&");
  EXPECT_TRUE(w.Number(0.5).ok());
  // The refused number must not leave a comma behind either: the expected text goes straight from
  // 0.5 to false with one comma between them.
  EXPECT_FALSE(w.Number(std::nan("")).ok());  // writes nothing
  w.Bool(false);
  w.Null();
  w.EndArray();
  w.Key("m");
  w.BeginObject();
  w.Key("k");
  w.Bool(true);
  w.Key("a key longer than sixty bytes, written in pieces, as any other is");
  w.Int(0);
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(out, R"({"z":-9223372036854775808,"a":[[],{},"\u0026",0.5,false,null],"m":{"k":true,)"
                 R"("a key longer than sixty bytes, written in pieces, as any other is":0}})");
  std::string plain;
  Writer p(plain, Mode::kPlain);
  // A string may stand alone, with no array or object around it.
  p.String("<&>");
  EXPECT_EQ(plain, R"("<&>")");
}

}  // namespace
}  // namespace dramlet::json
