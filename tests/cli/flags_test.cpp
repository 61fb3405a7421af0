/*
 * Runs argument lists through a FlagSet and checks the variables it fills, the positional
 * arguments it returns and the texts of its errors. The fixture binds its flags to the fields of
 * one struct, so an accepted case is checked by comparing the whole struct with the defaults plus
 * the expected changes. Parse works from left to right and stores values as it goes, so an error
 * leaves the earlier ones in place. A repeatable flag, which appends instead of replacing, is
 * tested on its own.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"

namespace dramlet::cli {
namespace {

using Args = std::vector<std::string>;

// Every flag shape: booleans with and without a letter, an integer, a text with a letter,
// a duration, and a hidden one.
struct Fields {
  bool debug = false;
  bool help = false;
  bool version = false;
  std::int64_t port = 0;
  std::string token;
  Duration ping{0};
  std::int64_t limit = 0;

  // Compares every field, so a flag that changes a variable other than its own fails the case too.
  bool operator==(const Fields&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when it prints a value, so it has to stay in
// the namespace of Fields.
void PrintTo(const Fields& f, std::ostream* os) {
  *os << "{debug=" << f.debug << " help=" << f.help << " version=" << f.version
      << " port=" << f.port << " token=\"" << f.token << "\" ping=" << FormatDuration(f.ping)
      << " limit=" << f.limit << "}";
}

class FlagSetTest : public ::testing::Test {
 protected:
  // Parse writes through these addresses, so got must stay in place while the flags are used;
  // assigning a new value to it leaves its fields where they are.
  FlagSetTest() {
    flags.Bool("debug", &got.debug, false, "debug");
    flags.Bool("help", &got.help, false, "help").Short('h');
    flags.Bool("version", &got.version, false, "version").Short('v');
    flags.Int("port", &got.port, 0, "port");
    flags.String("token", &got.token, "", "token").Short('t');
    // The defaults of ping and limit, 5 ns and 7, differ from the zeros in Fields, which shows
    // that declaring a flag already stores its default.
    flags.DurationFlag("ping", &got.ping, Duration(5), "ping");
    flags.Int("limit", &got.limit, 7, "limit").Hide();
  }

  // Fields after declaration, with `change` applied.
  template <class F>
  static Fields Want(F change) {
    Fields f;
    // These two values must match the defaults declared in the constructor.
    f.ping = Duration(5);
    f.limit = 7;
    change(f);
    return f;
  }

  Fields got;
  FlagSet flags;
};

TEST_F(FlagSetTest, DeclaringStoresTheDefaults) {
  EXPECT_EQ(got, Want([](Fields&) {}));
}

TEST_F(FlagSetTest, AcceptedArguments) {
  struct Case {
    const char* name;
    Args args;
    Fields want;
    Args positional;
  };
  // Letters in a group are read one at a time: in -vh=0 the v is true and h takes the 0, and in
  // -ht -x the h is true and t takes -x. A flag that needs a value takes the next argument
  // whatever it looks like, while a boolean takes one only after an equals sign. A single dash is
  // positional, and so is a second double dash.
  const Case cases[] = {
      {"nothing", {}, Want([](Fields&) {}), {}},
      {"equals", {"--port=8080"}, Want([](Fields& f) { f.port = 8080; }), {}},
      {"next argument", {"--port", "8080"}, Want([](Fields& f) { f.port = 8080; }), {}},
      {"next argument starting with a dash",
       {"--port", "-5"},
       Want([](Fields& f) { f.port = -5; }),
       {}},
      {"next argument that looks like a flag",
       {"--token", "--debug"},
       Want([](Fields& f) { f.token = "--debug"; }),
       {}},
      {"empty value", {"--token="}, Want([](Fields&) {}), {}},
      {"value holding =", {"--token=a=b"}, Want([](Fields& f) { f.token = "a=b"; }), {}},
      {"boolean alone is true", {"--debug"}, Want([](Fields& f) { f.debug = true; }), {}},
      {"boolean never takes the next argument",
       {"--debug", "false"},
       Want([](Fields& f) { f.debug = true; }),
       {"false"}},
      {"boolean by equals", {"--debug=true", "--debug=false"}, Want([](Fields&) {}), {}},
      {"last value wins", {"--port=1", "--port", "2"}, Want([](Fields& f) { f.port = 2; }), {}},
      {"duration",
       {"--ping=1m30s"},
       Want([](Fields& f) { f.ping = Duration(90'000'000'000); }),
       {}},
      {"hidden flag works", {"--limit=0"}, Want([](Fields& f) { f.limit = 0; }), {}},
      {"combined letters", {"-hv"}, Want([](Fields& f) { f.help = f.version = true; }), {}},
      {"letter with a value", {"-h=false", "-v=1"}, Want([](Fields& f) { f.version = true; }), {}},
      {"value after the last combined letter",
       {"-vh=0"},
       Want([](Fields& f) { f.version = true; }),
       {}},
      {"text letter takes the rest", {"-tabc"}, Want([](Fields& f) { f.token = "abc"; }), {}},
      {"text letter takes the next argument",
       {"-ht", "-x"},
       Want([](Fields& f) {
         f.help = true;
         f.token = "-x";
       }),
       {}},
      {"text letter with equals", {"-t=a"}, Want([](Fields& f) { f.token = "a"; }), {}},
      {"positional anywhere",
       {"a", "--port=1", "", "-", "help", "completion"},
       Want([](Fields& f) { f.port = 1; }),
       {"a", "", "-", "help", "completion"}},
      {"double dash ends the flags",
       {"x", "--", "--help", "-x", "--"},
       Want([](Fields&) {}),
       {"x", "--help", "-x", "--"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases parse into the same struct, so it goes back to the defaults first and no value
    // from the case before can count in this one.
    got = Want([](Fields&) {});
    const Result<Args> r = flags.Parse(c.args);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(*r, c.positional);
  }
}

TEST_F(FlagSetTest, RefusedArguments) {
  struct Case {
    Args args;
    std::string want;
  };
  // An error shows a letter group from the refused letter on: -hxv reports -xv, since h was
  // already taken. A letter is a whole code point, so C3 A9 is named as one character.
  // 9223372036854775808 is one above the largest int64 and is out of range, while 08 is bad
  // syntax, not eight. A flag with a letter is named by both forms, whichever was typed.
  const Case cases[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"---"}, "bad flag syntax: ---"},
      {{"--foo=1"}, "unknown flag: --foo"},
      {{"--foo"}, "unknown flag: --foo"},
      {{"--Port=1"}, "unknown flag: --Port"},
      {{"--por=1"}, "unknown flag: --por"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-hxv"}, "unknown shorthand flag: 'x' in -xv"},
      {{"-="}, "unknown shorthand flag: '=' in -="},
      {{"-'"}, R"(unknown shorthand flag: '\'' in -')"},
      {{"-\n"}, "unknown shorthand flag: '\\n' in -\n"},
      {{"-\xC3\xA9z"}, "unknown shorthand flag: '\xC3\xA9' in -\xC3\xA9z"},
      {{"--token"}, "flag needs an argument: --token"},
      {{"--port=1", "--port"}, "flag needs an argument: --port"},
      {{"-vt"}, "flag needs an argument: 't' in -t"},
      {{"--port=x"},
       R"(invalid argument "x" for "--port" flag: parse int: parsing "x": invalid syntax)"},
      {{"--port", "08"},
       R"(invalid argument "08" for "--port" flag: parse int: parsing "08": invalid syntax)"},
      {{"--port=9223372036854775808"},
       R"(invalid argument "9223372036854775808" for "--port" flag: parse int: parsing "9223372036854775808": value out of range)"},
      {{"--port=\"\n"},
       R"(invalid argument "\"\n" for "--port" flag: parse int: parsing "\"\n": invalid syntax)"},
      {{"--debug="},
       R"(invalid argument "" for "--debug" flag: parse bool: parsing "": invalid syntax)"},
      {{"-h=yes"},
       R"(invalid argument "yes" for "-h, --help" flag: parse bool: parsing "yes": invalid syntax)"},
      {{"--version=no"},
       R"(invalid argument "no" for "-v, --version" flag: parse bool: parsing "no": invalid syntax)"},
      {{"--ping=2"},
       R"(invalid argument "2" for "--ping" flag: time: missing unit in duration "2")"},
      {{"--ping", "x"}, R"(invalid argument "x" for "--ping" flag: time: invalid duration "x")"},
      {{"--ping=1d"},
       R"(invalid argument "1d" for "--ping" flag: time: unknown unit "d" in duration "1d")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const Result<Args> r = flags.Parse(c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// The cause holds the inner reason alone, without the part that names the flag.
TEST_F(FlagSetTest, RefusedValueKeepsItsReasonAsTheCause) {
  const Result<Args> r = flags.Parse(Args{"--port=x"});
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->Text(), R"(parse int: parsing "x": invalid syntax)");
}

// Nothing is rolled back: port stays 1 and help stays true once --foo is refused, while --port=2
// and --bar behind it have no effect.
TEST_F(FlagSetTest, ParsingStopsAtTheFirstRefusedArgument) {
  const Result<Args> r = flags.Parse(Args{"--port=1", "--help", "--foo", "--port=2", "--bar"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "unknown flag: --foo");
  EXPECT_EQ(got, Want([](Fields& f) {
              f.port = 1;
              f.help = true;
            }));
}

TEST(RepeatableFlagTest, EachUseAppendsAndIsChecked) {
  FlagSet flags;
  // Declaring the flag empties the vector, so this entry must be gone before the first parse.
  std::vector<std::string> paths{"left over"};
  // The check sees the value of each use, and the text it returns ends the error message. The
  // reference stays bound to the declared flag, so Changed can be read before and after parsing.
  Flag& flag = flags.Strings("ignore", &paths, "Leave out").Check([](std::string_view v) -> Status {
    if (v == "bad") return Error("no good");
    return Ok();
  });
  EXPECT_TRUE(paths.empty());
  EXPECT_FALSE(flag.Changed());

  // Both ways of giving a value append, and an empty value is an entry too, which makes three.
  ASSERT_TRUE(flags.Parse(Args{"--ignore=/a", "--ignore", "/b", "--ignore="}).ok());
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b", ""}));
  EXPECT_TRUE(flag.Changed());

  const Result<Args> r = flags.Parse(Args{"--ignore=bad"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), R"(invalid argument "bad" for "--ignore" flag: no good)");
}

TEST_F(FlagSetTest, ChangedOnlyWhenGiven) {
  ASSERT_TRUE(flags.Parse(Args{"--port=0"}).ok());
  EXPECT_TRUE(flags.Lookup("port")->Changed());  // given, even as its default
  EXPECT_FALSE(flags.Lookup("token")->Changed());
}

}  // namespace
}  // namespace dramlet::cli
