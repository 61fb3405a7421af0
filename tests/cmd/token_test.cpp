#include "cmd/token.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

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

using Clock = std::chrono::steady_clock;

// Whether `holds` comes true within `limit`, looking every millisecond.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& holds) {
  const auto giveUp = Clock::now() + limit;
  while (!holds()) {
    if (Clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool echoOn(int terminal) {
  termios t{};
  return ::tcgetattr(terminal, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// What the terminal shows within `limit`, until the other side is gone.
std::string shown(int terminal, std::chrono::milliseconds limit) {
  std::string out;
  const auto giveUp = Clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{terminal, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(terminal, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The token typed at a terminal after Ctrl-Z and `fg` does not show: echo is off again once the
// reader continues. The reader runs in a process group of its own, in the foreground of a
// pseudo-terminal, under a parent in the same session that plays the shell: it sees the stop
// and continues the reader (exit status 0 when the reader got the whole token).
TEST(ReadTokenFromStdin, EchoStaysOffAcrossCtrlZAndFg) {
  int terminal = -1;
  const pid_t shell = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    const pid_t reader = ::fork();
    if (reader == 0) {
      ::setpgid(0, 0);
      // Read only once in the foreground: a background read would stop at once.
      if (!within(std::chrono::seconds(5), [] { return ::tcgetpgrp(0) == ::getpgrp(); })) {
        ::_exit(4);
      }
      const Result<std::string> token = readTokenFromStdin();
      ::_exit(token.ok() && *token == "secret" ? 0 : 1);
    }
    ::setpgid(reader, reader);
    ::signal(SIGTTOU, SIG_IGN);
    ::tcsetpgrp(0, reader);
    int status = 0;
    if (::waitpid(reader, &status, WUNTRACED) != reader || !WIFSTOPPED(status)) ::_exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(reader, SIGCONT);  // fg
    if (::waitpid(reader, &status, 0) != reader) ::_exit(3);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
  }

  EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return !echoOn(terminal); }))
      << "echo never went off";
  ASSERT_EQ(::write(terminal, "\x1a", 1), 1);  // Ctrl-Z
  // Stopped, the reader leaves the terminal as it found it; continued, it takes echo off again.
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return echoOn(terminal); }));
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return !echoOn(terminal); }))
      << "echo stayed on after fg";
  ASSERT_EQ(::write(terminal, "secret\n", 7), 7);
  // Only the line end shows (ECHONL), as the terminal turns it out.
  EXPECT_EQ(shown(terminal, std::chrono::seconds(2)), "\r\n");

  int status = -1;
  EXPECT_TRUE(within(std::chrono::seconds(10),
                     [&] { return ::waitpid(shell, &status, WNOHANG) == shell; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (!WIFEXITED(status)) ::kill(shell, SIGKILL);
  ::close(terminal);
}

}  // namespace
}  // namespace dramlet::cmd
