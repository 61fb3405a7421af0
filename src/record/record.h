// A session recording: the file format that --record writes and --replay, the simulator tool
// and the inspector read.
//
// UTF-8 text, one JSON object per line, each line ended by "\n". The first line is a header;
// each further line is one activity, in the order its answer was sent:
//   {"recording":"dramlet-session","formatVersion":1,"clientVersion":"1.2.3",
//    "simulator":"host:port","startedAt":"2026-12-18T04:15:18.123Z"}
//   {"receivedAt":"2026-12-18T04:15:19.001Z","durationMs":12.345,
//    "request":"<message text>","answer":"<message text>"}
// `request` and `answer` hold the WebSocket message texts exactly as received and as sent.
// A file appended to by later sessions holds one more header line before each one's entries.
//
// Writing only appends whole lines to a string; reading is one pass over the text. Both are
// pure and safe from any thread. Failures are returned, never thrown.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dramlet::record {

// The highest format version this code writes and reads.
inline constexpr int kFormatVersion = 1;

// The first line of a recording, and of each later session appended to it. `simulator` is the
// simulator's host and port only (never user information, path, query or the session token).
struct Header {
  int formatVersion = kFormatVersion;
  std::string clientVersion;
  std::string simulator;
  std::string startedAt;  // FormatTime's form
};

// One activity: when its request message was read, how long its exchange took, and the two
// message texts.
struct Entry {
  std::string receivedAt;  // FormatTime's form
  double durationMs = 0;
  std::string request;
  std::string answer;
  std::size_t line = 0;  // its line in the text read, counted from 1; not written
};

// Appends the header's line and its "\n".
void AppendHeaderLine(std::string& out, const Header& h);
// Appends the entry's line and its "\n". durationMs is written rounded to 3 decimals; a
// negative or non-finite duration is written as 0.
void AppendEntryLine(std::string& out, const Entry& e);
// The same from the entry's parts, without copying the messages into an Entry first.
void AppendEntryLine(std::string& out, std::string_view receivedAt, double durationMs,
                     std::string_view request, std::string_view answer);

// RFC 3339 in UTC with milliseconds: "2026-12-18T04:15:18.123Z" (truncated, not rounded).
std::string FormatTime(std::chrono::system_clock::time_point t);
// Reads "YYYY-MM-DDTHH:MM:SS[.fraction]Z" (any number of fraction digits; microseconds kept).
// Fails with a text naming the value for any other form.
Result<std::chrono::system_clock::time_point> ParseTime(std::string_view text);

// A line left out of a Recording. `number` counts from 1.
struct SkippedLine {
  enum class Kind {
    kMalformed,    // a line that cannot be read where a whole line should be: the file is damaged
    kCutShort,     // a session's last line cut short, as a crash while writing leaves it: the
                   // file's last line, or a line that is no JSON right before a later header
    kNewerFormat,  // the header or an entry of a session in a newer format
  };
  std::size_t number;
  std::string reason;
  Kind kind = Kind::kMalformed;
};

// Where a session starts in Recording::entries: its header and the index of its first entry.
struct Session {
  Header header;
  std::size_t firstEntry = 0;
};

struct Recording {
  Header header;  // the first line's
  std::vector<Entry> entries;
  // Lines that could not be read, in order: a malformed line anywhere (the JSON reader's text,
  // or which member is missing or of the wrong type), and a session's last line cut short ("the
  // line is cut short"), as a crash leaves it. Blank lines are not counted here.
  std::vector<SkippedLine> skipped;
  // Every session in the file, the first one's included, in order.
  std::vector<Session> sessions;
};

// Reads a recording. Fails, with kind kProtocol, only when the text is not a recording at all
// ("not a dramlet session recording": the first line is not a header) or its first header is
// of a newer format ("recording format version 2 is newer than this client reads (1)"); every
// other fault skips its line. A later header of a newer format is skipped as a malformed
// line, and so are the entries of its session.
Result<Recording> ParseRecording(std::string_view text);

// Reads the file at `path` and parses it. A file that cannot be read fails with kind kOther
// ("open PATH: No such file or directory", "read PATH: ..."); otherwise as ParseRecording.
Result<Recording> ReadRecording(const std::string& path);

}  // namespace dramlet::record
