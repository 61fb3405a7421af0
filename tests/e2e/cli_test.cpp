// The command line as the user meets it: the built binary's output and exit status for the
// arguments that the command-line layer answers by itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"
#include "usage_text.h"

namespace dramlet::e2e {
namespace {

// The help text ends as kUsage does, whereas failure() adds a newline after it; the comparison is
// exact, so the difference matters.
const std::string kHelp = "Dramlet - Kelmora Simulation Client\n\n" + kUsage;

std::string failure(const std::string& error) { return "Error: " + error + "\n" + kUsage + "\n"; }

// Runs the binary once for each row and compares exit status and both streams exactly, so a
// changed word or newline in the usage text or a message fails here. Successful rows expect
// nothing on standard error, refused ones nothing on standard output.
TEST(CommandLine, AnswersAndRefusalsByteForByte) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Some rows settle which rule wins: --help beats --version, also joined as -hv, but a bad --port
  // beats an earlier --version. Equal times are refused too: --wspingperiod=54s alone meets a pong
  // time-out of 54s that was not given on the command line. In the row with X-B the argument holds
  // a real CR and LF, while the raw string expects them printed as the characters \r\n.
  const Case cases[] = {
      {{"--help"}, 0, kHelp, ""},
      {{"--version"}, 0, "Dramlet version 0.0.0-dev\n", ""},
      {{"-hv"}, 0, kHelp, ""},
      {{"--help", "--version"}, 0, kHelp, ""},
      {{"--version", "--port=x"},
       1,
       "",
       failure(
           R"(invalid argument "x" for "--port" flag: parse int: parsing "x": invalid syntax)")},
      {{"-x"}, 1, "", failure("unknown shorthand flag: 'x' in -x")},
      {{"--foo=1"}, 1, "", failure("unknown flag: --foo")},
      {{"--port=8080", "--token"}, 1, "", failure("flag needs an argument: --token")},
      {{"--wspingperiod=2"},
       1,
       "",
       failure(
           R"(invalid argument "2" for "--wspingperiod" flag: time: missing unit in duration "2")")},
      {{"--inspect", "0.0.0.0:4040"},
       1,
       "",
       failure(R"(invalid argument "0.0.0.0:4040" for "--inspect" flag: "0.0.0.0" is not a )"
               R"(loopback address)")},
      // Values the flags accept but no session could run with are refused before anything
      // starts.
      {{"--port=70000"},
       1,
       "",
       failure("--port must be from 0 to 65535 (0 uses the port of each activity), not 70000")},
      {{"--port=-1"},
       1,
       "",
       failure("--port must be from 0 to 65535 (0 uses the port of each activity), not -1")},
      {{"--wspingperiod", "3s", "--wspongtimeout", "2s"},
       1,
       "",
       failure("--wspingperiod (3s) must be less than --wspongtimeout (2s)")},
      {{"--wspingperiod=54s"},
       1,
       "",
       failure("--wspingperiod (54s) must be less than --wspongtimeout (54s)")},
      {{"--inspect=127.0.0.1"},
       1,
       "",
       failure(R"(invalid argument "127.0.0.1" for "--inspect" flag: want HOST:PORT, such as )"
               R"(127.0.0.1:4040)")},
      {{"--replay", "session.jsonl", "--replay-ignore", "varied"},
       1,
       "",
       failure(R"(invalid argument "varied" for "--replay-ignore" flag: a JSON Pointer must be )"
               R"(empty or start with "/")")},
      // The local resource's options, refused before anything starts.
      {{"--log-format", "xml"},
       1,
       "",
       failure(R"(invalid argument "xml" for "--log-format" flag: must be "console" or "json")")},
      {{"--log-format="},
       1,
       "",
       failure(R"(invalid argument "" for "--log-format" flag: must be "console" or "json")")},
      {{"--header", "Host: evil"},
       1,
       "",
       failure(R"(invalid argument "Host: evil" for "--header" flag: the field "Host" is set by )"
               R"(the client and cannot be given)")},
      {{"--header", "X-Ok: 1", "--header", "X-A: 1\r\nX-B: 2"},
       1,
       "",
       failure(R"(invalid argument "X-A: 1\r\nX-B: 2" for "--header" flag: the value of "X-A" )"
               R"(holds a CR, LF or NUL)")},
      {{"--header", "X Y: 1"},
       1,
       "",
       failure(R"(invalid argument "X Y: 1" for "--header" flag: the field name "X Y" is not a )"
               R"(token)")},
      {{"--header", "novalue"},
       1,
       "",
       failure(R"(invalid argument "novalue" for "--header" flag: must be "Name: value")")},
      {{"--header="},
       1,
       "",
       failure(R"(invalid argument "" for "--header" flag: must be "Name: value")")},
      {{"--local-cacert", "/dev/null"}, 1, "", failure("--local-cacert needs --local-tls")},
      {{"--local-tls", "--local-cacert", "/nonexistent/ca.pem"},
       1,
       "",
       failure("--local-cacert: open /nonexistent/ca.pem: No such file or directory")},
      {{"--local-tls", "--local-cacert", "/dev/null"},
       1,
       "",
       failure("--local-cacert: /dev/null holds no PEM certificate")},
  };
  // Rows are independent: each starts a new process, so a row can be added or moved without
  // touching the others.
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    // Adds the row's arguments to failure messages, which would otherwise all name the same lines
    // of this loop.
    SCOPED_TRACE(line);
    ProcessOptions options;
    options.Args = c.args;
    const ProcessResult r = RunProcess(DRAMLET_BINARY, options);
    // Without a process that ran to its end, the status and output mean nothing. These two
    // assertions therefore leave the whole test, and the rows after it are not run.
    ASSERT_EQ(r.SpawnError, "");
    ASSERT_FALSE(r.TimedOut);
    // These checks do not stop the test, so one run shows a wrong status together with the text
    // that came with it, and goes on to the next row.
    EXPECT_EQ(r.ExitStatus, c.status);
    EXPECT_EQ(r.Stdout, c.out);
    EXPECT_EQ(r.Stderr, c.err);
  }
}

}  // namespace
}  // namespace dramlet::e2e
