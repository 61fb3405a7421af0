/*
 * Checks the console logger from its small text helpers up to whole records read back from a pipe.
 * The fixture gives the logger a fixed clock and two pipes, one for records and one for reports of
 * failed writes, so complete lines can be compared exactly. Expected caller places come from
 * __LINE__ taken on the same source line as the log call, which is why those lines must not be
 * reformatted or split. Stack traces are cut into pairs of function and place before they are
 * checked. The later tests cover failing descriptors, many threads writing at once, and records
 * held back while an Asio loop is attached.
 */
#include "log/internal/console.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "domain/activity.h"
#include "json/json.h"
#include "log/log.h"

namespace dramlet::log {
namespace {

using namespace std::chrono;
using internal::Instant;

// 5 March 2024, 13:07:09.042900 UTC.
constexpr auto kMoment = sys_days{2024y / March / 5} + 13h + 7min + 9s + 42900us;

std::string timeText(Instant instant) {
  std::string out;
  internal::AppendTimeText(out, instant);
  return out;
}

std::string logString(std::string_view s) {
  std::string out;
  json::AppendString(out, s, json::Mode::kLogText);
  return out;
}

// A pipe whose read end collects what a logger writes.
class Pipe {
 public:
  // O_CLOEXEC keeps both ends out of any program started from this process; an inherited write end
  // would delay the end of file that ReadToEnd waits for.
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Pipe() {
    CloseWrite();
    close(read_);
  }
  int ReadFd() const { return read_; }
  int WriteFd() const { return write_; }
  // Can be called twice: the -1 tells the destructor that the descriptor is gone. Closing the old
  // number again could close an unrelated descriptor that had since been given the same number.
  void CloseWrite() {
    if (write_ >= 0) close(write_);
    write_ = -1;
  }

