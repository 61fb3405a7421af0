// The process-wide console logger. Records go to standard error, one line each: time, level,
// caller, message and typed fields, tab-separated; records at warn and above are followed by
// the stack trace from the log call outward (inlined functions included). The first trace in
// a process reads the debug information, which takes a fraction of a second.
//
// While the loop of the session runs (LoopAttachment), the records logged on its thread are
// gathered and written together with one write(2) at the end of the loop's turn, before it waits
// again; error records go out at once, with what is gathered before them. Records logged on any
// other thread, or while no loop is attached, are written at once. Gathered records are written
// by FlushTurnWriters and, once the entry has asked for it, on a fatal signal (log/turn_writer.h).
//
// Two handles reach the global logger: the structured handle (start-up, connection handler,
// activity service) and the convenience handle (reader and writer tasks); both name the log
// call's own place as the caller. Both discard every record until installLogger runs. Safe
// from any thread: each record is built in the calling thread's own buffer and copied whole
// under the output's lock, so records never interleave. A record below the
// minimum level costs one comparison: nothing is formatted or allocated. Logging never fails
// its caller: a failed write is reported on the failure output and the call returns normally.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace dramlet::log {

enum class Level { kDebug, kInfo, kWarn, kError };

// The place of a log call in our code, captured by default arguments (works with g++ and
// clang, unlike std::source_location with clang-14 and libstdc++ 12).
struct Caller {
  const char* file = nullptr;
  int line = 0;
  static constexpr Caller Current(const char* file = __builtin_FILE(),
                                  int line = __builtin_LINE()) {
    return Caller{file, line};
  }
};

// A whole record as a field's value: the record and the function that writes it as JSON.
struct RecordRef {
  const void* record;
  void (*appendJson)(std::string& out, const void* record);
};

// A typed field. Holds references only: build fields in the log call's own expression.
class Field {
 public:
  using Ref = std::variant<std::string_view, std::int64_t, const Error*, RecordRef>;
  Field(std::string_view key, Ref value) : key_(key), value_(value) {}
  std::string_view key() const { return key_; }
  const Ref& value() const { return value_; }

 private:
  std::string_view key_;
  Ref value_;
};

inline Field Text(std::string_view key, std::string_view value) { return {key, value}; }
inline Field Int(std::string_view key, std::int64_t value) { return {key, value}; }
inline Field Err(const Error& error) { return {"error", &error}; }
// Any record that has `void AppendLogJson(std::string& out, const T&)` beside its type, found
// by argument-dependent lookup.
template <typename T>
Field Record(std::string_view key, const T& record) {
  return {key, RecordRef{&record, [](std::string& out, const void* r) {
                           AppendLogJson(out, *static_cast<const T*>(r));
                         }}};
}

using Fields = std::initializer_list<Field>;

class Logger {
 public:
  virtual ~Logger() = default;

  // Gathers the records logged on the thread running `loop` until the end of each turn, in place
  // of any loop attached before; nullptr writes what is gathered and ends gathering. A logger
  // that writes each record at once ignores it. `loop` must outlive its attachment.
  virtual void AttachLoop(boost::asio::io_context* loop) const { (void)loop; }

  bool Enabled(Level level) const { return static_cast<int>(level) >= threshold_; }

  // Always inlined, so that the caller (and the first stack frame) is the log call's own
  // function, whatever the optimisation level.
  [[gnu::always_inline]] void Debug(std::string_view msg, Fields fields = {},
                                    Caller c = Caller::Current()) const {
    if (Enabled(Level::kDebug)) write(Level::kDebug, msg, fields, c);
  }
  [[gnu::always_inline]] void Info(std::string_view msg, Fields fields = {},
                                   Caller c = Caller::Current()) const {
    if (Enabled(Level::kInfo)) write(Level::kInfo, msg, fields, c);
  }
  [[gnu::always_inline]] void Warn(std::string_view msg, Fields fields = {},
                                   Caller c = Caller::Current()) const {
    if (Enabled(Level::kWarn)) write(Level::kWarn, msg, fields, c);
  }
  [[gnu::always_inline]] void Error(std::string_view msg, Fields fields = {},
                                    Caller c = Caller::Current()) const {
    if (Enabled(Level::kError)) write(Level::kError, msg, fields, c);
  }

 protected:
  constexpr explicit Logger(Level minLevel) : threshold_(static_cast<int>(minLevel)) {}
  // A logger that writes nothing: every level is below its threshold.
  constexpr Logger() : threshold_(static_cast<int>(Level::kError) + 1) {}
  // Writes one record. Called only for enabled levels; never fails its caller.
  virtual void write(Level level, std::string_view msg, Fields fields, Caller caller) const = 0;

 private:
  int threshold_;
};

// How records are laid out on standard error: the console's tab-separated line, or one JSON
// object per line ({"time","level","caller","message", the fields in order, and "stack" at warn
// and above), written by the JSON writer in its plain mode.
enum class Format { kConsole, kJson };

// "console" or "json"; anything else fails with `must be "console" or "json"`.
Result<Format> ParseFormat(std::string_view name);

// Builds the logger of the development preset: minimum level debug when `debug` is true, info
// otherwise; records on standard error in `format`.
Result<std::shared_ptr<Logger>> buildLogger(bool debug, Format format = Format::kConsole);

// Makes `logger` the global logger: sets both handles. Called once, before any other thread
// exists. The logger is kept to the end of the process.
void installLogger(std::shared_ptr<Logger> logger);

// Attaches the global logger to `loop` for as long as the returned value lives
// (Logger::AttachLoop).
class LoopAttachment {
 public:
  explicit LoopAttachment(boost::asio::io_context& loop);
  ~LoopAttachment();
  LoopAttachment(const LoopAttachment&) = delete;
  LoopAttachment& operator=(const LoopAttachment&) = delete;
};

// The structured handle and the convenience handle of the global logger.
const Logger& Structured();
const Logger& Convenience();

}  // namespace dramlet::log
