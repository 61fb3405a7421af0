// The inspector's rows as a session recording (record/record.h), for the page's download.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "inspect/internal/store.h"
#include "record/record.h"

namespace dramlet::inspect::internal {

struct Download {
  std::string text;         // the header line, then one line per row taken
  std::size_t leftOut = 0;  // rows not taken
};

// Takes the rows the simulator asked for that have finished and whose bodies are still kept;
// leaves out replays (no message was received for them), running rows and rows whose bodies
// the budget took. Entries are in the order the answers went back (start plus duration), the
// request message as received, the answer message as the session sent it.
Download RecordingOf(std::span<const Row* const> rows, const record::Header& header);

// "dramlet-session-20261218-041518.jsonl" for "2026-12-18T04:15:18.123Z".
std::string RecordingFileName(std::string_view startedAt);

}  // namespace dramlet::inspect::internal
