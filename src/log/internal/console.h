// The console logger behind the global handles, with its clock and output descriptors
// injectable, and the pieces of its record text. Used by log.cpp and by the module's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace dramlet::log::internal {

// A moment and the local zone's offset from UTC at that moment.
struct Instant {
  std::chrono::system_clock::time_point time;
  std::int32_t offsetSeconds = 0;
};

// `time` with the offset of the local zone (localtime_r: honours TZ as last read by tzset).
Instant LocalInstant(std::chrono::system_clock::time_point time);

// Where records take their time from.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant Now() const = 0;
};

// The wall clock in the local zone. The zone's offset is read once per second on each thread: a
// zone set with tzset shows from the next second.
class SystemClock final : public Clock {
 public:
  Instant Now() const override;
};

// Always the same instant.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(Instant instant) : instant_(instant) {}
  Instant Now() const override { return instant_; }

 private:
  Instant instant_;
};

// A logger writing records in `format` to `recordFd` and reports of failed writes to
// `failureFd`, each under a lock of its own. Does not own the descriptors; `clock` must
// outlive the logger.
std::shared_ptr<Logger> newConsoleLogger(Level minLevel, const Clock& clock, int recordFd,
                                         int failureFd, Format format = Format::kConsole);

// "2024-03-05T14:07:09.042+0100": local time, milliseconds truncated, "Z" for a zero offset.
void AppendTimeText(std::string& out, Instant instant);

// The last directory and file name of the path and the line, "service/activity.cpp:41";
// a path with fewer than two "/" whole; "undefined" without a file.
void AppendCallerText(std::string& out, Caller caller);

// `{"key": value, "key2": value}`: keys, texts and error texts as JSON strings in the JSON
// writer's log-text mode (json::Mode::kLogText), integers in decimal, records as their
// AppendLogJson writes them.
void AppendFieldsText(std::string& out, Fields fields);

// The line written to the failure output when a record cannot be written:
// "<time text> write error: <errno text>\n".
std::string WriteFailureLine(Instant instant, int errnum);

// The stack from the function that contains `callSite` (a return address into it) outward to
// main: per frame the function's readable name, a line feed, a tab, and "file:line" (the object
// file's path when the frame has no source information); entries separated by a line feed. The
// frames of the standard library and of Asio that only pass a call on are left out, and a
// coroutine's body is named like the function the code declares.
void AppendStackTrace(std::string& out, const void* callSite);

// One frame of a stack trace: the function's readable name (its address in hex, "0x1a2b", when
// it has none), its source file (the object file's path, or "??", without source information)
// and its line (0 without source information).
struct StackFrame {
  std::string function;
  std::string file;
  int line = 0;
};

// The frames AppendStackTrace shows, in the same order.
std::vector<StackFrame> CaptureStack(const void* callSite);

// One record as a JSON object on one line, written by the JSON writer in its plain mode:
// {"time":..,"level":"info","caller":..,"message":.., then each field as a member in order,
// then for warn and above "stack":[{"function":..,"file":..,"line":N},..]}, and "\n". A field
// whose key is one of those five is written as "fields.<key>", so that no key is given twice.
void AppendJsonRecord(std::string& out, Instant time, Level level, Caller caller,
                      std::string_view msg, Fields fields, const void* callSite);

// A demangled function name as a trace shows it: qualified, without return type, parameter
// lists, template arguments or qualifiers. "dramlet::Result<int> dramlet::cmd::f<int>(char)
// const" is "dramlet::cmd::f"; a lambda's "{lambda(int)#1}" is "{lambda#1}".
std::string ReadableFunctionName(std::string_view function);

}  // namespace dramlet::log::internal