  // What is in the pipe now (the writes have returned, so it is all there).
  std::string Drain() {
    std::string out;
    char buf[65536];
    for (;;) {
      // A zero timeout makes poll answer at once. Without it, read would block on an empty pipe
      // for as long as the write end is open.
      pollfd p{read_, POLLIN, 0};
      if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) break;
      const ssize_t n = read(read_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Everything until the write end is closed, waiting at most `limit` for each read.
  std::string ReadToEnd(milliseconds limit) {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{read_, POLLIN, 0};
      // A closed write end also makes poll return 1, and the read that follows returns 0 and ends
      // the loop. So any result but 1 means a timeout or a failed poll, and the test fails instead
      // of hanging. The limit starts afresh for each read and does not bound the total time.
      if (poll(&p, 1, static_cast<int>(limit.count())) != 1) {
        ADD_FAILURE() << "no end of output within " << limit.count() << " ms";
        break;
      }
      const ssize_t n = read(read_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

class ConsoleLoggerTest : public ::testing::Test {
 protected:
  // One hour east of UTC.
  internal::FixedClock clock_{Instant{kMoment, 3600}};
  // Both pipes are declared before `logger_`: members are built in this order, so the descriptors
  // exist when the logger is given them, and the fixture lets go of its logger before they are
  // closed.
  Pipe records_;
  Pipe failures_;
  std::shared_ptr<Logger> logger_ =
      internal::newConsoleLogger(Level::kDebug, clock_, records_.WriteFd(), failures_.WriteFd());
};

TEST(TimeText, LayoutAndZone) {
  const sys_days newYear = sys_days{2024y / January / 1};
  struct Case {
    const char* name;
    Instant instant;
    const char* want;
  };
  // The offset is in seconds east of UTC and is added to the moment before the date is worked out.
  // For 5 * 3600 + 1800, 13:07 becomes 18:37 and the suffix is +0530. Two hours into 1 January at
  // five hours west is 21:00 on 31 December, so the year changes too. An offset of zero is shown
  // as Z, and 9.999999 s is cut to 09.999, not rounded up to 10.
  const Case cases[] = {
      {"an hour east", {kMoment, 3600}, "2024-03-05T14:07:09.042+0100"},
      {"utc", {kMoment, 0}, "2024-03-05T13:07:09.042Z"},
      {"five hours west", {kMoment, -5 * 3600}, "2024-03-05T08:07:09.042-0500"},
      {"half-hour zone", {kMoment, 5 * 3600 + 1800}, "2024-03-05T18:37:09.042+0530"},
      {"west with minutes", {kMoment, -(3 * 3600 + 1800)}, "2024-03-05T09:37:09.042-0330"},
      {"milliseconds truncated", {newYear + 9s + 999999us, 0}, "2024-01-01T00:00:09.999Z"},
      {"9.0429 s", {newYear + 9042900us, 0}, "2024-01-01T00:00:09.042Z"},
      {"offset crosses into the previous year",
       {newYear + 2h, -5 * 3600},
       "2023-12-31T21:00:00.000-0500"},
      {"offset crosses into the next day", {newYear - 30min, 3600}, "2024-01-01T00:30:00.000+0100"},
      {"leap day",
       {sys_days{2024y / February / 29} + 23h + 59min + 59s, 0},
       "2024-02-29T23:59:59.000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(timeText(c.instant), c.want);
  }
}

// Sets TZ for one scope and puts the old value back.
class ScopedZone {
 public:
  // The old value is copied before setenv, because the pointer from getenv may not survive the
  // change. tzset makes the C library read TZ again. TZ belongs to the whole process, so no other
  // thread should be using local time or the environment meanwhile.
  explicit ScopedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // No value means TZ was not set at all, which is different from set but empty; the destructor
  // then removes the variable instead of setting it to an empty string.
  std::optional<std::string> old_;
};

TEST(TimeText, LocalZoneFromTheEnvironment) {
  struct Case {
    const char* zone;
    sys_time<microseconds> moment;
    const char* want;
  };
  // In POSIX zone strings the sign counts westward: EST5 is five hours behind UTC and CET-1 is one
  // hour ahead. In the July row 10:00 UTC becomes 12:00 with +0200.
  const Case cases[] = {
      {"UTC", kMoment, "2024-03-05T13:07:09.042Z"},
      {"EST5", kMoment, "2024-03-05T08:07:09.042-0500"},
      // The offset is the one in force at that moment: summer time in July, not in March.
      {"CET-1CEST,M3.5.0,M10.5.0/3", kMoment, "2024-03-05T14:07:09.042+0100"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", sys_days{2024y / July / 1} + 10h,
       "2024-07-01T12:00:00.000+0200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.want);
    // Created inside the loop so that the old zone is back before the next row sets its own.
    const ScopedZone zone(c.zone);
    EXPECT_EQ(timeText(internal::LocalInstant(c.moment)), c.want);
  }
}

TEST(TimeText, SystemClockUnderUtcEndsInZ) {
  const ScopedZone zone("UTC");
  // The real clock gives a different time on each run, so only the shape of the text can be
  // checked.
  const std::string text = timeText(internal::SystemClock().Now());
  EXPECT_THAT(
      text,
      ::testing::MatchesRegex(
          R"([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9][0-9][0-9]Z)"));
}

TEST(CallerText, ShortForm) {
  struct Case {
    Caller caller;
    const char* want;
  };
  // The expected text keeps the last directory and the file name, whatever comes before them.
  // "/activity.cpp" has just one slash, so it stays whole. A null file name gives "undefined" with
  // no line number after it.
  const Case cases[] = {
      {{"src/service/activity.cpp", 41}, "service/activity.cpp:41"},
      {{"/home/dev/dramlet/src/web/handler.cpp", 7}, "web/handler.cpp:7"},
      {{"service/activity.cpp", 3}, "service/activity.cpp:3"},
      {{"activity.cpp", 12}, "activity.cpp:12"},
      {{"/activity.cpp", 5}, "/activity.cpp:5"},
      {{nullptr, 0}, "undefined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    internal::AppendCallerText(out, c.caller);
    EXPECT_EQ(out, c.want);
  }
}

TEST(CallerText, CurrentIsTheCallSite) {
  const Caller here = Caller::Current();
  // Minus one because the call being checked stands on the line above.
  const int line = __LINE__ - 1;
  std::string out;
  internal::AppendCallerText(out, here);
  EXPECT_EQ(out, "log/console_test.cpp:" + std::to_string(line));
}

TEST(LogEscaping, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "pong", R"("pong")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"line feed, carriage return, tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"other control bytes in lower-case hex", std::string("\x00\x01\x1b\x1f", 4),
       R"("\u0000\u0001\u001b\u001f")"},
      {"DEL unchanged", "a\x7f", "\"a\x7f\""},
      {"html characters unchanged", "<a href=\"x\">&amp;</a>", R"("<a href=\"x\">&amp;</a>")"},
      {"U+2028 and U+2029 unchanged", "a\u2028b\u2029c", "\"a\u2028b\u2029c\""},
      {"valid sequences unchanged", "é€😀\u0085", "\"é€😀\u0085\""},
      {"0xFF",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"one replacement per bad byte", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"truncated then valid",
       "\xe2\x82"
       "\xe2\x82\xac",
       "\"\\ufffd\\ufffd€\""},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logString(c.in), c.want);
  }
}

TEST_F(ConsoleLoggerTest, GoldenLines) {
  // Body and Secure are left unset to show that they are still written, as null and false.
  domain::ActivityRequest request;
  request.Id = "a1";
  request.Path = "/orders";
  request.Port = 8080;
  request.Verb = "POST";
  // U+2028 is escaped inside a Record, which holds JSON, but stays raw in the Text field logged as
  // "y" below. The characters < > & stay plain in both.
  const domain::ActivityResponse response{"a1", 502, "bad <gateway> & \u2028"};
  const Error failure("failed to connect: \"x\"\nrefused");

  // The fixture's hour is added to 13:07:09, and .042900 is cut to .042.
  const std::string t = "2024-03-05T14:07:09.042+0100";
  const std::string at = "\tlog/console_test.cpp:";
  // Each call on one line of its own, so the caller text names it.
  // clang-format off
  const int l1 = __LINE__; logger_->Info("running activity", {Record("request", request)});
  const int l2 = __LINE__; logger_->Info("successfully connected to simulation");
  const int l3 = __LINE__; logger_->Debug("ws read", {Text("action", "pong")});
  const int l4 = __LINE__; logger_->Info("activity response", {Record("response", response)});
  const int l5 = __LINE__; logger_->Info("x", {Int("statusCode", -502), Text("body", ""), Int("n", 0)});
  const int l6 = __LINE__; logger_->Debug("y", {Text("message", "a\u2028<&\xff\n"), Err(failure)});
  // clang-format on
  const auto line = [](int n) { return std::to_string(n); };

  // One comparison over the whole output also pins the order of the records, the tabs between
  // columns and the absence of a fields column when none are given.
  EXPECT_EQ(records_.Drain(),
            t + "\tINFO" + at + line(l1) +
                "\trunning activity\t{\"request\": {\"Id\":\"a1\",\"Body\":null,\"Path\":"
                "\"/orders\",\"Port\":8080,\"Secure\":false,\"Verb\":\"POST\"}}\n" +
                t + "\tINFO" + at + line(l2) + "\tsuccessfully connected to simulation\n" + t +
                "\tDEBUG" + at + line(l3) + "\tws read\t{\"action\": \"pong\"}\n" + t + "\tINFO" +
                at + line(l4) +
                "\tactivity response\t{\"response\": {\"Id\":\"a1\",\"StatusCode\":502,"
                "\"Body\":\"bad <gateway> & \\u2028\"}}\n" +
                t + "\tINFO" + at + line(l5) +
                "\tx\t{\"statusCode\": -502, \"body\": \"\", \"n\": 0}\n" + t + "\tDEBUG" + at +
                line(l6) +
                "\ty\t{\"message\": \"a\u2028<&\\ufffd\\n\", "
                "\"error\": \"failed to connect: \\\"x\\\"\\nrefused\"}\n");
  EXPECT_EQ(failures_.Drain(), "");
}

TEST_F(ConsoleLoggerTest, BelowTheMinimumLevelNothingIsWritten) {
  // A second logger on the fixture's pipe. It is drained after each part, so what is read belongs
  // to the calls just made.
  const auto info =
      internal::newConsoleLogger(Level::kInfo, clock_, records_.WriteFd(), failures_.WriteFd());
  EXPECT_FALSE(info->Enabled(Level::kDebug));
  EXPECT_TRUE(info->Enabled(Level::kInfo));
  info->Debug("ws write", {Text("action", "ping")});
  EXPECT_EQ(records_.Drain(), "");

  // With the minimum at kError even a warning is dropped, so the stack trace it would carry is not
  // written either.
  const auto error =
      internal::newConsoleLogger(Level::kError, clock_, records_.WriteFd(), failures_.WriteFd());
  error->Info("activity response");
  error->Warn("warned");
  EXPECT_EQ(records_.Drain(), "");
}

// The frames of a stack trace: each a function name, then a tab and a source place.
struct Frame {
  std::string function;
  std::string place;
};

// Takes the lines after the record's own line. They come in pairs, so a leftover last line is not
// read as a frame but is caught by the check for an even count. The leading tab is removed from
// the place.
std::vector<Frame> parseTrace(const std::vector<std::string>& lines) {
  std::vector<Frame> frames;
  for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
    EXPECT_FALSE(lines[i].empty() || lines[i][0] == '\t') << lines[i];
    EXPECT_EQ(lines[i + 1].substr(0, 1), "\t") << lines[i + 1];
    frames.push_back({lines[i], lines[i + 1].substr(1)});
  }
  EXPECT_EQ(lines.size() % 2, 0u);
  return frames;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    EXPECT_NE(end, std::string_view::npos) << "no line feed at the end";
    lines.emplace_back(text.substr(0, end));
    // When no line feed is found the rest of the text is dropped. Using end + 1 there would wrap
    // to zero, remove nothing and loop forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

TEST_F(ConsoleLoggerTest, WarnAndErrorCarryAStackTraceFromTheCallOutward) {
  const Error failure("boom");
  struct Case {
    Level level;
    const char* levelText;
  };
  for (const Case c : {Case{Level::kError, "ERROR"}, Case{Level::kWarn, "WARN"}}) {
    SCOPED_TRACE(c.levelText);
    int line = 0;
    if (c.level == Level::kError) {
      // clang-format off
      line = __LINE__; logger_->Error("failed to process simulator messages", {Err(failure)});
    } else {
      line = __LINE__; logger_->Warn("failed to process simulator messages", {Err(failure)});
      // clang-format on
    }
    const std::vector<std::string> lines = splitLines(records_.Drain());
    // The record's line and at least one frame of two lines.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string("2024-03-05T14:07:09.042+0100\t") + c.levelText +
                            "\tlog/console_test.cpp:" + std::to_string(line) +
                            "\tfailed to process simulator messages\t{\"error\": \"boom\"}");
    const std::vector<Frame> frames = parseTrace({lines.begin() + 1, lines.end()});
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].function,
              "dramlet::log::(anonymous namespace)::"
              "ConsoleLoggerTest_WarnAndErrorCarryAStackTraceFromTheCallOutward_Test::TestBody");
    // A frame's place keeps "tests/" in front, while the caller column in the record's line is cut
    // to the last directory.
    EXPECT_EQ(frames[0].place, "tests/log/console_test.cpp:" + std::to_string(line));
    EXPECT_THAT(frames[1].function, ::testing::HasSubstr("testing::"));
    // The trace ends at the program's main, with no frame of the C library's start-up.
    EXPECT_EQ(frames.back().function, "main");
    for (const Frame& f : frames) {
      std::string name = f.function;
      // "(anonymous namespace)" is 21 characters long and is the one use of parentheses allowed
      // here. Once it is taken out, any "(" or "<" still in the name means that an argument list
      // or template arguments were left in.
      for (std::size_t at; (at = name.find("(anonymous namespace)")) != std::string::npos;) {
        name.erase(at, 21);
      }
      EXPECT_EQ(name.find_first_of("(<"), std::string::npos) << f.function;
    }
  }
}

// A log call in a function inlined into its caller: the trace still starts at the function
// that made the call, then its caller at the place of the inlined call.
[[gnu::always_inline]] inline void logFromInlined(const Logger& logger, int& line) {
  // clang-format off
  line = __LINE__; logger.Error("inlined");
  // clang-format on
}

TEST_F(ConsoleLoggerTest, StackTraceShowsInlinedFunctions) {
  int line = 0;
  // clang-format off
  const int callLine = __LINE__; logFromInlined(*logger_, line);
  // clang-format on
  const std::vector<std::string> lines = splitLines(records_.Drain());
  // One record line and two frames of two lines each: the inlined function and this test.
  ASSERT_GE(lines.size(), 5u);
  const std::vector<Frame> frames = parseTrace({lines.begin() + 1, lines.end()});
  ASSERT_GE(frames.size(), 2u);
  EXPECT_THAT(frames[0].function, ::testing::HasSubstr("logFromInlined"));
  EXPECT_EQ(frames[0].place, "tests/log/console_test.cpp:" + std::to_string(line));
  EXPECT_EQ(frames[1].function,
            "dramlet::log::(anonymous namespace)::"
            "ConsoleLoggerTest_StackTraceShowsInlinedFunctions_Test::TestBody");
  // The caller's frame must name the line of the inlined call, not the line inside the inlined
  // function where the logger was called.
  EXPECT_EQ(frames[1].place, "tests/log/console_test.cpp:" + std::to_string(callLine));
}

// A log call in a coroutine that Asio's scheduler resumed, spawned from a std::function.
boost::asio::awaitable<void> logFromCoroutine(const Logger& logger, int& line) {
  // Suspends the coroutine and queues the rest of it, so the log call below runs from a handler
  // that the scheduler resumes and the raw stack is full of Asio frames.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  // clang-format off
  line = __LINE__; logger.Error("in a coroutine");
  // clang-format on
}

TEST_F(ConsoleLoggerTest, StackTraceLeavesOutLibraryPlumbing) {
  boost::asio::io_context io;
  int line = 0;
  // Spawning only queues the coroutine; its body first runs inside io.run(). That is why the
  // test's own frame is expected at the line of run and not at the line of the spawn.
  const std::function<void()> spawn = [&] {
    boost::asio::co_spawn(io, logFromCoroutine(*logger_, line), boost::asio::detached);
  };
  spawn();
  // clang-format off
  const int runLine = __LINE__; io.run();
  // clang-format on
  const std::vector<std::string> lines = splitLines(records_.Drain());
  ASSERT_GE(lines.size(), 5u);
  const std::vector<Frame> frames = parseTrace({lines.begin() + 1, lines.end()});
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].function, "dramlet::log::(anonymous namespace)::logFromCoroutine");
  EXPECT_EQ(frames[0].place, "tests/log/console_test.cpp:" + std::to_string(line));
  // The scheduler, the handler wrappers and io_context::run itself are left out.
  EXPECT_EQ(frames[1].function,
            "dramlet::log::(anonymous namespace)::"
            "ConsoleLoggerTest_StackTraceLeavesOutLibraryPlumbing_Test::TestBody");
  EXPECT_EQ(frames[1].place, "tests/log/console_test.cpp:" + std::to_string(runLine));
  for (const Frame& f : frames) {
    EXPECT_FALSE(f.function.starts_with("std::")) << f.function;
    EXPECT_THAT(f.function, ::testing::Not(::testing::HasSubstr("boost::asio::"))) << f.function;
    EXPECT_THAT(f.place, ::testing::Not(::testing::StartsWith("/usr/include/"))) << f.place;
  }
}

TEST(ReadableFunctionNameTest, KeepsTheQualifiedNameOnly) {
  struct Case {
    const char* demangled;
    const char* shown;
  };
  // The expected name loses the return type, argument lists, template arguments, a trailing const
  // and a [clone] suffix. It keeps what only looks like those: "(anonymous namespace)", the "<<"
  // of operator<< and the first "()" of operator(). A lambda keeps its number, so
  // {lambda(std::span<int>)#1} becomes {lambda#1}. A name with nothing to remove comes back
  // unchanged.
  const Case cases[] = {
      {"main", "main"},
      {"dramlet::cmd::runRootCommand(std::span<std::__cxx11::basic_string<char, "
       "std::char_traits<char>, std::allocator<char> > const, 18446744073709551615ul>)",
       "dramlet::cmd::runRootCommand"},
      {"dramlet::web::(anonymous namespace)::runSession(dramlet::web::WebHandler const&)",
       "dramlet::web::(anonymous namespace)::runSession"},
      {"dramlet::Result<int> dramlet::json::decode<int>(std::basic_string_view<char, "
       "std::char_traits<char> >)",
       "dramlet::json::decode"},
      {"void std::__invoke_impl<void, dramlet::cmd::Run(std::span<int>)::{lambda(std::span<int>)"
       "#1}&>(std::__invoke_other, dramlet::cmd::Run(std::span<int>)::{lambda(std::span<int>)#1}&)",
       "std::__invoke_impl"},
      {"dramlet::cmd::Run(std::span<int>)::{lambda(std::span<int>)#1}::operator()(std::span<int>) "
       "const",
       "dramlet::cmd::Run::{lambda#1}::operator()"},
      {"dramlet::text::operator<<(std::ostream&, dramlet::text::Quoted)",
       "dramlet::text::operator<<"},
      {"dramlet::json::Value::~Value()", "dramlet::json::Value::~Value"},
      {"dramlet::ws::Conn::ReadMessage() [clone .cold]", "dramlet::ws::Conn::ReadMessage"},
      {"dramlet::http::HttpEngine::Post", "dramlet::http::HttpEngine::Post"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.demangled);
    EXPECT_EQ(internal::ReadableFunctionName(c.demangled), c.shown);
  }
}

TEST_F(ConsoleLoggerTest, InfoAndDebugAreSingleLines) {
  logger_->Info("activity response", {Text("k", "v")});
  logger_->Debug("ws read", {Text("action", "pong")});
  // Two records give exactly two lines, so neither level carries a stack trace.
  EXPECT_EQ(splitLines(records_.Drain()).size(), 2u);
}

TEST_F(ConsoleLoggerTest, FailedWritesAreReportedAndLoggingGoesOn) {
  // A descriptor open only for reading: every write fails with EBADF.
  const int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  const auto logger =
      internal::newConsoleLogger(Level::kInfo, clock_, readOnly, failures_.WriteFd());
  logger->Info("running activity", {Text("a", "b")});
  logger->Error("failed to write a message");
  close(readOnly);
  // Two records give two reports, although the error also has a stack trace: a record's failure is
  // reported once, not per line. The first failure must not stop the second record from being
  // tried.
  EXPECT_EQ(failures_.Drain(),
            "2024-03-05T14:07:09.042+0100 write error: bad file descriptor\n"
            "2024-03-05T14:07:09.042+0100 write error: bad file descriptor\n");
}

TEST_F(ConsoleLoggerTest, AFullNonBlockingPipeIsAFailedWrite) {
  // Makes a write to a full pipe fail with EAGAIN instead of waiting for room, which would block
  // this test for good because nothing else reads the pipe.
  ASSERT_EQ(fcntl(records_.WriteFd(), F_SETFL, O_NONBLOCK), 0);
  const std::string chunk(4096, 'x');
  while (write(records_.WriteFd(), chunk.data(), chunk.size()) > 0) {
  }
  // Checked right after the loop, before another call can change errno. It shows that the filling
  // stopped because the pipe was full and not for some other reason.
  ASSERT_EQ(errno, EAGAIN);

  logger_->Info("lost", {Text("pad", std::string(8192, 'y'))});
  EXPECT_EQ(failures_.Drain(),
            "2024-03-05T14:07:09.042+0100 write error: resource temporarily unavailable\n");

  // Once there is room again, records are written as usual.
  records_.Drain();
  logger_->Info("kept");
  EXPECT_THAT(records_.Drain(), ::testing::EndsWith("\tkept\n"));
  // The earlier Drain removed the first report, so an empty result here means that the last record
  // caused no new one.
  EXPECT_EQ(failures_.Drain(), "");
}

TEST(WriteFailureLine, WholeText) {
  EXPECT_EQ(internal::WriteFailureLine({kMoment, 0}, EPIPE),
            "2024-03-05T13:07:09.042Z write error: broken pipe\n");
}

// Kept out of line so that it stays a real function with a frame of its own, which the test
// expects at the top of the trace. The line numbers go out through references, and each thread is
// given its own array elements, so the threads do not write to the same int.
[[gnu::noinline]] void writeRecords(const Logger& logger, int worker, int count,
                                    const std::string& pad, int& infoLine, int& errorLine) {
  for (int i = 0; i < count; ++i) {
    // clang-format off
    infoLine = __LINE__; logger.Info("worker record", {Int("worker", worker), Int("seq", i), Text("pad", pad)});
    // Workers with an even number log one error halfway through: with 150 records, after the one
    // whose seq is 75. It has no seq of its own, so the count of worker records is not disturbed.
    if (i == count / 2 && worker % 2 == 0) {
      errorLine = __LINE__; logger.Error("worker failed", {Int("worker", worker)});
    }
    // clang-format on
  }
}

// Records far larger than the pipe's atomic write size, from many threads at once: each one
// still arrives whole, stack traces included, and each thread's records in its own order.
TEST_F(ConsoleLoggerTest, ConcurrentRecordsNeverInterleave) {
  constexpr int kWorkers = 6;
  constexpr int kRecords = 150;
  std::array<std::string, kWorkers> pads;
  // Each worker's padding is 9000 copies of its own letter, 'a' for worker 0 and 'b' for worker 1,
  // so a piece of one record inside another shows up in the comparison.
  for (int w = 0; w < kWorkers; ++w) pads[w] = std::string(9000, static_cast<char>('a' + w));

  std::string output;
  // The reader has to run alongside the workers. They write over 8 MB (6 * 150 * 9000 bytes of
  // padding), far more than a pipe holds, so they would block without it.
  std::thread reader([&] { output = records_.ReadToEnd(seconds(30)); });
  std::array<int, kWorkers> infoLines{};
  std::array<int, kWorkers> errorLines{};
  {
    // The block's end joins the jthreads, and the order after it matters. Closing the write end
    // earlier would make the remaining writes fail, and joining the reader before closing would
    // leave it waiting for an end of file until its limit ran out. After both joins, `output` and
    // the line numbers can be read without a lock.
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back(
          [&, w] { writeRecords(*logger_, w, kRecords, pads[w], infoLines[w], errorLines[w]); });
    }
  }
  records_.CloseWrite();
  reader.join();

