// What an install puts beside the binary: the bash completion offers exactly the program's
// flags, and the man page describes every flag, renders without a warning, and holds an example
// that works when pasted into a shell.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"

namespace dramlet::e2e {
namespace {

using ::testing::HasSubstr;

// Every flag of the program with a value it accepts; hidden ones included.
const std::vector<std::pair<std::string, std::string>> kFlags = {
    {"--port", "8080"},
    {"--timeout", "1"},
    {"--token", "t"},
    {"--help", "true"},
    {"--version", "false"},
    {"--debug", "true"},
    {"--controller", "h:1"},
    {"--simulator", "wss://h:1"},
    {"--wspingperiod", "1s"},
    {"--wspongtimeout", "2s"},
    {"--wsmessagelimit", "100"},
    {"--wswritetimeout", "1s"},
    {"--inspect", "127.0.0.1:0"},
    {"--record", "r.jsonl"},
    {"--record-append", "true"},
    {"--replay", "r.jsonl"},
    {"--replay-sequential", "true"},
    {"--replay-concurrency", "2"},
    {"--replay-ignore", "/a"},
    {"--replay-report", "r.json"},
    {"--log-format", "json"},
    {"--header", "X-Tenant: a"},
    {"--local-tls", "true"},
    {"--local-cacert", "ca.pem"},
};
const std::vector<std::string> kHidden = {"--debug",
                                          "--controller",
                                          "--simulator",
                                          "--wspingperiod",
                                          "--wspongtimeout",
                                          "--wsmessagelimit",
                                          "--wswritetimeout",
                                          "--inspect",
                                          "--record",
                                          "--record-append",
                                          "--replay",
                                          "--replay-sequential",
                                          "--replay-concurrency",
                                          "--replay-ignore",
                                          "--replay-report",
                                          "--log-format",
                                          "--header",
                                          "--local-tls",
                                          "--local-cacert"};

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

// The page as `man` shows it, 100 columns wide. Written to a pipe, it comes without
// overstrikes. The formatter has nothing to warn about, at 80 columns either.
std::string renderedPage() {
  ProcessOptions options;
  options.Args = {"--warnings", "-l", DRAMLET_MANPAGE};
  options.ExtraEnv = {"MANWIDTH=100", "LC_ALL=C"};
  const ProcessResult r = RunProcess("/usr/bin/man", options);
  EXPECT_EQ(r.ExitStatus, 0) << r.Stderr;
  EXPECT_EQ(r.Stderr, "");
  options.ExtraEnv = {"MANWIDTH=80", "LC_ALL=C"};
  EXPECT_EQ(RunProcess("/usr/bin/man", options).Stderr, "");
  return r.Stdout;
}

// The indented blocks of the EXAMPLE section (the commands), each without its indentation.
std::vector<std::string> exampleBlocks(const std::string& page) {
  constexpr std::string_view kHeading = "\nEXAMPLE\n";
  std::vector<std::string> blocks;
  const std::size_t heading = page.find(kHeading);
  if (heading == std::string::npos) return blocks;
  std::istringstream lines(page.substr(heading + kHeading.size()));
  std::string line, block;
  std::size_t indent = std::string::npos;
  // Paragraphs sit at the section's indentation, commands further in; a line at the margin
  // (the next heading, the footer) ends the section.
  constexpr std::size_t kParagraph = 7;
  while (std::getline(lines, line)) {
    const std::size_t at = line.find_first_not_of(' ');
    if (at == 0) break;
    if (at != std::string::npos && at > kParagraph) {
      if (block.empty()) indent = at;
      block += line.substr(std::min(at, indent)) + "\n";
    } else if (!block.empty() && at != std::string::npos) {
      blocks.push_back(block);
      block.clear();
    }
  }
  if (!block.empty()) blocks.push_back(block);
  return blocks;
}

TEST(ManPage, DescribesEveryFlagAndEveryExitStatus) {
  const std::string page = renderedPage();
  for (const char* section :
       {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "EXIT STATUS", "EXAMPLE"}) {
    EXPECT_THAT(page, HasSubstr("\n" + std::string(section) + "\n")) << section;
  }
  EXPECT_THAT(page, HasSubstr("dramlet - join this machine to a Kelmora simulation"));
  EXPECT_THAT(page, HasSubstr("0.0.0-dev"));
  // Sentences, not the help text's block.
  EXPECT_THAT(page, ::testing::Not(HasSubstr("Usage:")));
  EXPECT_THAT(page, ::testing::Not(HasSubstr("Flags:")));
  // Every flag is described under OPTIONS (a line of its own), the advanced ones after their
  // heading.
  const std::size_t options = page.find("\nOPTIONS\n");
  const std::size_t advanced = page.find("\n   Advanced options (not shown by --help)\n");
  ASSERT_NE(options, std::string::npos);
  ASSERT_NE(advanced, std::string::npos);
  for (const auto& [flag, value] : kFlags) {
    SCOPED_TRACE(flag);
    const bool hidden = std::find(kHidden.begin(), kHidden.end(), flag) != kHidden.end();
    const std::string name = flag == "--help"      ? "-h, --help"
                             : flag == "--version" ? "-v, --version"
                                                   : flag;
    // The name, then its value's name or the end of the line.
    std::size_t at = options;
    do {
      at = page.find("\n       " + name, at + 1);
    } while (at != std::string::npos && page[at + 8 + name.size()] != ' ' &&
             page[at + 8 + name.size()] != '\n');
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(at > advanced, hidden);
  }
  const std::string exits = page.substr(page.find("\nEXIT STATUS\n"));
  for (const char* part : {"SIGTERM", "With --replay:", "the recording is damaged"}) {
    EXPECT_THAT(exits, HasSubstr(part)) << part;
  }
  for (const char* name : {"HTTPS_PROXY", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    EXPECT_THAT(page, HasSubstr(name)) << name;
  }
}

TEST(ManPage, TheExampleAgainstTheLocalSimulatorRunsASession) {
  const std::vector<std::string> blocks = exampleBlocks(renderedPage());
  std::string example;
  for (const std::string& b : blocks) {
    if (b.find("dramlet-simulator") != std::string::npos) example = b;
  }
  ASSERT_NE(example, "") << "no example with dramlet-simulator among " << blocks.size();

  // The example names the binaries of a release build in the source tree; this build's stand
  // in for them.
  const std::string from = "build/release/";
  for (std::size_t at = example.find(from); at != std::string::npos; at = example.find(from, at)) {
    example.replace(at, from.size(), DRAMLET_BUILD_DIR "/");
    at += std::string(DRAMLET_BUILD_DIR "/").size();
  }
  // As pasted, with two additions: stop at the first failing command, and stop what the
  // example left running when the shell ends. timeout bounds its waits: after 20 s it ends the
  // shell and everything the shell started (its process group).
  const std::string script =
      "set -e\n"
      "trap 's=$?; kill $(jobs -p) 2>/dev/null || true; rm -rf \"$d\"; exit $s' EXIT\n"
      "trap 'exit 124' TERM\n"
      "cd '" DRAMLET_SOURCE_DIR "'\n" +
      example;
  ProcessOptions options;
  options.Args = {"-k", "5", "20", "/bin/bash", "--norc", "--noprofile", "-c", script};
  options.Timeout = std::chrono::seconds(30);
  const ProcessResult r = RunProcess("/usr/bin/timeout", options);
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitStatus, 0) << script << "\n" << r.Stderr;
  EXPECT_THAT(r.Stderr, HasSubstr("successfully connected to simulation"));
  // The simulator's record on standard output: an answer for each of the demo's five
  // activities, then the end of the session.
  for (const char* id : {"order-1", "slow-1", "missing-1", "no-body-1", "get-1"}) {
    EXPECT_THAT(r.Stdout, HasSubstr("{\"answer\":{\"id\":\"" + std::string(id) + "\"")) << r.Stdout;
  }
  EXPECT_THAT(r.Stdout, HasSubstr("{\"end\":"));
}

}  // namespace
}  // namespace dramlet::e2e
