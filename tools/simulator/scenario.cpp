/*
 * Parses scenario text into steps, one JSON object a line. ParseScenario splits the text, skips
 * blank and comment lines, and hands each object to parseStep, which picks the step kind by the
 * key it finds and checks the values. The first error ends the parse and is returned with its line
 * number, so a scenario is accepted whole or not at all. Since ranges and lengths are settled
 * here, the player can use the values without checking them again.
 */
#include "simulator/scenario.h"

#include <boost/json.hpp>

namespace dramlet::tools {
namespace json = boost::json;
namespace {

constexpr std::string_view kResourcePort = "$RESOURCE";

// A missing key, a value of another type and one out of range all give the same error. A number
// written as 3.0 is parsed as a double and is refused too.
Result<int64_t> wholeNumber(const json::object& o, std::string_view key, int64_t min, int64_t max) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_int64() || v->as_int64() < min || v->as_int64() > max) {
    return Error("\"" + std::string(key) + "\" needs a whole number from " + std::to_string(min) +
                 " to " + std::to_string(max));
  }
  return v->as_int64();
}

// A missing key gives an empty string and is not an error, so "reason" may be left out of a close
// step.
Result<std::string> text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return Error("\"" + std::string(key) + "\" needs a string");
  return std::string(v->as_string());
}

// Refuses unknown keys so that a misspelt one, such as "timeout" for "timeout_ms", is reported
// instead of silently leaving the default in force.
Status onlyKeys(const json::object& o, std::initializer_list<std::string_view> allowed) {
  for (const auto& member : o) {
    bool known = false;
    for (std::string_view a : allowed) known = known || member.key() == a;
    if (!known) return Error("unexpected key \"" + std::string(member.key()) + "\"");
  }
  return Ok();
}

// The keys are tried in a fixed order and the first one present decides the kind. An object that
// mixes two kinds fails in onlyKeys: with "request" and "raw" together, "raw" is the unexpected
// key.
Result<Step> parseStep(const json::object& o, std::optional<int64_t> resourcePort) {
  Step step;
  if (const json::value* request = o.if_contains("request")) {
    if (Status s = onlyKeys(o, {"request", "binary"}); !s) return std::move(s).error();
    // A copy, because the port may be replaced and the parsed line is const. Only a top-level
    // "port" that is exactly the placeholder string changes; a request that is not an object is
    // serialised as it stands.
    json::value message = *request;
    if (json::object* fields = message.if_object()) {
      if (json::value* port = fields->if_contains("port");
          port != nullptr && port->is_string() && port->as_string() == kResourcePort) {
        if (!resourcePort) return Error("\"$RESOURCE\" needs --resource-port");
        *port = *resourcePort;
      }
    }
    step.kind = Step::Kind::kSend;
    step.text = json::serialize(message);
    if (const json::value* binary = o.if_contains("binary")) {
      if (!binary->is_bool()) return Error("\"binary\" needs true or false");
      step.binary = binary->as_bool();
    }
    return step;
  }
  if (o.contains("raw")) {
    if (Status s = onlyKeys(o, {"raw", "binary"}); !s) return std::move(s).error();
    const json::value& raw = o.at("raw");
    if (!raw.is_string()) return Error("\"raw\" needs a string");
    step.kind = Step::Kind::kSend;
    step.text = std::string(raw.as_string());
    if (const json::value* binary = o.if_contains("binary")) {
      if (!binary->is_bool()) return Error("\"binary\" needs true or false");
      step.binary = binary->as_bool();
    }
    return step;
  }
  if (o.contains("sleep_ms")) {
    if (Status s = onlyKeys(o, {"sleep_ms"}); !s) return std::move(s).error();
    Result<int64_t> ms = wholeNumber(o, "sleep_ms", 0, 3600000);
    if (!ms) return std::move(ms).error();
    step.kind = Step::Kind::kSleep;
    step.number = *ms;
    return step;
  }
  if (o.contains("wait_answers")) {
    if (Status s = onlyKeys(o, {"wait_answers", "timeout_ms"}); !s) return std::move(s).error();
    Result<int64_t> n = wholeNumber(o, "wait_answers", 0, 1000000000);
    if (!n) return std::move(n).error();
    Result<int64_t> timeout = o.contains("timeout_ms") ? wholeNumber(o, "timeout_ms", 0, 3600000)
                                                       : Result<int64_t>(kDefaultWaitTimeoutMs);
    if (!timeout) return std::move(timeout).error();
    step.kind = Step::Kind::kWaitAnswers;
    step.number = *n;
    step.timeoutMs = *timeout;
    return step;
  }
  if (o.contains("ping")) {
    if (Status s = onlyKeys(o, {"ping"}); !s) return std::move(s).error();
    Result<std::string> payload = text(o, "ping");
    if (!payload) return std::move(payload).error();
    // A WebSocket control frame carries at most 125 bytes of payload.
    if (payload->size() > 125) return Error("a ping payload holds at most 125 bytes");
    step.kind = Step::Kind::kPing;
    step.text = std::move(*payload);
    return step;
  }
  if (o.contains("close")) {
    if (Status s = onlyKeys(o, {"close", "reason"}); !s) return std::move(s).error();
    Result<int64_t> code = wholeNumber(o, "close", 1000, 4999);
    if (!code) return std::move(code).error();
    Result<std::string> reason = text(o, "reason");
    if (!reason) return std::move(reason).error();
    // The close code takes two of the 125 bytes of a control frame, which leaves 123 for the
    // reason.
    if (reason->size() > 123) return Error("a close reason holds at most 123 bytes");
    step.kind = Step::Kind::kClose;
    step.number = *code;
    step.text = std::move(*reason);
    return step;
  }
  if (o.contains("drop")) {
    if (Status s = onlyKeys(o, {"drop"}); !s) return std::move(s).error();
    step.kind = Step::Kind::kDrop;
    return step;
  }
  return Error("unknown step");
}

}  // namespace

Result<std::vector<Step>> ParseScenario(std::string_view text,
                                        std::optional<int64_t> resourcePort) {
  std::vector<Step> steps;
  // Counts skipped lines as well, so the number in a message matches the one an editor shows.
  int lineNumber = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline leaves an empty view, which ends the loop. A newline at the
    // very end does not produce an extra line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++lineNumber;
    // The carriage return counts as blank, so empty lines of a file with CRLF endings are skipped
    // too.
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') continue;

    auto fail = [&](const std::string& why) {
      return Error("line " + std::to_string(lineNumber) + ": " + why);
    };
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec) return fail("not JSON: " + ec.message());
    if (!v.is_object()) return fail("not a JSON object");
    Result<Step> step = parseStep(v.as_object(), resourcePort);
    if (!step) return fail(step.error().Text());
    // Set here because parseStep does not know the line; the player names it when the step fails
    // later.
    step->line = lineNumber;
    steps.push_back(std::move(*step));
  }
  return steps;
}

}  // namespace dramlet::tools
