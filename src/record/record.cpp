/*
 * Turns session recordings into JSON lines and back. The Append functions add one finished line to
 * the caller's string and keep no state. ReadRecording loads the whole file and hands it to
 * ParseRecording, which walks the lines once, tells headers from entries by their tag and files
 * each non-blank line under sessions, entries or skipped. The first non-blank line decides whether
 * the text is a recording at all; later faults only leave lines out. Parsing keeps the times as
 * plain strings; ParseTime is a separate step for a caller that needs a time point.
 */
#include "record/record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/time_text.h"
#include "json/json.h"

namespace dramlet::record {
namespace {

using std::chrono::system_clock;

constexpr std::string_view kRecordingTag = "dramlet-session";
constexpr std::string_view kNotARecording = "not a dramlet session recording";
constexpr std::string_view kCutShort = "the line is cut short";

Error newerFormat(double version) {
  std::string text = "recording format version ";
  (void)json::AppendNumber(text, version);  // finite: it was read from JSON
  text += " is newer than this client reads (" + std::to_string(kFormatVersion) + ")";
  return Error(ErrorKind::kProtocol, std::move(text));
}

const json::Value* member(const json::Object& o, std::string_view key) {
  const auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

// Takes the string member `key` of `o` into `out`; fails with the reason it cannot.
Status takeString(json::Object& o, std::string_view key, std::string& out) {
  const auto it = o.find(key);
  if (it == o.end()) return Error("missing \"" + std::string(key) + "\"");
  auto* s = std::get_if<std::string>(&it->second.get());
  if (s == nullptr) return Error("\"" + std::string(key) + "\" is not a string");
  // Moved, not copied, since messages can be large; the JSON object's member is spent afterwards.
  out = std::move(*s);
  return Ok();
}

// A line whose tag is absent, not a string or some other text is not refused here: ParseRecording
// then treats it as an entry.
bool isHeader(const json::Object& o) {
  const json::Value* tag = member(o, "recording");
  if (tag == nullptr) return false;
  const auto* s = std::get_if<std::string>(&tag->get());
  return s != nullptr && *s == kRecordingTag;
}

// The header's members (a header is known by its "recording" tag) and its format version as
// written; fails with the reason it is not whole.
Result<double> readHeader(json::Object& o, Header& h) {
  const json::Value* v = member(o, "formatVersion");
  const double* d = v == nullptr ? nullptr : std::get_if<double>(&v->get());
  if (d == nullptr || *d < 1 || *d != std::floor(*d)) {
    return Error("no valid \"formatVersion\"");
  }
  // Clamped before the cast, because converting a double beyond int's range is undefined: 1e300 is
  // stored as 2. The exact number is returned as a double, so that newerFormat can quote it.
  h.formatVersion = *d > kFormatVersion ? kFormatVersion + 1 : static_cast<int>(*d);
  for (const auto& [key, out] :
       {std::pair<std::string_view, std::string*>{"clientVersion", &h.clientVersion},
        {"simulator", &h.simulator},
        {"startedAt", &h.startedAt}}) {
    if (Status s = takeString(o, key, *out); !s) return std::move(s).error();
  }
  return *d;
}

// Looks up only the members it needs, so extra ones are ignored. On failure `e` may be partly
// filled; ParseRecording then drops it.
Status readEntry(json::Object& o, Entry& e) {
  const json::Value* v = member(o, "durationMs");
  if (v == nullptr) return Error("missing \"durationMs\"");
  const double* d = std::get_if<double>(&v->get());
  if (d == nullptr) return Error("\"durationMs\" is not a number");
  e.durationMs = *d;
  for (const auto& [key, out] :
       {std::pair<std::string_view, std::string*>{"receivedAt", &e.receivedAt},
        {"request", &e.request},
        {"answer", &e.answer}}) {
    if (Status s = takeString(o, key, *out); !s) return s;
  }
  return Ok();
}

bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// Reads exactly `n` digits from `at`. A text too short or another character clears `ok`, which is
// not set again here, so several calls can share one flag and be checked once.
int digits(std::string_view s, std::size_t at, std::size_t n, bool& ok) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

void AppendHeaderLine(std::string& out, const Header& h) {
  json::Writer w(out, json::Mode::kPlain);
  w.BeginObject();
  w.Key("recording");
  w.String(kRecordingTag);
  w.Key("formatVersion");
  w.Int(h.formatVersion);
  w.Key("clientVersion");
  w.String(h.clientVersion);
  w.Key("simulator");
  w.String(h.simulator);
  w.Key("startedAt");
  w.String(h.startedAt);
  w.EndObject();
  out.push_back('\n');
}

void AppendEntryLine(std::string& out, const Entry& e) {
  AppendEntryLine(out, e.receivedAt, e.durationMs, e.request, e.answer);
}

void AppendEntryLine(std::string& out, std::string_view receivedAt, double durationMs,
                     std::string_view request, std::string_view answer) {
  // JSON has no form for NaN or infinity, so these become 0 before the number is written.
  double ms = std::isfinite(durationMs) && durationMs > 0 ? durationMs : 0;
  // A duration so large that it has no thousandths left is written as it is.
  if (const double thousandths = std::round(ms * 1000); std::isfinite(thousandths)) {
    // For 12.3456 the product 12345.6 rounds to 12346, which gives 12.346.
    ms = thousandths / 1000;
  }
  json::Writer w(out, json::Mode::kPlain);
  w.BeginObject();
  w.Key("receivedAt");
  w.String(receivedAt);
  w.Key("durationMs");
  (void)w.Number(ms);  // finite by now
  w.Key("request");
  w.String(request);
  w.Key("answer");
  w.String(answer);
  w.EndObject();
  out.push_back('\n');
}

std::string FormatTime(system_clock::time_point t) {
  char text[kTimeTextMax];
  // floor goes toward the past even before 1970, where a duration_cast would round toward 1970.
  char* end = PutTimeText(text, std::chrono::floor<std::chrono::milliseconds>(t), 0);
  return std::string(text, end);
}

Result<system_clock::time_point> ParseTime(std::string_view s) {
  using namespace std::chrono;
  const auto fail = [&] {
    return Error("not a UTC time of the form 2006-01-02T15:04:05.000Z: \"" + std::string(s) + "\"");
  };
  bool ok = true;
  const int y = digits(s, 0, 4, ok), mo = digits(s, 5, 2, ok), d = digits(s, 8, 2, ok);
  const int h = digits(s, 11, 2, ok), mi = digits(s, 14, 2, ok), sec = digits(s, 17, 2, ok);
  // The length test stands before the separator tests and the later look at s[19], which keeps
  // those indexes in range. A leap second, ":60", is refused.
  if (!ok || s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':' || h > 23 || mi > 59 || sec > 59) {
    return fail();
  }
  std::size_t at = 19;
  long long micros = 0;
  if (s[at] == '.') {
    const std::size_t first = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits after the sixth are checked but dropped, which also keeps `micros` from
      // overflowing: ".1234567" gives 123456.
      if (at - first < 6) micros = micros * 10 + (s[at] - '0');
      ++at;
    }
    if (at == first) return fail();
    // Scales a short fraction to microseconds: ".5" has one digit, so 5 is multiplied by ten five
    // times to 500000.
    for (std::size_t n = at - first; n < 6; ++n) micros *= 10;
  }
  // The "Z" must be the last character. When the text ends with the fraction, `at` equals the size
  // and the first test fails before s[at] is read.
  if (at + 1 != s.size() || s[at] != 'Z') return fail();
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  // Catches what the digit checks let through, such as month 13 or February 30.
  if (!ymd.ok()) return fail();
  return system_clock::time_point(sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) +
                                  microseconds(micros));
}

Result<Recording> ParseRecording(std::string_view text) {
  Recording rec;
  bool haveHeader = false;
  bool skipSession = false;     // the current session's format is newer than ours
  bool lastUnreadable = false;  // the line before this one was skipped as no JSON at all
  std::size_t number = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    ++number;
    std::size_t end = text.find('\n', at);
    const bool cut = end == std::string_view::npos;
    if (cut) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // A blank line still counts in `number`, and it leaves `lastUnreadable` alone, so a cut line
    // followed by a blank one and then a header is still recognized as cut short.
    if (isBlank(line)) continue;

    Result<json::Value> value = json::ReadValue(line);
    // Points into `value`, which must therefore outlive every use of `o`; reading the members
    // moves strings out of it.
    json::Object* o = value ? std::get_if<json::Object>(&value->get()) : nullptr;
    const bool unreadable = !value;
    Status read = Ok();  // the reason the line is skipped, if it is
    SkippedLine::Kind kind = SkippedLine::Kind::kMalformed;
    if (unreadable) {
      // A last line without its newline counts as cut short only when it is not valid JSON; if it
      // parses, it is handled like any other line.
      if (cut) kind = SkippedLine::Kind::kCutShort;
      read = cut ? Error(std::string(kCutShort)) : std::move(value).error();
    } else if (o == nullptr) {
      read = Error("not a JSON object");
    } else if (isHeader(*o)) {
      Header h;
      Result<double> version = readHeader(*o, h);
      if (!version) {
        read = std::move(version).error();
      } else if (*version > kFormatVersion) {
        // With no earlier session to keep, a newer first header fails the whole parse. A later one
        // only sets its own session aside, up to the next header that can be read.
        if (!haveHeader) return newerFormat(*version);
        read = newerFormat(*version);
        kind = SkippedLine::Kind::kNewerFormat;
        skipSession = true;
      } else {
        // A session's last line cut short by a crash, and then a later session appended.
        if (lastUnreadable) {
          // `skipped` cannot be empty here: the unreadable line was its latest addition.
          // Recorder::Start leaves this pattern when it appends, as it ends a cut line with a
          // newline before writing its header.
          rec.skipped.back().reason = std::string(kCutShort);
          rec.skipped.back().kind = SkippedLine::Kind::kCutShort;
        }
        skipSession = false;
        if (!haveHeader) rec.header = h;
        // The index is that of an entry not read yet. A session with no entries shares it with the
        // session after it, or has entries.size() when it is the last.
        rec.sessions.push_back({std::move(h), rec.entries.size()});
      }
    } else if (!haveHeader) {
      read = Error("no header");
    } else if (skipSession) {
      read = Error("an entry of a session in a newer format");
      kind = SkippedLine::Kind::kNewerFormat;
    } else {
      Entry e;
      e.line = number;
      read = readEntry(*o, e);
      if (read) rec.entries.push_back(std::move(e));
    }
    if (!haveHeader) {
      // Whatever was wrong with the first non-blank line, its own reason is dropped for this one
      // text.
      if (!read) return Error(ErrorKind::kProtocol, std::string(kNotARecording));
      haveHeader = true;
    }
    lastUnreadable = unreadable;
    if (!read) rec.skipped.push_back({number, read.error().Text(), kind});
  }
  // Reached without a header only when the text is empty or all blank.
  if (!haveHeader) return Error(ErrorKind::kProtocol, std::string(kNotARecording));
  return rec;
}

Result<Recording> ReadRecording(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno before the text is made.
      const int err = errno;
      ::close(fd);
      return Error("read " + path + ": " + std::strerror(err));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ParseRecording(text);
}

}  // namespace dramlet::record
