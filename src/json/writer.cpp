#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "json/json.h"

namespace dramlet::json {
namespace {

// Bytes copied as they are, per mode: printable ASCII except the quotation mark and the
// backslash; HTML-safe mode also escapes <, > and & so the text can sit inside HTML.
// Bytes from 0x80 go through UTF-8 validation instead.
constexpr std::array<bool, 256> makeSafeTable(bool htmlSafe) {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  if (htmlSafe) t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kSafeHtml = makeSafeTable(true);
constexpr std::array<bool, 256> kSafePlain = makeSafeTable(false);

void appendUnicodeEscape(std::string& out, unsigned code) {
  const char esc[6] = {'\\',
                       'u',
                       text::kHexLower[(code >> 12) & 0xF],
                       text::kHexLower[(code >> 8) & 0xF],
                       text::kHexLower[(code >> 4) & 0xF],
                       text::kHexLower[code & 0xF]};
  out.append(esc, sizeof esc);
}

void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      break;
    case '\\':
      out.append("\\\\");
      break;
    case '\n':
      out.append("\\n");
      break;
    case '\r':
      out.append("\\r");
      break;
    case '\t':
      out.append("\\t");
      break;
    default:
      appendUnicodeEscape(out, c);  // other controls and <, >, &
  }
}

Error numberError(double d) {
  return Error(std::string("json: unsupported number ") +
               (std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
}

}  // namespace

void AppendString(std::string& out, std::string_view s, Mode mode) {
  const std::array<bool, 256>& safe = mode == Mode::kHtmlSafe ? kSafeHtml : kSafePlain;
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (p < end && safe[static_cast<unsigned char>(*p)]) ++p;
    if (p != run) out.append(run, p);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      appendAsciiEscape(out, c);
      ++p;
      continue;
    }
    const text::Rune r = text::DecodeRune(std::string_view(p, end - p));
    if (!r.valid) {
      out.append("\\ufffd");
      ++p;
    } else if ((r.value == 0x2028 || r.value == 0x2029) && mode != Mode::kLogText) {
      // Valid JSON but line terminators in JavaScript source.
      appendUnicodeEscape(out, r.value);
      p += r.size;
    } else {
      out.append(p, r.size);
      p += r.size;
    }
  }
  out.push_back('"');
}

Status AppendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) return numberError(d);
  if (d == 0) {
    out.append(std::signbit(d) ? "-0" : "0");
    return Ok();
  }
  // Below 2^53 every integer is a double of its own, so an integral value's shortest digits
  // are its exact decimal digits: the integer form gives the same text without the search.
  if (constexpr double kExactIntegers = 9007199254740992.0;
      std::fabs(d) < kExactIntegers && std::trunc(d) == d) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(d));
    out.append(buf, res.ptr);
    return Ok();
  }
  // The shortest digits that read back as d, from the scientific form "-d.ddde+XX".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  const char* const end = res.ptr;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[32];
  int n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int exp = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exp);  // from_chars reads a leading '-'

  if (negative) out.push_back('-');
  const double mag = std::fabs(d);
  if (mag >= 1e-6 && mag < 1e21) {
    if (exp >= n - 1) {
      out.append(digits, n);
      out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
    } else if (exp >= 0) {
      out.append(digits, exp + 1);
      out.push_back('.');
      out.append(digits + exp + 1, n - exp - 1);
    } else {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, n);
    }
    return Ok();
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, n - 1);
  }
  out.push_back('e');
  if (exp < 0) {
    out.push_back('-');
    out.append(std::to_string(-exp));
  } else {
    out.push_back('+');
    if (exp < 10) out.push_back('0');
    out.append(std::to_string(exp));
  }
  return Ok();
}

