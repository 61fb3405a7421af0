// What an install puts beside the binary: the bash completion offers exactly the program's
// flags, and the man page (made from --help and --version) carries the hand-written sections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace dramlet::e2e {
namespace {

using ::testing::HasSubstr;

// Every flag of the program with a value it accepts; hidden ones included.
const std::vector<std::pair<std::string, std::string>> kFlags = {
    {"--port", "8080"},           {"--timeout", "1"},           {"--token", "t"},
    {"--help", "true"},           {"--version", "false"},       {"--debug", "true"},
    {"--controller", "h:1"},      {"--simulator", "wss://h:1"}, {"--wspingperiod", "1s"},
    {"--wspongtimeout", "2s"},    {"--wsmessagelimit", "100"},  {"--wswritetimeout", "1s"},
    {"--inspect", "127.0.0.1:0"},
};
const std::vector<std::string> kHidden = {"--debug",          "--controller",    "--simulator",
                                          "--wspingperiod",   "--wspongtimeout", "--wsmessagelimit",
                                          "--wswritetimeout", "--inspect"};

// Completes each line as bash would at its end (with "=" a word of its own) and prints
// "LINE -> REPLY...", one line each.
std::string complete(const std::vector<std::string>& lines) {
  std::string script =
      "source /usr/share/bash-completion/bash_completion || exit 1\n"
      "source " DRAMLET_COMPLETION
      " || exit 1\n"
      "complete_line() {\n"
      "  COMP_LINE=$1; COMP_POINT=${#COMP_LINE}\n"
      "  read -ra COMP_WORDS <<<\"${COMP_LINE//=/ = }\"\n"
      "  [[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\n"
      "  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
      "  COMPREPLY=(); _dramlet dramlet \"${COMP_WORDS[-1]}\" \"${COMP_WORDS[-2]}\"\n"
      "  echo \"$1 -> ${COMPREPLY[*]}\"\n"
      "}\n";
  for (const std::string& line : lines) script += "complete_line '" + line + "'\n";
  ProcessOptions options;
  options.Args = {"--norc", "--noprofile", "-c", script};
  const ProcessResult r = RunProcess("/bin/bash", options);
  EXPECT_EQ(r.ExitStatus, 0) << r.Stderr;
  EXPECT_EQ(r.Stderr, "");
  return r.Stdout;
}

TEST(BashCompletion, OffersTheFlagsAndTheBooleanValues) {
  std::string all;
  for (const auto& [flag, value] : kFlags) all += (all.empty() ? "" : " ") + flag;
  EXPECT_EQ(complete({"dramlet --", "dramlet --ws", "dramlet --t",
                      "dramlet --debug=", "dramlet --debug=f", "dramlet --port ",
                      "dramlet --simulator=w", "dramlet --debug ", "dramlet x"}),
            "dramlet -- -> " + all +
                "\n"
                "dramlet --ws -> --wspingperiod --wspongtimeout --wsmessagelimit --wswritetimeout\n"
                "dramlet --t -> --timeout --token\n"
                "dramlet --debug= -> true false\n"
                "dramlet --debug=f -> false\n"
                "dramlet --port  -> \n"
                "dramlet --simulator=w -> \n"
                "dramlet --debug  -> \n"
                "dramlet x -> \n");
}

TEST(BashCompletion, EveryOfferedFlagIsOneTheProgramKnows) {
  for (const auto& [flag, value] : kFlags) {
    SCOPED_TRACE(flag);
    ProcessOptions options;
    // --help answers once the whole line has been parsed: a flag unknown to the program fails.
    options.Args = {flag + "=" + value, "--help"};
    const ProcessResult r = RunProcess(DRAMLET_BINARY, options);
    EXPECT_EQ(r.ExitStatus, 0) << r.Stderr;
  }
}

TEST(ManPage, ReadsWithTheHelpTheAdvancedFlagsAndTheHandSections) {
  ProcessOptions options;
  options.Args = {"-l", DRAMLET_MANPAGE};
  // Written to a pipe, the page comes without overstrikes.
  options.ExtraEnv = {"MANWIDTH=100", "LC_ALL=C"};
  const ProcessResult r = RunProcess("/usr/bin/man", options);
  ASSERT_EQ(r.ExitStatus, 0) << r.Stderr;
  const std::string& page = r.Stdout;
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "ADVANCED OPTIONS", "ENVIRONMENT",
                              "EXIT STATUS", "EXAMPLE"}) {
    EXPECT_THAT(page, HasSubstr("\n" + std::string(section) + "\n")) << section;
  }
  EXPECT_THAT(page, HasSubstr("dramlet - join this machine to a Kelmora simulation"));
  EXPECT_THAT(page, HasSubstr("0.0.0-dev"));
  for (const auto& [flag, value] : kFlags) EXPECT_THAT(page, HasSubstr(flag)) << flag;
  // The advanced flags are described after their heading, not only mentioned.
  const std::size_t heading = page.find("\nADVANCED OPTIONS\n");
  ASSERT_NE(heading, std::string::npos);
  const std::string advanced = page.substr(heading);
  for (const std::string& flag : kHidden) {
    EXPECT_THAT(advanced, HasSubstr("       " + flag)) << flag;
  }
  for (const char* name : {"HTTPS_PROXY", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    EXPECT_THAT(page, HasSubstr(name)) << name;
  }
}

}  // namespace
}  // namespace dramlet::e2e
