// The JSON reader on arbitrary bytes: it must not crash; a text it rejects fails with the syntax
// check's own text, as a value and as a request message; a text it accepts as a value reads the
// same again after a first copy of itself (what the reader learnt from one object must not change
// the next), has its objects' keys in order, and, written again in either mode, is valid UTF-8
// and reads back as the same value; the same bytes read as a request message either fail or give
// a request whose response and log forms are written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/text.h"
#include "domain/activity.h"
#include "domain/messages.h"
#include "json/json.h"

namespace {

using namespace dramlet;

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    const text::Rune r = text::DecodeRune(s);
    if (!r.valid) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

// Every object's keys in strictly ascending byte order, at any depth (walked with a list, as
// values may be 10000 levels deep).
bool keysInOrder(const json::Value& root) {
  std::vector<const json::Value*> pending{&root};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (const auto* array = std::get_if<json::Array>(&v->get())) {
      for (const json::Value& e : *array) pending.push_back(&e);
    } else if (const auto* object = std::get_if<json::Object>(&v->get())) {
      const std::string* last = nullptr;
      for (const auto& [key, value] : *object) {
        if (last && !(*last < key)) return false;
        last = &key;
        pending.push_back(&value);
      }
    }
  }
  return true;
}

void checkRoundTrip(const json::Value& value, json::Mode mode) {
  std::string written;
  if (!json::AppendValue(written, value, mode).ok()) std::abort();
  if (!validUtf8(written)) std::abort();
  Result<json::Value> again = json::ReadValue(written);
  if (!again.ok() || !(*again == value)) std::abort();
  std::string rewritten;
  if (!json::AppendValue(rewritten, *again, mode).ok() || rewritten != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Status syntax = json::Validate(input);
  const bool valid = syntax.ok();
  Result<json::Value> value = json::ReadValue(input);
  if (value.ok() && !valid) std::abort();
  // A syntax fault is reported in the same words however the text is read.
  if (!valid && value.error().Text() != syntax.error().Text()) std::abort();
  if (!value.ok() && valid && !value.error().Text().starts_with("json: cannot unmarshal number ")) {
    std::abort();  // a valid text fails only for a number beyond the double range
  }
  if (value.ok()) {
    if (!keysInOrder(*value)) std::abort();
    const std::string twice = "[" + std::string(input) + "," + std::string(input) + "]";
    if (Result<json::Value> both = json::ReadValue(twice); both.ok()) {
      const auto& copies = std::get<json::Array>(both->get());
      if (copies.size() != 2 || !(copies[0] == *value) || !(copies[1] == *value)) std::abort();
    }
    checkRoundTrip(*value, json::Mode::kHtmlSafe);
    checkRoundTrip(*value, json::Mode::kPlain);
  }
  Result<domain::ActivityRequest> request = domain::decodeActivityRequest(input);
  if (!valid && (request.ok() || request.error().Text() != syntax.error().Text())) std::abort();
  if (request.ok()) {
    std::string log;
    domain::AppendLogJson(log, *request);
    if (!json::Validate(log).ok()) std::abort();
    const domain::ActivityResponse response{request->Id, request->Port, request->Path};
    Result<std::string> message = domain::marshalSimulatorResponse(response);
    if (!message.ok() || !validUtf8(*message) || !json::Validate(*message).ok()) std::abort();
  }
  return 0;
}
