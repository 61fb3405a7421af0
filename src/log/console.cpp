#include "log/internal/console.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

#include "base/output.h"
#include "base/time_text.h"
#include "json/json.h"
#include "log/turn_writer.h"

namespace dramlet::log::internal {
namespace {

// Keys, texts and error texts: U+2028 and U+2029 stay as they are, unlike in record values.
constexpr json::Mode kTextMode = json::Mode::kLogText;

void appendInt(std::string& out, std::int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// The level with the tabs around it.
std::string_view levelColumn(Level level) {
  switch (level) {
    case Level::kDebug:
      return "\tDEBUG\t";
    case Level::kInfo:
      return "\tINFO\t";
    case Level::kWarn:
      return "\tWARN\t";
    case Level::kError:
      return "\tERROR\t";
  }
  return "\tUNKNOWN\t";
}

// One output descriptor and the lock that keeps each record whole on it.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}

  // Writes all of `data` under the lock; 0 or the errno of the failure.
  int Write(std::string_view data) {
    std::lock_guard lock(mu_);
    return WriteAll(fd_, data);
  }

 private:
  int fd_;
  std::mutex mu_;
};

// The console line of one record, and its stack trace at warn and above.
void appendConsoleRecord(std::string& buf, Instant time, Level level, Caller caller,
                         std::string_view msg, Fields fields, const void* callSite) {
  AppendTimeText(buf, time);
  buf += levelColumn(level);
  AppendCallerText(buf, caller);
  buf += '\t';
  buf += msg;
  if (fields.size() != 0) {
    buf += '\t';
    AppendFieldsText(buf, fields);
  }
  if (level >= Level::kWarn) {
    buf += '\n';
    AppendStackTrace(buf, callSite);
  }
  buf += '\n';
}

class ConsoleLogger final : public Logger {
 public:
  using Layout = void (*)(std::string& buf, Instant time, Level level, Caller caller,
                          std::string_view msg, Fields fields, const void* callSite);

  ConsoleLogger(Level minLevel, const Clock& clock, int recordFd, int failureFd, Layout layout)
      : Logger(minLevel),
        clock_(clock),
        layout_(layout),
        failures_(failureFd),
        records_(recordFd, [this](int err) {
          // Nothing to flush after a write(2); a failure to report the failure is dropped.
          (void)failures_.Write(WriteFailureLine(clock_.Now(), err));
        }) {}

  void AttachLoop(boost::asio::io_context* loop) const override {
    if (loop != nullptr) {
      records_.Attach(*loop);
    } else {
      records_.Detach();
    }
  }

 private:
  // A buffer that held a stack trace of more than this is let go rather than kept per thread.
  static constexpr std::size_t kKeptBuffer = 4096;

  // Not inlined anywhere (it is only reached through the vtable), so its return address is
  // the log call in the caller's function: the stack trace starts there.
  void write(Level level, std::string_view msg, Fields fields, Caller caller) const override {
    const void* callSite = __builtin_return_address(0);
    try {
      thread_local std::string buf;
      buf.clear();
      layout_(buf, clock_.Now(), level, caller, msg, fields, callSite);
      // An error can be the last thing the process says before it ends.
      if (level >= Level::kError) {
        records_.WriteNow(buf);
      } else {
        records_.Write(buf);
      }
      if (buf.capacity() > kKeptBuffer) std::string().swap(buf);
    } catch (...) {
      // Out of memory while building the record: the record is lost, the caller goes on.
    }
  }

  const Clock& clock_;
  Layout layout_;
  mutable Output failures_;
  mutable TurnWriter records_;
};

}  // namespace

Instant LocalInstant(std::chrono::system_clock::time_point time) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return {time, 0};
  return {time, static_cast<std::int32_t>(tm.tm_gmtoff)};
}