  const std::string prefix = "2024-03-05T14:07:09.042+0100\t";
  const std::vector<std::string> lines = splitLines(output);
  std::array<int, kWorkers> next{};
  int errors = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A line without the time prefix is accepted only as part of an error's trace, which the loop
    // below takes in. Anywhere else it means that a record was broken up.
    ASSERT_EQ(lines[i].rfind(prefix, 0), 0u) << "line " << i << " is not a record's first line";
    const std::string rest = lines[i].substr(prefix.size());
    if (rest.rfind("ERROR\t", 0) == 0) {
      std::vector<std::string> trace;
      // Moves the outer index over the trace, up to the line before the next record.
      while (i + 1 < lines.size() && lines[i + 1].rfind(prefix, 0) != 0)
        trace.push_back(lines[++i]);
      const std::vector<Frame> frames = parseTrace(trace);
      ASSERT_FALSE(frames.empty());
      EXPECT_THAT(frames[0].function,
                  ::testing::Eq("dramlet::log::(anonymous namespace)::writeRecords"));
      ++errors;
      continue;
    }
    bool matched = false;
    for (int w = 0; w < kWorkers && !matched; ++w) {
      // Compared with the next record due from each worker. A lost, repeated or reordered record
      // matches none of them, while records of different workers may follow one another in any
      // order.
      const std::string want = "INFO\tlog/console_test.cpp:" + std::to_string(infoLines[w]) +
                               "\tworker record\t{\"worker\": " + std::to_string(w) +
                               ", \"seq\": " + std::to_string(next[w]) + ", \"pad\": \"" + pads[w] +
                               "\"}";
      if (rest == want) {
        ++next[w];
        matched = true;
      }
    }
    ASSERT_TRUE(matched) << "line " << i
                         << " is not the next record of any worker: " << rest.substr(0, 120);
  }
  for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(next[w], kRecords) << "worker " << w;
  // Workers 0, 2 and 4 log one error each, which makes three.
  EXPECT_EQ(errors, kWorkers / 2);
  EXPECT_EQ(failures_.Drain(), "");
}

