#include "simulator/recording.h"

#include <algorithm>
#include <boost/json.hpp>
#include <optional>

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

}  // namespace

bool IsRecording(std::string_view text) {
  boost::system::error_code ec;
  const json::value first = json::parse(text.substr(0, text.find('\n')), ec);
  return !ec && first.is_object() && first.as_object().contains("recording");
}

std::vector<Step> RecordingSteps(const record::Recording& recording) {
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
  std::stable_sort(sent.begin(), sent.end(),
                   [](const Sent& a, const Sent& b) { return a.at < b.at; });

  std::vector<Step> steps;
  last.reset();
  for (const Sent& s : sent) {
    if (last && s.at && *s.at > *last) {
      Step pause;
      pause.kind = Step::Kind::kSleep;
      pause.number =
          std::min(std::chrono::duration_cast<milliseconds>(*s.at - *last), kMaxGap).count();
      steps.push_back(pause);
    }
    if (s.at) last = s.at;
    Step send;
    send.kind = Step::Kind::kSend;
    send.text = s.entry->request;
    steps.push_back(std::move(send));
  }
  Step wait;
  wait.kind = Step::Kind::kWaitAnswers;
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