namespace {

// One open array or object while writing: where the next element comes from.
struct OpenContainer {
  const Array* array;  // null for an object
  std::size_t index;
  const Object* object;
  Object::const_iterator next;
};

// Writes `value`, or `object` when `value` is null. Iterative, so that nesting costs heap,
// not call stack. Objects keep their keys in byte order, the order the output needs.
Status appendTree(std::string& out, const Value* value, const Object* object, Mode mode) {
  std::vector<OpenContainer> open;
  const auto enterObject = [&](const Object& o) {
    out.push_back('{');
    if (o.empty()) {
      out.push_back('}');
      return false;
    }
    AppendString(out, o.begin()->first, mode);
    out.push_back(':');
    value = &o.begin()->second;
    open.push_back({nullptr, 0, &o, std::next(o.begin())});
    return true;
  };
  if (!value && !enterObject(*object)) return Ok();
  for (;;) {
    const Value::Storage& s = value->get();
    switch (s.index()) {
      case 0:
        out.append("null");
        break;
      case 1:
        out.append(std::get<bool>(s) ? "true" : "false");
        break;
      case 2:
        if (Status st = AppendNumber(out, std::get<double>(s)); !st) return st;
        break;
      case 3:
        AppendString(out, std::get<std::string>(s), mode);
        break;
      case 4: {
        const Array& a = std::get<Array>(s);
        out.push_back('[');
        if (a.empty()) {
          out.push_back(']');
          break;
        }
        value = &a[0];
        open.push_back({&a, 1, nullptr, {}});
        continue;
      }
      default:
        if (enterObject(std::get<Object>(s))) continue;
    }
    // The value is written: go on with the next element, or close containers.
    for (;;) {
      if (open.empty()) return Ok();
      OpenContainer& c = open.back();
      if (c.array) {
        if (c.index < c.array->size()) {
          out.push_back(',');
          value = &(*c.array)[c.index++];
          break;
        }
        out.push_back(']');
      } else {
        if (c.next != c.object->end()) {
          out.push_back(',');
          AppendString(out, c.next->first, mode);
          out.push_back(':');
          value = &c.next->second;
          ++c.next;
          break;
        }
        out.push_back('}');
      }
      open.pop_back();
    }
  }
}

}  // namespace

Status AppendValue(std::string& out, const Value& v, Mode mode) {
  return appendTree(out, &v, nullptr, mode);
}

Status AppendBody(std::string& out, const Body& body, Mode mode) {
  if (!body) {
    out.append("null");
    return Ok();
  }
  return appendTree(out, nullptr, &*body, mode);
}

// The separator and `text` in one append: most of what the writer writes is short.
void Writer::put(std::string_view text) {
  char buf[32];
  std::size_t n = 0;
  if (!first_) buf[n++] = ',';
  first_ = false;
  if (text.size() > sizeof buf - n) {
    out_.append(buf, n);
    out_.append(text);
    return;
  }
  std::memcpy(buf + n, text.data(), text.size());
  out_.append(buf, n + text.size());
}

void Writer::open(char c) {
  put(std::string_view(&c, 1));
  first_ = true;
}

void Writer::close(char c) {
  out_.push_back(c);
  first_ = false;
}

void Writer::longKey(std::string_view key) {
  separate();
  first_ = true;
  out_.push_back('"');
  out_.append(key);
  out_.append("\":");
}

void Writer::KeyText(std::string_view key) {
  separate();
  first_ = true;
  AppendString(out_, key, mode_);
  out_.push_back(':');
}

void Writer::separate() {
  if (!first_) out_.push_back(',');
  first_ = false;
}

void Writer::String(std::string_view s) {
  separate();
  AppendString(out_, s, mode_);
}

void Writer::Int(std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

Status Writer::Number(double d) {
  if (!std::isfinite(d)) return numberError(d);
  separate();
  return AppendNumber(out_, d);
}

void Writer::Bool(bool b) { put(b ? "true" : "false"); }

void Writer::Null() { put("null"); }

Status Writer::FreeForm(const Body& body) {
  const std::size_t start = out_.size();
  const bool first = first_;
  separate();
  if (Status s = AppendBody(out_, body, mode_); !s) {
    out_.resize(start);
    first_ = first;
    return s;
  }
  return Ok();
}

}  // namespace dramlet::json