Instant SystemClock::Now() const {
  // localtime_r takes a lock and walks the zone's rules, and the offset changes only on a whole
  // second: it is read once per second (per thread).
  thread_local std::int64_t offsetSecond = std::numeric_limits<std::int64_t>::min();
  thread_local std::int32_t offset = 0;
  const auto now = std::chrono::system_clock::now();
  const std::int64_t second =
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  if (second != offsetSecond) {
    offset = LocalInstant(now).offsetSeconds;
    offsetSecond = second;
  }
  return {now, offset};
}

std::shared_ptr<Logger> newConsoleLogger(Level minLevel, const Clock& clock, int recordFd,
                                         int failureFd, Format format) {
  return std::make_shared<ConsoleLogger>(
      minLevel, clock, recordFd, failureFd,
      format == Format::kJson ? &AppendJsonRecord : &appendConsoleRecord);
}

void AppendTimeText(std::string& out, Instant instant) {
  using namespace std::chrono;
  const auto local = floor<milliseconds>(instant.time) + seconds(instant.offsetSeconds);
  const auto second = floor<seconds>(local);
  // Records come many to a second: the text is laid out once per second (per thread), and each
  // record puts in its milliseconds, the three digits before the zone.
  struct SecondText {
    sys_seconds second = sys_seconds::min();
    std::int32_t offsetSeconds = 0;
    char text[kTimeTextMax] = {};
    std::size_t size = 0;
    std::size_t millisAt = 0;
  };
  thread_local SecondText cached;
  if (second != cached.second || instant.offsetSeconds != cached.offsetSeconds) {
    cached.size = static_cast<std::size_t>(
        PutTimeText(cached.text, time_point_cast<milliseconds>(second), instant.offsetSeconds) -
        cached.text);
    cached.millisAt = cached.size - (instant.offsetSeconds == 0 ? 1 : 5) - 3;
    cached.second = second;
    cached.offsetSeconds = instant.offsetSeconds;
  }
  const auto millis = static_cast<unsigned>((local - second).count());
  char* const m = cached.text + cached.millisAt;
  m[0] = static_cast<char>('0' + millis / 100);
  m[1] = static_cast<char>('0' + millis / 10 % 10);
  m[2] = static_cast<char>('0' + millis % 10);
  out.append(cached.text, cached.size);
}

void AppendCallerText(std::string& out, Caller caller) {
  if (caller.file == nullptr) {
    out += "undefined";
    return;
  }
  std::string_view path = caller.file;
  if (const auto last = path.rfind('/'); last != std::string_view::npos && last > 0) {
    if (const auto prev = path.rfind('/', last - 1); prev != std::string_view::npos) {
      path.remove_prefix(prev + 1);
    }
  }
  out += path;
  out += ':';
  appendInt(out, caller.line);
}

void AppendFieldsText(std::string& out, Fields fields) {
  out += '{';
  bool first = true;
  for (const Field& f : fields) {
    if (!first) out += ", ";
    first = false;
    json::AppendString(out, f.key(), kTextMode);
    out += ": ";
    struct {
      std::string& out;
      void operator()(std::string_view v) const { json::AppendString(out, v, kTextMode); }
      void operator()(std::int64_t v) const { appendInt(out, v); }
      void operator()(const dramlet::Error* e) const {
        json::AppendString(out, e->Text(), kTextMode);
      }
      void operator()(RecordRef r) const { r.appendJson(out, r.record); }
    } render{out};
    std::visit(render, f.value());
  }
  out += '}';
}

std::string WriteFailureLine(Instant instant, int errnum) {
  std::string line;
  AppendTimeText(line, instant);
  line += " write error: ";
  char buf[128];
  // The GNU strerror_r: the text may be in `buf` or a static string.
  std::string_view reason = strerror_r(errnum, buf, sizeof buf);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    line += static_cast<char>(reason[0] - 'A' + 'a');
    reason.remove_prefix(1);
  }
  line += reason;
  line += '\n';
  return line;
}

}  // namespace dramlet::log::internal
