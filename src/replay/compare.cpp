/*
 * Finds the first difference between two answers and describes it as a path with two short
 * excerpts. Compare settles the status, then gives bodies that both parse as JSON to Walker, which
 * descends the two trees in step and stops at the first mismatch; other bodies go to compareText.
 * Walker keeps the tokens from the root to the current value in one vector, and both the ignore
 * test and the reported path read it.
 */
#include "replay/compare.h"

#include <algorithm>
#include <variant>

#include "json/json.h"

namespace dramlet::replay {
namespace {

constexpr const char* kAbsent = "(absent)";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first `limit` characters (code points) of `s` from byte `from`, which starts a character.
std::string cut(std::string_view s, std::size_t from, std::size_t limit) {
  // end moves by whole characters, a first byte and then its continuation bytes, so the cut does
  // not split one. "aéb" with limit 2 stops after 3 bytes and gives "aé…".
  std::size_t end = from;
  for (std::size_t n = 0; end < s.size() && n < limit; ++n) {
    ++end;
    while (end < s.size() && isContinuation(s[end])) ++end;
  }
  std::string out;
  if (from > 0) out += kEllipsis;
  out.append(s.substr(from, end - from));
  if (end < s.size()) out += kEllipsis;
  return out;
}

// `s` shortened to about kShownLength characters, starting a little before byte `at` when the
// difference lies beyond what would be shown.
std::string shorten(std::string_view s, std::size_t at = 0) {
  constexpr std::size_t kLead = 10;
  std::size_t from = 0;
  // at counts bytes, the shown length characters. A difference at byte 50 still shows the text
  // from its start; one at byte 70 starts the excerpt at byte 60, or at the start of the character
  // that byte lies in.
  if (at > kShownLength - kLead) {
    from = std::min(at - kLead, s.size());
    while (from > 0 && from < s.size() && isContinuation(s[from])) --from;
  }
  return cut(s, from, kShownLength);
}

std::string shownValue(const json::Value& v) {
  std::string text;
  // Values read from JSON hold no NaN or infinity.
  (void)json::AppendValue(text, v, json::Mode::kPlain);
  return shorten(text);
}

std::string escapeToken(std::string_view token) {
  std::string out;
  // One pass, so the "~" written for a "/" is not escaped again: "a/b~" becomes "a~1b~0".
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

class Walker {
 public:
  explicit Walker(const std::vector<Pointer>& ignored) : ignored_(ignored) {}

  std::optional<Difference> Values(const json::Value& a, const json::Value& b) {
    if (isIgnored()) return std::nullopt;
    const auto& x = a.get();
    const auto& y = b.get();
    // A change of kind, such as 1 to "1", must end here: std::get below throws on the wrong
    // alternative.
    if (x.index() != y.index()) return differ(shownValue(a), shownValue(b));
    if (const auto* o = std::get_if<json::Object>(&x)) {
      return objects(*o, std::get<json::Object>(y));
    }
    if (const auto* arr = std::get_if<json::Array>(&x)) {
      return arrays(*arr, std::get<json::Array>(y));
    }
    // Scalars: -0 and 0 compare equal as doubles, as they should.
    if (!(a == b)) return differ(shownValue(a), shownValue(b));
    return std::nullopt;
  }

 private:
  bool isIgnored() const {
    // A pointer covers the current value when its tokens are a prefix of path_: /a covers /a and
    // /a/0 but not /ab, as whole tokens are compared.
    return std::any_of(ignored_.begin(), ignored_.end(), [&](const Pointer& p) {
      return p.size() <= path_.size() && std::equal(p.begin(), p.end(), path_.begin());
    });
  }

  Difference differ(std::string recorded, std::string now) const {
    return {FormatPointer(path_), std::move(recorded), std::move(now)};
  }

  // A null side means the key or index is missing there. The push and pop must stay paired, or
  // later siblings would be tested and reported under a wrong path.
  std::optional<Difference> member(std::string token, const json::Value* a, const json::Value* b) {
    path_.push_back(std::move(token));
    std::optional<Difference> d;
    if (a != nullptr && b != nullptr) {
      d = Values(*a, *b);
    } else if (!isIgnored()) {
      d = differ(a != nullptr ? shownValue(*a) : kAbsent, b != nullptr ? shownValue(*b) : kAbsent);
    }
    path_.pop_back();
    return d;
  }

  // Both objects' keys are sorted by bytes: one merge visits every key once, in that order.
  std::optional<Difference> objects(const json::Object& a, const json::Object& b) {
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() || j != b.end()) {
      std::optional<Difference> d;
      // With keys {a, c} against {b, c}, a is reported as absent now; if a is ignored, b follows
      // as absent in the recording, then c is compared on both sides.
      if (j == b.end() || (i != a.end() && i->first < j->first)) {
        d = member(i->first, &i->second, nullptr);
        ++i;
      } else if (i == a.end() || j->first < i->first) {
        d = member(j->first, nullptr, &j->second);
        ++j;
      } else {
        d = member(i->first, &i->second, &j->second);
        ++i;
        ++j;
      }
      if (d) return d;
    }
    return std::nullopt;
  }

  std::optional<Difference> arrays(const json::Array& a, const json::Array& b) {
    // Elements pair by index, without realignment: [1,2] against [1,2,3] differs at /2, and an
    // insertion at the front shifts every later pair.
    for (std::size_t k = 0; k < std::max(a.size(), b.size()); ++k) {
      const json::Value* x = k < a.size() ? &a[k] : nullptr;
      const json::Value* y = k < b.size() ? &b[k] : nullptr;
      if (auto d = member(std::to_string(k), x, y)) return d;
    }
    return std::nullopt;
  }

  const std::vector<Pointer>& ignored_;
  Pointer path_;
};

std::optional<Difference> compareText(std::string_view a, std::string_view b) {
  if (a == b) return std::nullopt;
  // When one text is a prefix of the other, the mismatch is at the shorter one's length.
  const auto [x, y] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  std::size_t at = static_cast<std::size_t>(x - a.begin());
  // Start a shortened excerpt on a character, not inside one.
  while (at > 0 &&
         ((at < a.size() && isContinuation(a[at])) || (at < b.size() && isContinuation(b[at])))) {
    --at;
  }
  (void)y;
  return Difference{"", shorten(a, at), shorten(b, at)};
}

}  // namespace

Result<Pointer> ParsePointer(std::string_view text) {
  Pointer out;
  if (text.empty()) return out;
  if (text.front() != '/') {
    return Error("a JSON Pointer must be empty or start with \"/\"");
  }
  text.remove_prefix(1);
  std::string token;
  // i runs one past the last character to flush the final token: "/" gives one empty token, "/a/"
  // gives "a" and "".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/') {
      out.push_back(std::move(token));
      token.clear();
    } else if (text[i] == '~') {
      const char next = i + 1 < text.size() ? text[i + 1] : '\0';
      if (next != '0' && next != '1') {
        return Error("\"~\" in a JSON Pointer must be followed by \"0\" or \"1\"");
      }
      // Both characters are consumed together, so "~01" decodes to "~1" and not to "/".
      token += next == '0' ? '~' : '/';
      ++i;
    } else {
      token += text[i];
    }
  }
  return out;
}

std::string FormatPointer(const Pointer& pointer) {
  std::string out;
  for (const std::string& token : pointer) out += "/" + escapeToken(token);
  return out;
}

std::optional<Difference> Compare(const Answer& recorded, const Answer& now,
                                  const std::vector<Pointer>& ignored) {
  // A changed status is reported even when the pointer "" leaves the whole body out.
  if (recorded.status != now.status) {
    return Difference{"status", std::to_string(recorded.status), std::to_string(now.status)};
  }
  const bool wholeBodyIgnored =
      std::any_of(ignored.begin(), ignored.end(), [](const Pointer& p) { return p.empty(); });
  if (wholeBodyIgnored) return std::nullopt;
  Result<json::Value> a = json::ReadValue(recorded.body);
  Result<json::Value> b = json::ReadValue(now.body);
  // One body that does not parse is enough to compare both as text, where ignored pointers have no
  // effect.
  if (a && b) return Walker(ignored).Values(*a, *b);
  return compareText(recorded.body, now.body);
}

}  // namespace dramlet::replay
