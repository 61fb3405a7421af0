// The JSON layout of a record, for log collectors: the same elements as the console line, as
// members of one object that every JSON reader takes, written with one escaping rule.
#include <string>
#include <string_view>

#include "json/json.h"
#include "log/internal/console.h"

namespace dramlet::log::internal {
namespace {

std::string_view levelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  return "unknown";
}

// These are the member names AppendJsonRecord writes itself; a member added there needs its name
// here too, or a field could repeat it.
bool isRecordKey(std::string_view key) {
  return key == "time" || key == "level" || key == "caller" || key == "message" || key == "stack";
}

// Writes one field as a member: a field keyed "level" comes out as "fields.level", while "user"
// stays "user". KeyText escapes the key, since it comes from the log call.
void writeField(json::Writer& w, const Field& f) {
  if (isRecordKey(f.key())) {
    w.KeyText("fields." + std::string(f.key()));
  } else {
    w.KeyText(f.key());
  }
  struct {
    json::Writer& w;
    void operator()(std::string_view v) const { w.String(v); }
    void operator()(std::int64_t v) const { w.Int(v); }
    void operator()(const dramlet::Error* e) const { w.String(e->Text()); }
    // The record appends its own JSON straight to the output string, so it is not quoted or
    // escaped again as a text would be.
    void operator()(RecordRef r) const {
      w.Embed([&](std::string& out) { r.appendJson(out, r.record); });
    }
  } render{w};
  std::visit(render, f.value());
}

}  // namespace

void AppendJsonRecord(std::string& out, Instant time, Level level, Caller caller,
                      std::string_view msg, Fields fields, const void* callSite) {
  // Scratch text for the time and then the caller, kept per thread to reuse its capacity. String
  // copies it into the output before the next clear.
  thread_local std::string element;
  json::Writer w(out, json::Mode::kPlain);
  w.BeginObject();
  element.clear();
  AppendTimeText(element, time);
  w.Key("time");
  w.String(element);
  w.Key("level");
  w.String(levelName(level));
  element.clear();
  AppendCallerText(element, caller);
  w.Key("caller");
  w.String(element);
  w.Key("message");
  w.String(msg);
  for (const Field& f : fields) writeField(w, f);
  // Below warn the stack is never captured, so those records skip its cost and have no "stack"
  // member.
  if (level >= Level::kWarn) {
    w.Key("stack");
    w.BeginArray();
    for (const StackFrame& frame : CaptureStack(callSite)) {
      w.BeginObject();
      w.Key("function");
      w.String(frame.function);
      w.Key("file");
      w.String(frame.file);
      w.Key("line");
      w.Int(frame.line);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  // Line feeds inside strings are written as \n escapes, so this raw one marks the end of the
  // record.
  out += '\n';
}

}  // namespace dramlet::log::internal
