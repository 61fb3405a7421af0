/*
 * Tests the JSON reader through its three ways in: Validate checks syntax alone, ReadValue builds
 * a free-form Value, and ReadRecord stores the members of an object into fields bound by name.
 * Tables of texts fix the exact values and error messages, and the entry points are compared with
 * each other, with std::from_chars, and with reads made alone or on a new thread. Those
 * comparisons guard the reader's quick paths for numbers, string bytes and repeated key orders,
 * which may change speed but not results. Record is the shared target of most ReadRecord tests.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"

namespace dramlet::json {
namespace {

using namespace std::string_literals;

// Validate and ReadValue must give the same message for each text, so a caller sees one wording
// whichever it uses.
TEST(ReaderSyntaxTest, RejectsWithExactText) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string end = "unexpected end of JSON input";
  // Input that stops too soon has one message wherever it stops. Otherwise the first unexpected
  // character is named together with what the reader was doing. In "01" the 0 is already a
  // complete number, so the 1 counts as text after the value. A valid multibyte character is named
  // whole, a stray byte as a hex escape. The s suffix keeps the texts with a NUL from ending at
  // it. Nesting may reach 10000 levels; the next bracket fails at once, although these texts are
  // also unfinished.
  const Case cases[] = {
      {"", end},
      {" \t\r\n", end},
      {"{", end},
      {R"({"a")", end},
      {R"({"a":)", end},
      {R"({"a":1)", end},
      {R"({"a":1,)", end},
      {"[1,", end},
      {R"("abc)", end},
      {R"("abc\)", end},
      {R"("\u12)", end},
      {"-", end},
      {"1.", end},
      {"1e", end},
      {"1e+", end},
      {"tru", end},
      {"nul", end},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\v{}", R"(invalid character '\v' looking for beginning of value)"},
      {"\xff", R"(invalid character '\xff' looking for beginning of value)"},
      {"\xc3\xa9", "invalid character 'é' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{}x", "invalid character 'x' after top-level value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{}\0"s, R"(invalid character '\x00' after top-level value)"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a",1})", "invalid character ',' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {R"({"a":1])", "invalid character ']' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {"\"a\0b\""s, R"(invalid character '\x00' in string literal)"},
      {R"("\q")", "invalid character 'q' in string escape code"},
      {R"("\')", R"(invalid character '\'' in string escape code)"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"-.5", "invalid character '.' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"1ee", "invalid character 'e' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fals0", "invalid character '0' in literal false (expecting 'e')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"nUll", "invalid character 'U' in literal null (expecting 'u')"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
      {std::string(10000, '[') + "{", "invalid character '{' exceeded max depth"},
  };
  for (const Case& c : cases) {
    // Some texts are thousands of brackets long, so the trace shows only their start.
    SCOPED_TRACE(c.text.substr(0, 40));
    Status st = Validate(c.text);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.error);
    Result<Value> value = ReadValue(c.text);
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error().Text(), c.error);
  }
}

TEST(ReaderSyntaxTest, AcceptsValidTexts) {
  // Two lenient points are fixed here: an invalid UTF-8 byte inside a string and an escape for
  // half a surrogate pair both pass as valid syntax. ReadValue replaces them later instead of
  // failing. The last text sits exactly at the depth limit of 10000.
  const std::string cases[] = {
      "{}",
      " \t\r\n{ } \n",
      "null",
      "-0",
      "1",
      R"("x")",
      "[]",
      R"({"a":[1,-0,0.5e-3,1E+2,2e-2,true,false,null,{}],"":""})",
      R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00\uDEAD")",
      "\"\x7f\xff\xc3\xa9\"",
      std::string(10000, '[') + std::string(10000, ']'),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_TRUE(Validate(text).ok());
    EXPECT_TRUE(ReadValue(text).ok());
  }
}

TEST(ReaderValueTest, DeepestNestingReadsWritesAndFrees) {
  std::string text;
  // Each round opens an object and an array, so 5000 rounds reach the full 10000 levels with both
  // kinds of container.
  for (int i = 0; i < 5000; ++i) text += R"({"a":[)";
  text += "1";
  for (int i = 0; i < 5000; ++i) text += "]}";
  Result<Value> value = ReadValue(text);
  ASSERT_TRUE(value.ok()) << value.error().Text();
  std::string written;
  ASSERT_TRUE(AppendValue(written, *value, Mode::kPlain).ok());
  // The text has no blanks and one key per object, so writing it back must give the same bytes.
  // The deep value is then destroyed at the end of the test, which must also cope with the depth.
  EXPECT_EQ(written, text);
}

// Reads `text` as a free-form value and writes it back (HTML-safe).
std::string roundTrip(const std::string& text) {
  Result<Value> value = ReadValue(text);
  // Errors come back as text, so one table can hold both written values and expected failures.
  if (!value.ok()) return "error: " + value.error().Text();
  std::string out;
  if (Status st = AppendValue(out, *value, Mode::kHtmlSafe); !st) return "write error";
  return out;
}

TEST(ReaderValueTest, NumbersReadToNearestDouble) {
  struct Case {
    std::string text;
    std::string written;
  };
  // The written form shows which double was read. 9007199254740993 is 2^53 + 1, halfway between
  // two doubles, and goes to the even one ending in 992. Numbers too small for a double become
  // zero and keep their sign; numbers too large are errors that quote the literal. Size is judged
  // on digits and exponent together: a 1 with 400 zeros and e-100 is a valid 1e+300. An exponent
  // with more digits than an integer type can hold must still give 0.
  const Case cases[] = {
      {"0.0000001", "1e-7"},
      {"1e21", "1e+21"},
      {"1E2", "100"},
      {"-0.0", "-0"},
      {"100000e-5", "1"},
      {"9007199254740993", "9007199254740992"},
      {"12345678901234567890", "12345678901234567000"},
      {"1.5e300", "1.5e+300"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"0." + std::string(400, '0') + "1", "0"},
      {"1" + std::string(400, '0') + "e-100", "1e+300"},
      {"0.1e-99999999999999999999999", "0"},
      {"1e400", "error: json: cannot unmarshal number 1e400 into value of type float64"},
      {"-1e309", "error: json: cannot unmarshal number -1e309 into value of type float64"},
      {"1" + std::string(400, '0'), "error: json: cannot unmarshal number 1" +
                                        std::string(400, '0') + " into value of type float64"},
      {"[1,1e999]", "error: json: cannot unmarshal number 1e999 into value of type float64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(roundTrip(c.text), c.written);
  }
}

// The double ReadValue gives for a number literal, or NaN when it fails.
double readNumber(const std::string& literal) {
  Result<Value> value = ReadValue(literal);
  // NaN has a bit pattern that none of the expected numbers share, so a failed read shows up as a
  // mismatch in the bitwise comparison.
  if (!value.ok()) return std::numeric_limits<double>::quiet_NaN();
  const double* d = std::get_if<double>(&value->get());
  return d ? *d : std::numeric_limits<double>::quiet_NaN();
}

double fromChars(const std::string& literal) {
  // from_chars leaves d untouched when a literal is out of range. The literals compared here all
  // fit in a double, so its result code is not looked at.
  double d = 0;
  std::from_chars(literal.data(), literal.data() + literal.size(), d);
  return d;
}

// Short decimals take a quicker path than long ones; both must give from_chars' double to the
// bit, on either side of 2^53 digits and of the exactly held powers of ten.
TEST(ReaderValueTest, NumbersMatchFromCharsBitForBit) {
  // The list gathers cases around the limits of the quick path: 1e22 is the largest power of ten a
  // double holds exactly and 1e23 is the first it does not, and integers stop being exact just
  // past 9007199254740992. Others cover signed zeros, the largest and smallest doubles, exponents
  // with leading zeros, and digit strings too long for 64 bits.
  std::vector<std::string> literals = {
      "0",
      "-0",
      "0.0",
      "-0.000",
      "0e5",
      "-0E-30",
      "7",
      "-7",
      "0.1",
      "0.3",
      "-2.5",
      "123.456",
      "1e22",
      "1e23",
      "1e-22",
      "1e-23",
      "9e22",
      "9e-22",
      "123456789e10",
      "9007199254740991",
      "9007199254740992",
      "9007199254740993",
      "9007199254740994",
      "-9007199254740993",
      "900719925474099.3",
      "9007199254740993e-16",
      "999999999999999",
      "9999999999999999",
      "99999999999999999",
      "1234567890123456789",
      "12345678901234567890",
      "0.000000000000000000001",
      "0.0000000000000000000001",
      "0.00000000000000000000001",
      "4503599627370497.5",
      "1.7976931348623157e308",
      "2.2250738585072014e-308",
      "5e-324",
      "1E+022",
      "1e0022",
      "3.14159265358979",
      "0.30000000000000004",
      "1.0000000000000002",
      "8.98846567431158e307",
      "1e-5",
      "1e-7",
  };
  // Deterministic variety: random digit strings with a decimal point and an exponent.
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  // A xorshift generator with a fixed seed, so a failing literal appears again on the next run.
  // The seed must not be 0, since the shifts and xors would then give 0 for ever.
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int i = 0; i < 20000; ++i) {
    // One to twenty digits reach past the 19 that always fit in 64 bits.
    const int digits = 1 + static_cast<int>(next() % 20);
    std::string s = next() % 2 ? "-" : "";
    // The first digit is 1 to 9, because JSON allows no leading zero before further digits.
    s += static_cast<char>('1' + next() % 9);
    for (int k = 1; k < digits; ++k) s += static_cast<char>('0' + next() % 10);
    // The point goes between two digits, as JSON needs one on each side. For "-12", digits is 2
    // and the size is 3, so the position is 3 - 1 - 0 = 2 and the result "-1.2". The check for
    // more than one digit also keeps the remainder from dividing by zero.
    if (digits > 1 && next() % 2) s.insert(s.size() - 1 - next() % (digits - 1), ".");
    // The exponent runs from -30 to 30, on both sides of the exact powers of ten, and cannot push
    // a twenty-digit number out of range.
    if (next() % 2) s += "e" + std::to_string(static_cast<int>(next() % 61) - 30);
    literals.push_back(s);
  }
  for (const std::string& literal : literals) {
    SCOPED_TRACE(literal);
    // Comparing bits and not values tells -0 from 0, which == would treat as equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(readNumber(literal)),
              std::bit_cast<std::uint64_t>(fromChars(literal)));
  }
}

TEST(ReaderValueTest, StringsUnescapeAndReplaceInvalidUtf8) {
  struct Case {
    const char* name;
    std::string text;
    std::string value;
  };
  const Case cases[] = {
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"unicode escape", R"("\u00e9\u20AC")", "é€"},
      {"NUL escape", R"("a\u0000b")", "a\0b"s},
      {"surrogate pair", R"("\uD83D\uDE00")", "😀"},
      {"lone high surrogate", R"("\uD83Dx")", "\uFFFDx"},
      {"lone low surrogate", R"("\uDE00")", "\uFFFD"},
      {"high then non-surrogate escape", R"("\uD83D\u0041")", "\uFFFDA"},
      {"two highs then low", R"("\uD83D\uD83D\uDE00")", "\uFFFD😀"},
      {"high at the end", R"("\uD83D")", "\uFFFD"},
      {"raw multibyte", "\"é😀\"", "é😀"},
      {"invalid byte",
       "\"a\xff"
       "b\"",
       "a\uFFFDb"},
      {"truncated sequence, one per byte", "\"\xe2\x82\"", "\uFFFD\uFFFD"},
      {"encoded surrogate, one per byte", "\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {"DEL stays", "\"\x7f\"", "\x7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Value> value = ReadValue(c.text);
    ASSERT_TRUE(value.ok()) << value.error().Text();
    EXPECT_EQ(*value, Value(c.value));
  }
}

TEST(ReaderValueTest, ObjectsKeepLastOfRepeatedKeysAndWriteInByteOrder) {
  EXPECT_EQ(roundTrip(R"({"b":1,"a":"<","b":{"y":[],"x":{}},"\u0061":null})"),
            R"({"a":null,"b":{"x":{},"y":[]}})");
  Result<Value> value = ReadValue(R"( [ true , false , null , "s" , -1.5 ] )");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, Value(Array{Value(true), Value(false), Value(nullptr), Value(std::string("s")),
                                Value(-1.5)}));
}

// A small record with one member of every kind.
struct Record {
  std::string name;
  std::string kind;
  std::string status;
  std::int64_t count = 0;
  bool on = false;
  // An absent body is std::nullopt, which differs from an empty object.
  Body body;

  Status Read(std::string_view text) {
    // The table holds pointers into this record and is built on each call, so a copied or moved
    // Record still reads into its own fields.
    const Member members[] = {{"name", &name},   {"kind", &kind}, {"status", &status},
                              {"count", &count}, {"on", &on},     {"body", &body}};
    // The name given here appears in type errors, as in "field test.record.count" or "value of
    // type test.record".
    return ReadRecord(text, "test.record", members);
  }
};

TEST(ReadRecordTest, StoresMembersByKey) {
  struct Case {
    const char* name;
    std::string text;
    std::string wantName;
    std::int64_t wantCount;
    bool wantOn;
  };
  // Keys match without regard to case, and of several matching keys the last one wins. Unknown
  // members are skipped whole: brackets inside their strings do not end them early, and the "on"
  // nested inside "x" does not reach the record. A key must match completely, so "nam" and "namé"
  // are both unknown. A top-level null counts as a record without members.
  const Case cases[] = {
      {"exact keys", R"({"name":"n","count":7,"on":true})", "n", 7, true},
      {"blanks between tokens", " {\n\t\"name\" : \"n\" ,\r\n \"count\" : -7 } ", "n", -7, false},
      {"upper case", R"({"NAME":"n","Count":7,"oN":true})", "n", 7, true},
      {"later key wins", R"({"name":"a","Name":"b","count":1,"count":2})", "b", 2, false},
      {"later exact key wins", R"({"NAME":"a","name":"b"})", "b", 0, false},
      {"escaped key", R"({"n\u0061me":"n"})", "n", 0, false},
      {"unknown keys skipped",
       R"({"priority":[1,{"a":"}]\"{"}],"nam":"x","namé":"y","name":"n","x":{"on":true}})", "n", 0,
       false},
      {"largest int64", R"({"count":9223372036854775807})", "", INT64_MAX, false},
      {"smallest int64", R"({"count":-9223372036854775808})", "", INT64_MIN, false},
      {"minus zero", R"({"count":-0})", "", 0, false},
      {"false", R"({"on":true,"on":false})", "", 0, false},
      {"empty object", "{}", "", 0, false},
      {"top-level null", "null", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    Status st = r.Read(c.text);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(r.name, c.wantName);
    EXPECT_EQ(r.count, c.wantCount);
    EXPECT_EQ(r.on, c.wantOn);
  }
}

// Records with more members than the reader stages without allocating.
TEST(ReadRecordTest, ManyMembers) {
  std::int64_t values[12] = {};
  std::vector<std::string> keys;
  std::vector<Member> members;
  std::string text = "{";
  // All keys exist before the first Member is built, so growing the vector cannot move a string
  // that a Member refers to.
  for (int i = 0; i < 12; ++i) keys.push_back("m" + std::to_string(i));
  for (int i = 0; i < 12; ++i) {
    members.push_back({keys[i], &values[i]});
    // The text lists the members backwards, from m11 to m0, each with its own index as value. A
    // reader that stored by position instead of by key would put 11 into values[0].
    text += (i ? "," : "") + ("\"" + keys[11 - i] + "\":" + std::to_string(11 - i));
  }
  ASSERT_TRUE(ReadRecord(text + "}", "many", members).ok());
  for (int i = 0; i < 12; ++i) EXPECT_EQ(values[i], i);
  // The error must still name the right member when the list is long.
  Status st = ReadRecord(R"({"m10":1.5})", "many", members);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "json: cannot unmarshal number 1.5 into field many.m10 of type int64");
}

TEST(ReadRecordTest, FoldsLongSAndKelvinSign) {
  Record r;
  // The Kelvin sign folds to k and the long s to s. "status" is given twice, once with the long s
  // as raw UTF-8 and once as a JSON escape, and the second value winning shows that both forms
  // match.
  ASSERT_TRUE(
      r.Read("{\"\u212Aind\":\"k\",\"\u017Ftatus\":\"s\",\"\\u017FTATU\\u017F\":\"S\"}").ok());
  EXPECT_EQ(r.kind, "k");
  EXPECT_EQ(r.status, "S");
  // Folding reaches no further: the Kelvin sign is no n, the dotless i no i.
  Record other;
  ASSERT_TRUE(other.Read("{\"\u212Aame\":\"x\",\"k\u0131nd\":\"y\"}").ok());
  EXPECT_EQ(other.name, "");
  EXPECT_EQ(other.kind, "");
}

TEST(ReadRecordTest, ExactKeyBeatsEarlierFoldedMember) {
  std::string upper, lower;
  // Both members match "id" when case is ignored, and "ID" comes first in the list. The exact
  // match must still win, whatever the order of the table.
  const Member members[] = {{"ID", &upper}, {"id", &lower}};
  ASSERT_TRUE(ReadRecord(R"({"id":"exact"})", "test.pair", members).ok());
  EXPECT_EQ(upper, "");
  EXPECT_EQ(lower, "exact");
  // "Id" matches neither exactly, so the first member that matches by folding gets it. lower still
  // holds the value from the read before, since a read touches only the members it finds.
  ASSERT_TRUE(ReadRecord(R"({"Id":"folded"})", "test.pair", members).ok());
  EXPECT_EQ(upper, "folded");
  EXPECT_EQ(lower, "exact");
}

TEST(ReadRecordTest, NullLeavesMembersButMakesBodyAbsent) {
  Record r;
  r.name = "keep";
  r.count = 5;
  r.on = true;
  r.body = Object{{"k", Value(1.0)}};
  // A null is accepted for a string, a number and a flag, and leaves the value held before.
  ASSERT_TRUE(r.Read(R"({"name":null,"count":null,"on":null})").ok());
  EXPECT_EQ(r.name, "keep");
  EXPECT_EQ(r.count, 5);
  EXPECT_TRUE(r.on);
  EXPECT_EQ(r.body, Body(Object{{"k", Value(1.0)}}));
  // For the body alone null has a meaning of its own: it removes the object.
  ASSERT_TRUE(r.Read(R"({"body":null})").ok());
  EXPECT_EQ(r.body, std::nullopt);
}

TEST(ReadRecordTest, BodyKeysAccumulate) {
  struct Case {
    const char* name;
    std::string text;
    Body want;
  };
  // Repeated body members merge key by key: {a:1, b:2} followed by {b:3, c:4} gives a 1, b 3 and c
  // 4. A null clears what was gathered, and an object after it starts afresh.
  const Case cases[] = {
      {"missing", R"({"name":"x"})", std::nullopt},
      {"null", R"({"body":null})", std::nullopt},
      {"empty", R"({"body":{}})", Object{}},
      {"second body adds to the first", R"({"body":{"a":1,"b":2},"BODY":{"b":3,"c":4}})",
       Object{{"a", Value(1.0)}, {"b", Value(3.0)}, {"c", Value(4.0)}}},
      {"null after object", R"({"body":{"a":1},"body":null})", std::nullopt},
      {"object after null", R"({"body":null,"body":{"a":1}})", Object{{"a", Value(1.0)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    ASSERT_TRUE(r.Read(c.text).ok());
    EXPECT_EQ(r.body, c.want);
  }
}

TEST(ReadRecordTest, TypeMismatchesNameWhatWasFound) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string prefix = "json: cannot unmarshal ";
  // An int64 must be written as a plain integer, so 8080.0 and 8e3 are refused although their
  // values are whole, and the message quotes the number as it was written. The member is named as
  // declared even if the text says "COUNT". With two mismatches the first is reported. A number
  // too large deep inside a body is reported against the body member, with float64 as the type.
  const Case cases[] = {
      {R"({"count":"8080"})", "string into field test.record.count of type int64"},
      {R"({"count":8080.0})", "number 8080.0 into field test.record.count of type int64"},
      {R"({"count":8e3})", "number 8e3 into field test.record.count of type int64"},
      {R"({"count":9223372036854775808})",
       "number 9223372036854775808 into field test.record.count of type int64"},
      {R"({"count":-9223372036854775809})",
       "number -9223372036854775809 into field test.record.count of type int64"},
      {R"({"count":true})", "bool into field test.record.count of type int64"},
      {R"({"on":"true"})", "string into field test.record.on of type bool"},
      {R"({"on":1})", "number 1 into field test.record.on of type bool"},
      {R"({"name":1})", "number 1 into field test.record.name of type string"},
      {R"({"name":{}})", "object into field test.record.name of type string"},
      {R"({"name":[]})", "array into field test.record.name of type string"},
      {R"({"body":[]})", "array into field test.record.body of type object"},
      {R"({"body":"x"})", "string into field test.record.body of type object"},
      {R"({"body":{"x":[1e400]}})", "number 1e400 into field test.record.body of type float64"},
      {R"({"COUNT":"x"})", "string into field test.record.count of type int64"},
      {R"({"count":"x","on":1})", "string into field test.record.count of type int64"},
      {"[]", "array into value of type test.record"},
      {R"("x")", "string into value of type test.record"},
      {"-5.5", "number -5.5 into value of type test.record"},
      {"true", "bool into value of type test.record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Record r;
    Status st = r.Read(c.text);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), prefix + c.error);
  }
}

TEST(ReadRecordTest, SyntaxErrorWinsAndDecodesNothing) {
  Record r;
  // The wrong type of "count" comes first in the text, but the trailing comma makes the whole text
  // invalid and that is the error reported. "name" had a good value and is still not stored.
  Status st = r.Read(R"({"count":"x","name":"n",})");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "invalid character '}' looking for beginning of object key string");
  EXPECT_EQ(r.name, "");
}

// A record holding something in every member before each read.
Record heldRecord() {
  Record r;
  r.name = "keep";
  r.count = 5;
  r.on = true;
  r.body = Object{{"z", Value(9.0)}};
  return r;
}

TEST(ReadRecordTest, SyntaxErrorAnywhereLeavesTheRecordAsItWas) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string deep = "invalid character '[' exceeded max depth";
  // In many of these texts good members come before the fault, so storing members as they are read
  // would change the record. The fault may lie after the object, inside a skipped member, in a
  // literal or escape, or deep in the body. One text also has a string for "count", and the later
  // syntax error still takes precedence over that mismatch.
  const Case cases[] = {
      {R"({"name":"n","count":2,"on":false,"body":{"a":1}} x)",
       "invalid character 'x' after top-level value"},
      {R"({"name":"n"}{})", "invalid character '{' after top-level value"},
      {R"({"name":"n","body":{"a":[1,2}})", "invalid character '}' after array element"},
      {R"({"unknown":[1,}],"name":"n"})", "invalid character '}' looking for beginning of value"},
      {R"({"name":"n","on":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"name":null,"kind":nul})", "invalid character '}' in literal null (expecting 'l')"},
      {R"({"count":"x","name":"a\u12"})",
       R"(invalid character '"' in \u hexadecimal character escape)"},
      {R"({"name":"n","count":1.5.})", "invalid character '.' after object key:value pair"},
      {R"({"body":{"a":1},)", "unexpected end of JSON input"},
      {R"({"body":{"a":1},"name")", "unexpected end of JSON input"},
      {"{\"body\":{\"a\":\"x\ny\"}}", R"(invalid character '\n' in string literal)"},
      {R"({"body":{"a":-}})", "invalid character '}' in numeric literal"},
      {R"({"name" "n"})", R"(invalid character '"' after object key)"},
      {R"({"name":"n",})", "invalid character '}' looking for beginning of object key string"},
      {R"({"body":{"a" 1}})", "invalid character '1' after object key"},
      // The record and its body are two of the 10000 levels.
      {R"({"body":{"a":)" + std::string(9999, '['), deep},
      {R"({"x":)" + std::string(10000, '['), deep},
      {R"({"on":)" + std::string(10000, '['), deep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    Record r = heldRecord();
    Status st = r.Read(c.text);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.error);
    // Each field still has its value from heldRecord(), and the body has gained no keys.
    EXPECT_EQ(r.name, "keep");
    EXPECT_EQ(r.count, 5);
    EXPECT_TRUE(r.on);
    EXPECT_EQ(r.body, Body(Object{{"z", Value(9.0)}}));
  }
}

// A record read finds faults on its own paths (a top level that is not an object, members it
// skips, its own punctuation) and must name them as a syntax check of the same text does.
TEST(ReadRecordTest, SyntaxFaultsReadAsTheSyntaxCheckNamesThem) {
  const std::string end = "unexpected end of JSON input";
  // The faults are spread over the reader's separate routes: texts whose top level is no object,
  // members that are skipped, members that are stored, and values of the wrong type for their
  // member. Some put something tolerated just before the fault. A lone surrogate or an invalid
  // byte is allowed, so the bad escape or control character after it must be the one named,
  // whether the string is stored or skipped.
  const std::pair<std::string, std::string> cases[] = {
      {"", end},
      {"[1,", end},
      {"nul", end},
      {"{", end},
      {R"({"x":"a\u00)", end},
      {R"({"x":-)", end},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {R"("\q")", "invalid character 'q' in string escape code"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"{}x", "invalid character 'x' after top-level value"},
      {"null x", "invalid character 'x' after top-level value"},
      {"\xc3\xa9", "invalid character 'é' looking for beginning of value"},
      {R"({"x":"\u12g4"})", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {R"({"x":"\q"})", "invalid character 'q' in string escape code"},
      {R"({"x":"\u00e9\ud800\uz"})", R"(invalid character 'z' in \u hexadecimal character escape)"},
      {R"({"name":"\ud800\uz"})", R"(invalid character 'z' in \u hexadecimal character escape)"},
      {"{\"x\":\"\xff\x01\"}", R"(invalid character '\x01' in string literal)"},
      {R"({"x":1e+x})", "invalid character 'x' in exponent of numeric literal"},
      {R"({"count":-a})", "invalid character 'a' in numeric literal"},
      {R"({"x":fx})", "invalid character 'x' in literal false (expecting 'a')"},
      {R"({"x":{"a":1 "b":2}})", R"(invalid character '"' after object key:value pair)"},
      {R"({"x":[1 2]})", "invalid character '2' after array element"},
      {R"({"on":{"a" 1}})", "invalid character '1' after object key"},
      {R"({"x":1 "name":"n"})", R"(invalid character '"' after object key:value pair)"},
      {R"({"x":1]})", "invalid character ']' after object key:value pair"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    // The expected text is checked against Validate first, so a failure shows whether the table or
    // only the record reader disagrees.
    Status checked = Validate(text);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().Text(), error);
    Record r;
    Status read = r.Read(text);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().Text(), error);
  }
}

TEST(ReadRecordTest, DeepestNestingInsideARecord) {
  // Both texts reach exactly 10000 levels. The record and its body take two, leaving 9998 for
  // arrays; a skipped member has only the record above it, leaving 9999. One more bracket in
  // either is the depth error tested above.
  const std::string texts[] = {
      R"({"body":{"a":)" + std::string(9998, '[') + std::string(9998, ']') + "}}",
      R"({"x":)" + std::string(9999, '[') + std::string(9999, ']') + "}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    Record r;
    Status st = r.Read(text);
    EXPECT_TRUE(st.ok()) << st.error().Text();
  }
}

TEST(ReadRecordTest, BodyAddsToWhatTheRecordHeld) {
  struct Case {
    const char* name;
    std::string text;
    Body want;
  };
  // Each read starts from a body holding z = 9. New keys join it and an equal key replaces its
  // value, while a null first removes it, so that z is gone when an object follows. A body of the
  // wrong type fails the read and leaves z in place.
  const Case cases[] = {
      {"no body key", R"({"name":"x"})", Object{{"z", Value(9.0)}}},
      {"object", R"({"body":{"a":1}})", Object{{"a", Value(1.0)}, {"z", Value(9.0)}}},
      {"key held before", R"({"body":{"z":1},"body":{"y":2}})",
       Object{{"y", Value(2.0)}, {"z", Value(1.0)}}},
      {"null then object", R"({"body":null,"body":{"a":1}})", Object{{"a", Value(1.0)}}},
      {"object then null", R"({"body":{"a":1},"body":null})", std::nullopt},
      {"type mismatch keeps it", R"({"body":[1]})", Object{{"z", Value(9.0)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The status of the read is not checked because the last case fails on purpose; what matters
    // here is the body left behind.
    Record r = heldRecord();
    (void)r.Read(c.text);
    EXPECT_EQ(r.body, c.want);
  }
}

// The reader looks at string bytes eight at a time: put each kind of special byte at every
// offset across two such steps.
TEST(ReaderValueTest, StringSpecialsAtEveryOffset) {
  struct Special {
    const char* name;
    std::string raw;   // as written in the JSON text
    std::string read;  // as read, or the error text
    bool fails;
  };
  // The kinds differ in how they interrupt a run of plain bytes. Escapes and invalid bytes change
  // the output, control characters and bad escapes stop the read, and DEL and valid UTF-8 must
  // pass through unchanged.
  const Special specials[] = {
      {"escape", R"(\n)", "\n", false},
      {"unicode escape", R"(\u00e9)", "\xC3\xA9", false},
      {"surrogate pair", R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80", false},
      {"two-byte UTF-8", "\xC3\xA9", "\xC3\xA9", false},
      {"four-byte UTF-8", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", false},
      {"invalid byte", "\xFF", "\xEF\xBF\xBD", false},
      {"DEL", "\x7F", "\x7F", false},
      {"control", "\x1F", R"(invalid character '\x1f' in string literal)", true},
      {"bad escape", R"(\x)", "invalid character 'x' in string escape code", true},
  };
  for (const Special& sp : specials) {
    // Offsets 0 to 17 move the special byte through two steps of eight and a little beyond. A
    // multibyte sequence or an escape therefore also falls across the border between two steps.
    for (std::size_t offset = 0; offset < 18; ++offset) {
      SCOPED_TRACE(std::string(sp.name) + " at " + std::to_string(offset));
      const std::string before(offset, 'a');
      // The plain letters before and after always add up to 17, so only the position of the
      // special part changes, not the length of the rest.
      const std::string after(17 - offset, 'b');
      const std::string text = "[\"" + before + sp.raw + after + "\"]";
      Result<Value> value = ReadValue(text);
      if (sp.fails) {
        ASSERT_FALSE(value.ok());
        EXPECT_EQ(value.error().Text(), sp.read);
        continue;
      }
      ASSERT_TRUE(value.ok()) << value.error().Text();
      // The letters on both sides must survive, which would show a byte lost or repeated where the
      // reader leaves its eight-byte step and returns to it.
      EXPECT_EQ(*value, Value(Array{Value(before + sp.read + after)}));
    }
  }
}

// Each string in objects is a complete JSON object; a test reads them singly and as neighbours.
struct OrderCase {
  const char* name;
  std::vector<std::string> objects;
};

// Runs of objects whose key orders change in the ways that matter to a reader that guesses
// each object's key order from the one before.
std::vector<OrderCase> orderCases() {
  std::string manyKeys;
  // Seventeen keys from q down to a, the reverse of byte order, so none is already in its final
  // place except the middle one.
  for (char c = 'q'; c >= 'a'; --c)
    manyKeys += std::string(manyKeys.empty() ? "" : ",") + "\"" + c + "\":1";
  // Long runs, so that the reader stops guessing after wrong guesses and then starts again.
  std::vector<std::string> alternating;
  std::vector<std::string> oneOdd;
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(i);
    // Both shapes start with "id" and then differ, so a guess taken from the object before looks
    // right at the first key and fails at the second. The changing number makes each object
    // distinct, so a value taken from a neighbour would be noticed.
    alternating.push_back(i % 2 ? R"({"id":)" + n + R"(,"b":1,"a":2})"
                                : R"({"id":)" + n + R"(,"y":1,"x":2})");
    // Only object 20 lacks "b". The guess fails there and once more on the way back to the usual
    // order, then holds for the rest of the run.
    oneOdd.push_back(i == 20 ? R"({"c":)" + n + R"(,"a":1})" : R"({"c":)" + n + R"(,"b":1,"a":2})");
  }
  // The short cases bend the guess in one way each: a key too many, a key missing at the end,
  // another key in the middle or at the start, or a repeat of a key within the object. Others give
  // a key once as an escape and once as raw UTF-8, or put empty objects between full ones.
  return {
      {"alternating orders", alternating},
      {"one odd object in a run", oneOdd},
      {"same order", {R"({"b":1,"a":2})", R"({"b":3,"a":4})", R"({"b":5,"a":6})"}},
      {"one key more", {R"({"b":1,"a":2})", R"({"b":1,"a":2,"c":3})", R"({"b":1,"a":2})"}},
      {"one key less", {R"({"c":1,"b":2,"a":3})", R"({"c":1,"b":2})", R"({"c":1})"}},
      {"other key inside", {R"({"c":1,"b":2,"a":3})", R"({"c":1,"x":2,"a":3})"}},
      {"other first key", {R"({"b":1,"a":2})", R"({"z":1,"a":2})", R"({"a":1,"b":2})"}},
      {"repeated keys",
       {R"({"b":1,"a":2})", R"({"b":1,"b":5})", R"({"b":1,"a":2,"b":7})",
        R"({"b":1,"a":2,"a":3})"}},
      {"containers as values",
       {R"({"b":{"y":1,"x":2},"a":[{"y":1,"x":2}]})", R"({"b":{"y":3,"x":4},"a":[{"y":5,"x":6}]})",
        R"({"b":{"x":1},"a":[{"y":1,"z":2}]})"}},
      {"escaped and UTF-8 keys",
       {R"({"\u00e9":1,"a":2})", "{\"\xC3\xA9\":3,\"a\":4}", R"({"\u00e9":5,"\u0061":6})"}},
      {"empty objects between", {"{}", R"({"b":1,"a":2})", "{}", R"({"b":3,"a":4})", "{}"}},
      {"keys already in order", {R"({"a":1,"b":2})", R"({"b":1,"a":2})", R"({"a":3,"b":4})"}},
      {"seventeen keys", {"{" + manyKeys + "}", "{" + manyKeys + "}"}},
      {"long keys",
       {"{\"" + std::string(100, 'b') + "\":1,\"a\":2}",
        "{\"" + std::string(100, 'b') + "\":3,\"a\":4}"}},
  };
}

// Objects in one array are read faster when they repeat the key order of the one before: each
// object must still read as it does on its own, however the order changes along the array.
TEST(ReaderValueTest, ObjectsReadTheSameWhateverCameBefore) {
  for (const OrderCase& c : orderCases()) {
    SCOPED_TRACE(c.name);
    // The objects are read one by one here and must equal the elements of the single array text
    // built alongside.
    Array alone;
    std::string text = "[";
    for (const std::string& object : c.objects) {
      Result<Value> value = ReadValue(object);
      ASSERT_TRUE(value.ok()) << object << ": " << value.error().Text();
      alone.push_back(std::move(*value));
      // The text starts as "[", so a length over 1 means that an object is already there and a
      // comma is needed.
      text += (text.size() > 1 ? "," : "") + object;
    }
    text += "]";
    Result<Value> together = ReadValue(text);
    ASSERT_TRUE(together.ok()) << together.error().Text();
    EXPECT_EQ(*together, Value(alone));
    // Nested one level deeper, and twice in a row in one decoder.
    Result<Value> nested = ReadValue(R"({"k":)" + text + R"(,"l":)" + text + "}");
    ASSERT_TRUE(nested.ok()) << nested.error().Text();
    // The second copy of the array begins with whatever order the first copy ended on, so a guess
    // carried over between arrays is tested too.
    EXPECT_EQ(*nested, Value(Object{{"k", Value(alone)}, {"l", Value(alone)}}));
  }
}

// What a thread learns from one read must not change the next: each text, read after the others
// (and after a failed and a deep read), reads as it does on a thread that read nothing before.
TEST(ReaderValueTest, ReadsTheSameAfterOtherReads) {
  const auto onFreshThread = [](const std::string& text) {
    std::optional<Result<Value>> read;
    // A new thread has no memory of earlier reads, which makes its result the reference. The join
    // comes before the result is taken, so the captured references stay valid and the write is
    // finished. The optional gives the thread an empty place to put its result.
    std::thread([&] { read = ReadValue(text); }).join();
    return std::move(*read);
  };
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  for (const OrderCase& c : orderCases()) {
    SCOPED_TRACE(c.name);
    for (const std::string& object : c.objects) {
      // The object is read alone and then twice in a row inside an array, where the second copy
      // repeats the first one's key order.
      for (const std::string& text : {object, R"({"k":[)" + object + "," + object + "]}"}) {
        Result<Value> fresh = onFreshThread(text);
        ASSERT_TRUE(fresh.ok()) << text << ": " << fresh.error().Text();
        Result<Value> after = ReadValue(text);
        ASSERT_TRUE(after.ok()) << text << ": " << after.error().Text();
        EXPECT_EQ(*after, *fresh) << text;
        // Without its last bracket the text always fails. This read and the deep one after it come
        // last on purpose: they are there to disturb what the thread has kept before the next text
        // is compared.
        EXPECT_FALSE(ReadValue(text.substr(0, text.size() - 1)).ok());
        // 5000 levels are well within the limit, so this read must succeed even straight after a
        // failed one.
        EXPECT_TRUE(ReadValue(deep).ok());
      }
    }
  }
}

}  // namespace
}  // namespace dramlet::json
