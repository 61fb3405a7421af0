/*
 * Turns a recorded session into the send, sleep, wait and close steps that a hand-written scenario
 * would give. RecordingSteps sorts the entries by arrival time, puts a capped pause between them
 * and ends with a wait for all answers and a close. WithPort changes the port in the raw text
 * instead of re-serialising it, so the other bytes survive. It parses the message once to prove it
 * valid, and the scanning helpers rely on that and do no bounds checks of their own.
 */
#include "simulator/recording.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cstddef>
#include <optional>
#include <string>

namespace dramlet::tools {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;

using Time = std::chrono::system_clock::time_point;

std::optional<Time> receivedAt(const record::Entry& e) {
  Result<Time> t = record::ParseTime(e.receivedAt);
  if (!t) return std::nullopt;
  return *t;
}

// Scanning of a text already known to be valid JSON: each returns the offset just past the
// string or value that starts at `at`.
std::size_t pastString(std::string_view text, std::size_t at) {
  // A backslash skips the character after it, so an escaped quote does not end the string. In
  // "a\"b" the scan passes over the inner quote and stops at the last one.
  for (++at; text[at] != '"'; ++at) {
    if (text[at] == '\\') ++at;
  }
  return at + 1;
}

// Nested values are passed by counting brackets, with strings skipped whole so that a bracket
// inside one does not count. Both bracket kinds can share one counter because valid JSON pairs
// them correctly.
std::size_t pastValue(std::string_view text, std::size_t at) {
  if (text[at] == '"') return pastString(text, at);
  if (text[at] == '{' || text[at] == '[') {
    int depth = 0;
    do {
      if (text[at] == '"') {
        at = pastString(text, at);
        continue;
      }
      if (text[at] == '{' || text[at] == '[') ++depth;
      if (text[at] == '}' || text[at] == ']') --depth;
      ++at;
    } while (depth > 0);
    return at;
  }
  return text.find_first_of(",}] \t\r\n", at);
}

std::size_t pastSpace(std::string_view text, std::size_t at) {
  return text.find_first_not_of(" \t\r\n", at);
}

bool isPortKey(std::string_view quoted) {
  boost::system::error_code ec;
  const json::value key = json::parse(quoted, ec);
  if (ec || !key.is_string() || key.as_string().size() != 4) return false;
  std::string lower(key.as_string());
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "port";
}

}  // namespace

bool IsRecording(std::string_view text) {
  boost::system::error_code ec;
  const json::value first = json::parse(text.substr(0, text.find('\n')), ec);
  return !ec && first.is_object() && first.as_object().contains("recording");
}

std::string WithPort(std::string_view message, int64_t port) {
  boost::system::error_code ec;
  const json::value parsed = json::parse(message, ec);
  if (ec || !parsed.is_object()) return std::string(message);
  std::string out;
  // Everything before this offset is already in the output. With port 8080, {"port": 80,"x":1}
  // first yields {"port": and the space, then 8080; the offset moves past 80 and the tail ,"x":1}
  // is appended after the loop.
  std::size_t copied = 0;
  std::size_t at = pastSpace(message, 0) + 1;  // past the "{"
  for (;;) {
    at = pastSpace(message, at);
    if (message[at] == '}') break;
    const std::size_t key = at;
    at = pastString(message, at);
    const bool isPort = isPortKey(message.substr(key, at - key));
    at = pastSpace(message, pastSpace(message, at) + 1);  // past the ":"
    const std::size_t value = at;
    // Passes a nested object or array in one go, so a "port" inside "body" is left alone.
    at = pastValue(message, at);
    if (isPort) {
      out.append(message.substr(copied, value - copied));
      out += std::to_string(port);
      copied = at;
    }
    at = pastSpace(message, at);
    if (message[at] == ',') ++at;
  }
  out.append(message.substr(copied));
  return out;
}

std::vector<Step> RecordingSteps(const record::Recording& recording,
                                 std::optional<int64_t> resourcePort) {
  struct Sent {
    std::optional<Time> at;
    const record::Entry* entry;
  };
  std::vector<Sent> sent;
  sent.reserve(recording.entries.size());
  for (const record::Entry& e : recording.entries) sent.push_back({receivedAt(e), &e});
  // An entry whose time cannot be read keeps its place after the one before it.
  std::optional<Time> last;
  for (Sent& s : sent) {
    if (!s.at) s.at = last;
    last = s.at;
  }
  // Entries before the first readable time still have none; an empty optional sorts before any
  // time, so they stay in front. The stable sort keeps the file order among equal times.
  std::stable_sort(sent.begin(), sent.end(),
                   [](const Sent& a, const Sent& b) { return a.at < b.at; });

  std::vector<Step> steps;
  last.reset();
  for (const Sent& s : sent) {
    if (last && s.at && *s.at > *last) {
      Step pause;
      pause.kind = Step::Kind::kSleep;
      // Whole milliseconds, cut off: a gap of 2500 ms becomes 1000, and one of 0.4 ms becomes 0.
      pause.number =
          std::min(std::chrono::duration_cast<milliseconds>(*s.at - *last), kMaxGap).count();
      steps.push_back(pause);
    }
    if (s.at) last = s.at;
    Step send;
    send.kind = Step::Kind::kSend;
    send.text = resourcePort ? WithPort(s.entry->request, *resourcePort) : s.entry->request;
    steps.push_back(std::move(send));
  }
  Step wait;
  wait.kind = Step::Kind::kWaitAnswers;
  // One answer is expected for each request sent. An empty recording waits for 0 answers, so it
  // goes straight on to the close.
  wait.number = static_cast<int64_t>(sent.size());
  wait.timeoutMs = kDefaultWaitTimeoutMs;
  // Named in the message about missing answers: the file's last line.
  wait.line = static_cast<int>(1 + recording.entries.size() + recording.skipped.size());
  steps.push_back(wait);
  Step close;
  close.kind = Step::Kind::kClose;
  close.number = 1000;
  close.text = std::string(kPlayedReason);
  steps.push_back(std::move(close));
  return steps;
}

}  // namespace dramlet::tools
