/*
 * Checks the usage block a FlagSet prints and what a Command answers to a list of arguments.
 * Execute parses first, then answers help or version, and only then calls the action. The
 * fixture's action records its calls in the fixture, which shows whether it was reached and with
 * what arguments.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace dramlet::cli {
namespace {

using Args = std::vector<std::string>;

// Lines come out sorted by flag name, not in order of declaration. The longest left part has 22
// characters, so with the three blanks every description starts after 25. Defaults of zero, false
// and empty text are not shown.
TEST(FlagSetUsages, AlignsSortsHidesAndShowsNonZeroDefaults) {
  bool b = false;
  bool on = false;
  std::int64_t i = 0;
  std::int64_t n = 0;
  std::string s;
  std::string name;
  Duration d{0};
  Duration zero{0};
  FlagSet flags;
  flags.String("zone", &s, "", "Zone name");
  flags.Bool("quiet", &b, false, "Say less").Short('q');
  flags.Int("count", &i, 0, "How many");
  flags.Int("size", &n, 64, "Buffer size");
  flags.String("name", &name, "a \"b\"", "Who");
  flags.DurationFlag("wait", &d, Duration(90'000'000'000), "How long");
  flags.DurationFlag("grace", &zero, Duration(0), "Grace period");
  flags.Bool("color", &on, true, "Use colour");
  // This flag can share its variable with quiet because only the usage text is read here.
  flags.Bool("secret", &b, false, "Not shown").Hide();

  // The longest left part, "      --grace duration", is followed by three blanks.
  EXPECT_EQ(flags.Usages(),
            "      --color            Use colour (default true)\n"
            "      --count int        How many\n"
            "      --grace duration   Grace period\n"
            "      --name string      Who (default \"a \\\"b\\\"\")\n"
            "  -q, --quiet            Say less\n"
            "      --size int         Buffer size (default 64)\n"
            "      --wait duration    How long (default 1m30s)\n"
            "      --zone string      Zone name");
}

TEST(FlagSetUsages, DropsTrailingWhiteSpaceOfTheBlockOnly) {
  bool a = false;
  bool z = false;
  FlagSet flags;
  flags.Bool("a", &a, false, "first  ");
  flags.Bool("z", &z, false, "last \t ");
  EXPECT_EQ(flags.Usages(), "      --a   first  \n      --z   last");
}

class CommandTest : public ::testing::Test {
 protected:
  // The blank and the line break that end the description must not reach the help text, which has
  // exactly one empty line before the usage.
  CommandTest() : cmd("tool", "A small tool \n", "1.2.3") {
    cmd.Flags().Int("port", &port, 0, "Port to use");
    cmd.Flags().Bool("debug", &debug, false, "Debug").Hide();
    cmd.SetAction([this](std::span<const std::string> positional) -> Status {
      ++runs;
      seen.assign(positional.begin(), positional.end());
      // The failure comes after the call is counted, so a failing run still shows in runs.
      if (port == 13) return Error("unlucky port");
      return Ok();
    });
  }

  // The help and version lines come from the Command itself; the hidden debug flag has none.
  static constexpr const char* kUsage =
      "Usage:\n"
      "  tool [flags]\n"
      "\n"
      "Flags:\n"
      "  -h, --help       help for tool\n"
      "      --port int   Port to use\n"
      "  -v, --version    version for tool\n";

  std::int64_t port = 0;
  bool debug = false;
  int runs = 0;
  Args seen;
  Command cmd;
};

TEST_F(CommandTest, Texts) {
  EXPECT_EQ(cmd.UsageText(), kUsage);
  EXPECT_EQ(cmd.HelpText(), std::string("A small tool\n\n") + kUsage);
  EXPECT_EQ(cmd.VersionText(), "tool version 1.2.3\n");
}

TEST_F(CommandTest, HelpAndVersionAnswerWithoutTheAction) {
  const std::string help = std::string("A small tool\n\n") + kUsage;
  struct Case {
    Args args;
    std::string out;
  };
  // Help wins over version in either order, and its value counts, not its presence: --help=false
  // lets -v answer. One Command runs all the cases, so a help flag left set by an earlier case
  // would spoil the --version ones.
  const Case cases[] = {
      {{"--help"}, help},
      {{"-h", "a", "b"}, help},
      {{"--help", "--version"}, help},
      {{"--version", "--help"}, help},
      {{"-hv"}, help},
      {{"-vh"}, help},
      {{"--help", "--port=13"}, help},
      {{"--version"}, "tool version 1.2.3\n"},
      {{"-v", "--help=false"}, "tool version 1.2.3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Outcome o = cmd.Execute(c.args);
    EXPECT_EQ(o.ExitStatus, 0);
    EXPECT_EQ(o.Stdout, c.out);
    EXPECT_EQ(o.Stderr, "");
  }
  EXPECT_EQ(runs, 0);
}

// The word help is a plain argument, not a subcommand, and so is --version after the double dash.
TEST_F(CommandTest, ActionGetsThePositionalArguments) {
  const Outcome o = cmd.Execute(Args{"help", "--help=false", "--", "--version"});
  EXPECT_EQ(o.ExitStatus, 0);
  EXPECT_EQ(o.Stdout, "");
  EXPECT_EQ(o.Stderr, "");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seen, (Args{"help", "--version"}));
}

TEST_F(CommandTest, FailuresPrintTheErrorLineAndTheUsage) {
  struct Case {
    Args args;
    std::string error;
  };
  const Case cases[] = {
      // Parsing comes before the help and version checks.
      {{"--version", "--port=x"},
       R"(invalid argument "x" for "--port" flag: parse int: parsing "x": invalid syntax)"},
      {{"--port=x", "--help"},
       R"(invalid argument "x" for "--port" flag: parse int: parsing "x": invalid syntax)"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"--port=13"}, "unlucky port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const Outcome o = cmd.Execute(c.args);
    EXPECT_EQ(o.ExitStatus, 1);
    EXPECT_EQ(o.Stdout, "");
    EXPECT_EQ(o.Stderr, "Error: " + c.error + "\n" + kUsage + "\n");
  }
  EXPECT_EQ(runs, 1);  // only the run that reached the action
}

// An empty version removes both the flag and its usage line, and an empty description leaves no
// gap above the usage.
TEST(Command, WithoutVersionHasNoVersionFlag) {
  Command cmd("bare", "", "");
  EXPECT_EQ(cmd.HelpText(),
            "Usage:\n"
            "  bare [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for bare\n");
  const Outcome o = cmd.Execute(Args{"--version"});
  EXPECT_EQ(o.ExitStatus, 1);
  EXPECT_EQ(o.Stderr.substr(0, o.Stderr.find('\n')), "Error: unknown flag: --version");
}

}  // namespace
}  // namespace dramlet::cli
