// The reader against the reference (the earlier reader, whose syntax checker and decoder were two
// grammars) on arbitrary bytes: both must accept and reject the same texts with the same text,
// as a syntax check, as a value and as a record (from empty and from filled members), and what
// they accept must read to the same value and the same members.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"
#include "reference_reader.h"

namespace {

using namespace dramlet;

bool sameStatus(const Status& a, const Status& b) {
  if (a.ok() != b.ok()) return false;
  return a.ok() || a.error().Text() == b.error().Text();
}

// A record with one member of each kind, keys that fold (long s, Kelvin sign) among them.
struct Record {
  std::string id, path, sk;
  std::int64_t port = 0, k = 0;
  bool secure = false;
  json::Body body;

  void Fill() {
    id = "i";
    path = "p";
    sk = "s";
    port = 7;
    k = -1;
    secure = true;
    body = json::Object{{"a", 1.0}, {"m", nullptr}};
  }
  Status Read(std::string_view text, bool reference) {
    const json::Member members[] = {{"id", &id},     {"body", &body},     {"path", &path},
                                    {"port", &port}, {"secure", &secure}, {"sk", &sk},
                                    {"k", &k}};
    return reference ? json::reference::ReadRecord(text, "fuzz.record", members)
                     : json::ReadRecord(text, "fuzz.record", members);
  }
  bool operator==(const Record&) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!sameStatus(json::Validate(input), json::reference::Validate(input))) std::abort();

  Result<json::Value> value = json::ReadValue(input);
  Result<json::Value> expected = json::reference::ReadValue(input);
  if (value.ok() != expected.ok()) std::abort();
  if (value.ok() ? !(*value == *expected) : value.error().Text() != expected.error().Text()) {
    std::abort();
  }

  for (const bool filled : {false, true}) {
    Record got, want;
    if (filled) {
      got.Fill();
      want.Fill();
    }
    if (!sameStatus(got.Read(input, false), want.Read(input, true))) std::abort();
    if (!(got == want)) std::abort();
  }
  return 0;
}
