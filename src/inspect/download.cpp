/*
 * Turns stored activity rows into the text of a session recording, a header line followed by one
 * entry line per row taken, and derives the file's name from the session's start time.
 */
#include "inspect/internal/download.h"

#include <algorithm>
#include <vector>

#include "domain/activity.h"
#include "web/messages.h"

namespace dramlet::inspect::internal {

Download RecordingOf(std::span<const Row* const> rows, const record::Header& header) {
  std::vector<const Row*> taken;
  taken.reserve(rows.size());
  for (const Row* r : rows) {
    // Replays, running rows, rows without their bodies and empty messages are skipped, and leftOut
    // counts them.
    if (r->replayOf || r->state == State::kRunning || r->bodiesDropped || r->message.bytes == 0) {
      continue;
    }
    taken.push_back(r);
  }
  // Entries go in order of completion, start plus duration; ties keep the order given.
  std::stable_sort(taken.begin(), taken.end(), [](const Row* a, const Row* b) {
    return a->time + a->duration < b->time + b->duration;
  });
  Download d;
  d.leftOut = rows.size() - taken.size();
  record::AppendHeaderLine(d.text, header);
  for (const Row* r : taken) {
    // A failed row has its failure text recorded as the answer's body.
    const std::string& body = r->state == State::kFailed ? r->failure : r->responseBody.text;
    record::Entry e;
    e.receivedAt = record::FormatTime(r->time);
    e.durationMs = static_cast<double>(r->duration.count()) / 1e6;
    e.request = r->message.text;
    e.answer = web::ResponseMessage(domain::ActivityResponse{r->request.Id, r->status, body});
    record::AppendEntryLine(d.text, e);
  }
  return d;
}

std::string RecordingFileName(std::string_view startedAt) {
  // Digits only, date and time apart: no ':' (refused in file names on some systems).
  std::string digits;
  // Cutting at the first '.' keeps fraction digits out of the 14 expected below.
  for (char c : startedAt.substr(0, startedAt.find('.'))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() != 14) return "dramlet-session.jsonl";
  return "dramlet-session-" + digits.substr(0, 8) + "-" + digits.substr(8) + ".jsonl";
}

}  // namespace dramlet::inspect::internal
