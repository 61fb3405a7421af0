// The recording reader on arbitrary bytes: it must not crash; a text it refuses is refused with
// kind kProtocol; every line is accounted for once (an entry, a header, a skipped line or a
// blank one), skipped lines and entries in order of their numbers; what it reads, written again,
// reads back the same; and a time it accepts, formatted again, reads back as that time to the
// millisecond.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "record/record.h"

namespace {

using namespace dramlet;

std::size_t lineCount(std::string_view text) {
  std::size_t lines = 0;
  for (std::size_t at = 0; at < text.size(); ++lines) {
    const std::size_t end = text.find('\n', at);
    at = end == std::string_view::npos ? text.size() : end + 1;
  }
  return lines;
}

bool sameHeader(const record::Header& a, const record::Header& b) {
  return a.formatVersion == b.formatVersion && a.clientVersion == b.clientVersion &&
         a.simulator == b.simulator && a.startedAt == b.startedAt;
}

void checkRecording(std::string_view input, const record::Recording& rec) {
  const std::size_t lines = lineCount(input);
  if (rec.sessions.empty() || !sameHeader(rec.sessions.front().header, rec.header)) std::abort();
  if (rec.entries.size() + rec.skipped.size() + rec.sessions.size() > lines) std::abort();
  std::size_t last = 0;
  for (const record::SkippedLine& s : rec.skipped) {
    if (s.number <= last || s.number > lines || s.reason.empty()) std::abort();
    last = s.number;
  }
  last = 0;
  for (const record::Entry& e : rec.entries) {
    if (e.line <= last || e.line > lines) std::abort();
    last = e.line;
  }
  std::size_t first = 0;
  for (const record::Session& s : rec.sessions) {
    if (s.firstEntry < first || s.firstEntry > rec.entries.size()) std::abort();
    first = s.firstEntry;
  }

  // Written again (durations as the writer rounds them), the sessions and entries read back.
  std::string again;
  for (std::size_t i = 0, next = 0; i < rec.sessions.size(); ++i) {
    record::AppendHeaderLine(again, rec.sessions[i].header);
    const std::size_t end =
        i + 1 < rec.sessions.size() ? rec.sessions[i + 1].firstEntry : rec.entries.size();
    for (; next < end; ++next) record::AppendEntryLine(again, rec.entries[next]);
  }
  dramlet::Result<record::Recording> reread = record::ParseRecording(again);
  if (!reread.ok() || !reread->skipped.empty() || reread->sessions.size() != rec.sessions.size() ||
      reread->entries.size() != rec.entries.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < rec.sessions.size(); ++i) {
    if (!sameHeader(reread->sessions[i].header, rec.sessions[i].header) ||
        reread->sessions[i].firstEntry != rec.sessions[i].firstEntry) {
      std::abort();
    }
  }
  for (std::size_t i = 0; i < rec.entries.size(); ++i) {
    const record::Entry& a = rec.entries[i];
    const record::Entry& b = reread->entries[i];
    if (a.receivedAt != b.receivedAt || a.request != b.request || a.answer != b.answer) {
      std::abort();
    }
    std::string once, twice;
    record::AppendEntryLine(once, a);
    record::AppendEntryLine(twice, b);
    if (once != twice) std::abort();  // the rounding of durationMs is stable
  }
}

void checkTime(std::string_view input) {
  using namespace std::chrono;
  const dramlet::Result<system_clock::time_point> t = record::ParseTime(input);
  if (!t.ok()) return;
  const std::string text = record::FormatTime(*t);
  const dramlet::Result<system_clock::time_point> back = record::ParseTime(text);
  if (!back.ok() || *back != floor<milliseconds>(*t)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  dramlet::Result<record::Recording> rec = record::ParseRecording(input);
  if (!rec.ok()) {
    if (rec.error().Kind() != dramlet::ErrorKind::kProtocol) std::abort();
  } else {
    checkRecording(input, *rec);
  }
  checkTime(input.substr(0, input.find('\n')));
  return 0;
}