// On the attached loop's thread a turn's records wait for the end of the turn and then leave
// together; an error leaves at once, after what was gathered before it. Records from another
// thread and after the loop is detached are written at once.
TEST_F(ConsoleLoggerTest, ALoopTurnsRecordsLeaveTogetherAndAnErrorAtOnce) {
  const std::string t = "2024-03-05T14:07:09.042+0100";
  const auto record = [&](const char* level, int line, const char* msg) {
    return t + "\t" + level + "\tlog/console_test.cpp:" + std::to_string(line) + "\t" + msg + "\n";
  };
  boost::asio::io_context loop(1);
  logger_->AttachLoop(&loop);
  std::vector<std::string> seen;
  // Declared out here because the handlers fill them in during loop.run() and the expected records
  // are built from them afterwards.
  int l1 = 0, l2 = 0, l3 = 0, l4 = 0, l5 = 0;
  // "first" is held back, so the first Drain finds nothing. The error then pushes out "first" and
  // itself, and its trace lines are left out of `seen`. "second" is held back again until the
  // other thread logs, and the join makes sure that thread is done before this handler ends.
  boost::asio::post(loop, [&] {
    // clang-format off
    l1 = __LINE__; logger_->Info("first");
    seen.push_back(records_.Drain());
    l2 = __LINE__; logger_->Error("failed");
    const std::vector<std::string> lines = splitLines(records_.Drain());  // the error's trace after
    seen.push_back(lines.at(0) + "\n" + lines.at(1) + "\n");
    l3 = __LINE__; logger_->Debug("second");
    std::thread([&] { l4 = __LINE__; logger_->Info("other thread"); }).join();
    // clang-format on
  });
  boost::asio::post(loop, [&] {
    // clang-format off
    l5 = __LINE__; logger_->Info("third");
    // clang-format on
    seen.push_back(records_.Drain());
  });
  loop.run();
  // "second" stands before "other thread", so the order of logging is kept even though the first
  // was being held when the second came from elsewhere. "third" is missing from the last entry
  // because its own turn was still running when the pipe was drained.
  EXPECT_THAT(seen, ::testing::ElementsAre(
                        "", record("INFO", l1, "first") + record("ERROR", l2, "failed"),
                        record("DEBUG", l3, "second") + record("INFO", l4, "other thread")));
  // By the time run returns, the held record has been written with no further log call to push it
  // out.
  EXPECT_EQ(records_.Drain(), record("INFO", l5, "third"));

  logger_->AttachLoop(nullptr);
  boost::asio::post(loop, [&] {
    const int line = __LINE__ + 1;
    logger_->Info("detached");
    seen.push_back(records_.Drain());
    EXPECT_EQ(seen.back(), record("INFO", line, "detached"));
  });
  // The first run ended because no work was left, which marks the context as stopped. Without
  // restart the second run would return at once and the posted handler would not be called.
  loop.restart();
  loop.run();
  EXPECT_EQ(failures_.Drain(), "");
}

}  // namespace
}  // namespace dramlet::log
