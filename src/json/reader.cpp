#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.h"
#include "json/json.h"

namespace dramlet::json {

namespace internal {
// The reader fills an object's members in text order and sorts them once, at the end.
struct ObjectAccess {
  static std::vector<Object::value_type>& Members(Object& o) { return o.members_; }
  static void SortKeepingLast(Object& o) { o.sortKeepingLast(); }
};
}  // namespace internal

namespace {

using internal::ObjectAccess;

constexpr std::size_t kMaxDepth = 10000;
// Room taken when a non-empty object or array opens: enough for typical ones.
constexpr std::size_t kObjectCapacity = 8;
// Objects with up to this many distinct keys, none longer than kLongestShapeKey bytes, have
// their key order learnt.
constexpr std::size_t kShapeSize = 16;
constexpr std::size_t kLongestShapeKey = 64;
constexpr std::uint32_t kFirstPause = 8;
constexpr std::uint32_t kLongestPause = 1024;
constexpr std::size_t kArrayCapacity = 4;
// The reader's scratch space kept between reads: levels of nesting, bytes of an escaped key.
constexpr std::size_t kKeptLevels = 64;
constexpr std::size_t kKeptKeyBytes = 1024;

// --- Error texts ------------------------------------------------------------------------

// The byte at `pos` in single quotes: printable ASCII as itself, a quote behind a backslash,
// anything else (a whole UTF-8 character when one starts there) as an escaped form.
std::string describeChar(std::string_view text, std::size_t pos) {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  if (c > 0x20 && c < 0x7F) return std::string{'\'', static_cast<char>(c), '\''};
  const text::Rune r = text::DecodeRune(text.substr(pos));
  std::string quoted = text::Quote(text.substr(pos, r.valid ? r.size : 1));
  quoted.front() = '\'';
  quoted.back() = '\'';
  return quoted;
}

Error syntaxError(std::string_view text, std::size_t pos, std::string_view context) {
  return Error("invalid character " + describeChar(text, pos) + " " + std::string(context));
}

Error unexpectedEnd() { return Error("unexpected end of JSON input"); }

// `found` is the JSON kind ("string", "number 1.5"...), `target` says where it was going
// ("field web.simulatorRequest.port", or "value" for the top level).
Error mismatchError(std::string_view found, std::string_view target, std::string_view type) {
  return Error("json: cannot unmarshal " + std::string(found) + " into " + std::string(target) +
               " of type " + std::string(type));
}

// Where a value is going, for a mismatch text: a record's member, or a free-form value. Kept
// in pieces: the text is only built for a mismatch.
struct Target {
  std::string_view record;  // empty for a free-form value
  std::string_view key;

  std::string Text() const {
    if (record.empty()) return "value";
    return "field " + std::string(record) + "." + std::string(key);
  }
};

// --- Character classes ------------------------------------------------------------------

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that may stand for themselves inside a string while checking the syntax
// (RFC 8259 section 7: everything but the quotation mark, the backslash and controls).
constexpr std::array<bool, 256> kStringPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 256; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}();

// Bytes copied as they are while decoding a string: as above, minus the bytes from 0x80,
// which need UTF-8 validation.
constexpr std::array<bool, 256> kStringAscii = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}();

// Eight bytes at a time: the bytes that are a quotation mark, a backslash or a control (below
// 0x20), and, with `stopHigh`, from 0x80, each marked by its high bit. Classic bit tricks: a zero
// byte in v shows as a set high bit in (v - 0x01..) & ~v & 0x80... A borrow can also mark the
// bytes after a marked one, never one before it, so the lowest mark is exact.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t specialBytes(const void* at, bool stopHigh) {
  std::uint64_t v;
  std::memcpy(&v, at, sizeof v);
  const std::uint64_t quote = v ^ (kOnes * '"');
  const std::uint64_t backslash = v ^ (kOnes * '\\');
  std::uint64_t special =
      ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((v - kOnes * 0x20) & ~v);
  if (stopHigh) special |= v;
  return special & kHighs;
}

// The first byte from `p` on that `plain` does not take (or `end`), eight bytes at a time
// where there are eight.
template <typename Char>
inline const Char* skipPlain(const Char* p, const Char* end, const std::array<bool, 256>& plain,
                             bool stopHigh) {
#if defined(__SSE2__)
  // Sixteen bytes at a time. As signed bytes, those from 0x80 are negative: one signed
  // comparison finds the controls and those together; without `stopHigh`, the controls alone
  // are the bytes that min(byte, 0x1F) leaves unchanged.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i controls =
        stopHigh ? _mm_cmplt_epi8(v, space) : _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v);
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), controls);
    if (const int mask = _mm_movemask_epi8(special); mask != 0)
      return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      if (const std::uint64_t special = specialBytes(p, stopHigh); special != 0) {
        return p + std::countr_zero(special) / 8;
      }
      p += 8;
    }
  }
  while (p < end && plain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// --- The reader: one pass that checks the syntax and decodes ----------------------------

// A number beyond the double range: from_chars reports overflow and underflow alike, so the
// literal's decimal magnitude tells them apart.
bool overflows(std::string_view literal) {
  std::size_t i = literal[0] == '-' ? 1 : 0;
  std::int64_t magnitude = 0;  // position of the first significant digit, as a power of ten
  bool seen = false;
  std::int64_t intDigits = 0;
  for (; i < literal.size() && isDigit(literal[i]); ++i) {
    if (seen || literal[i] != '0') {
      seen = true;
      ++intDigits;
    }
  }
  if (seen) {
    magnitude = intDigits - 1;
  } else if (i < literal.size() && literal[i] == '.') {
    std::int64_t zeros = 0;
    for (++i; i < literal.size() && literal[i] == '0'; ++i) ++zeros;
    magnitude = -zeros - 1;
  }
  while (i < literal.size() && literal[i] != 'e' && literal[i] != 'E') ++i;
  if (i < literal.size()) {
    ++i;
    const bool negative = literal[i] == '-';
    if (literal[i] == '+' || literal[i] == '-') ++i;
    std::int64_t exp = 0;
    for (; i < literal.size(); ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (literal[i] - '0');
    }
    magnitude += negative ? -exp : exp;
  }
  return magnitude > 0;
}

// Powers of ten that a double holds exactly.
constexpr std::array<double, 23> kExactPowersOfTen = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A number literal and what its digits say: the digits read as an integer (only meaningful for
// up to 19 of them, which cannot overflow 64 bits) and the power of ten that scales them.
struct NumberParts {
  std::string_view literal;
  bool negative = false;
  std::uint64_t digits = 0;
  int count = 0;  // digits taken, leading zeros included
  int exponent = 0;
};

// The value when the digits fit the 53-bit significand and the power of ten is held exactly:
// one multiplication or division of two exact doubles, which IEEE 754 rounds correctly, so the
// result equals from_chars'. False for any other number.
bool exactDecimal(const NumberParts& n, double& out) {
  if (n.count > 19 || n.digits > (std::uint64_t{1} << 53) || n.exponent < -22 || n.exponent > 22) {
    return false;
  }
  double d = static_cast<double>(n.digits);
  d = n.exponent < 0 ? d / kExactPowersOfTen[-n.exponent] : d * kExactPowersOfTen[n.exponent];
  out = n.negative ? -d : d;
  return true;
}

// The syntax fault texts, by what was being read when an unexpected byte came. At the end of
// the text every fault reads "unexpected end of JSON input" instead.
constexpr const char* kBeforeValue = "looking for beginning of value";
constexpr const char* kBeforeKey = "looking for beginning of object key string";
constexpr const char* kAfterKey = "after object key";
constexpr const char* kAfterMember = "after object key:value pair";
constexpr const char* kAfterElement = "after array element";
constexpr const char* kAfterTopLevel = "after top-level value";
constexpr const char* kTooDeep = "exceeded max depth";
constexpr const char* kInString = "in string literal";
constexpr const char* kInEscape = "in string escape code";
constexpr const char* kInHexEscape = "in \\u hexadecimal character escape";
constexpr const char* kInNumber = "in numeric literal";
constexpr const char* kAfterPoint = "after decimal point in numeric literal";
constexpr const char* kInExponent = "in exponent of numeric literal";
// By the letter expected, from the second on.
constexpr const char* kInTrue[] = {"in literal true (expecting 'r')",
                                   "in literal true (expecting 'u')",
                                   "in literal true (expecting 'e')"};
constexpr const char* kInFalse[] = {
    "in literal false (expecting 'a')", "in literal false (expecting 'l')",
    "in literal false (expecting 's')", "in literal false (expecting 'e')"};
constexpr const char* kInNull[] = {"in literal null (expecting 'u')",
                                   "in literal null (expecting 'l')",
                                   "in literal null (expecting 'l')"};

// Reads values, building them (ReadValue) or only checking them (SkipValue), by the same
// grammar. The first syntax fault stops it with Bad() set and its text kept for Finish (the
// cursor then sits at the end, so every later read sees the end). Reads past the end see '\0',
// which no valid text has where a structural character is expected.
class Decoder {
 public:
  explicit Decoder(std::string_view text)
      : p_(text.data()),
        end_(text.data() + text.size()),
        open_(scratch().open),
        shapes_(scratch().shapes),
        key_(scratch().key) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() { scratch().Trim(); }

  bool Bad() const { return bad_; }
  // Stops at a syntax fault at the cursor; `context` says what was being read.
  [[gnu::cold]] [[gnu::noinline]] void Fail(const char* context) {
    if (!bad_) {
      syntax_ =
          p_ == end_ ? unexpectedEnd() : syntaxError(std::string_view(p_, end_ - p_), 0, context);
    }
    bad_ = true;
    p_ = end_;
  }
  bool AtEnd() const { return p_ == end_; }
  // Inlined: called between every two tokens, and most often there is no space.
  [[gnu::always_inline]] void SkipSpace() {
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           isSpace(static_cast<unsigned char>(*p_))) {
      ++p_;
    }
  }
  char Peek() const { return p_ < end_ ? *p_ : '\0'; }
  // Moves past `c` at the cursor, or fails with `context`.
  void Expect(char c, const char* context) {
    if (Peek() == c) {
      ++p_;
    } else {
      Fail(context);
    }
  }
  // Space, then the end of the text after the top-level value.
  void ExpectEnd() {
    SkipSpace();
    if (!AtEnd()) Fail(kAfterTopLevel);
  }

  // The string at the cursor, unescaped, appended to `out`.
  void ReadString(std::string& out);
  // When the string at the cursor is ASCII without escapes or controls, its content (and the
  // cursor moves past it); otherwise false, the cursor unmoved.
  bool PlainString(std::string_view& out);
  // The number literal at the cursor.
  std::string_view NumberLiteral();
  // Checks the value at the cursor and moves past it; `depth` containers are open around it.
  void SkipValue(std::size_t depth) { walk<false>(nullptr, Target{}, depth); }
  // What a mismatch text says was found for the value at the cursor (not consumed).
  std::string FoundKind();

  // Free-form values; a number beyond the double range records a mismatch against `target`.
  // `depth` containers are open around the value.
  void ReadValue(Value& out, const Target& target, std::size_t depth) {
    walk<true>(&out, target, depth);
  }

  void Mismatch(std::string_view found, const Target& target, std::string_view type) {
    if (!mismatch_) mismatch_ = mismatchError(found, target.Text(), type);
  }
  // The syntax fault, else the first mismatch, else success.
  Status Finish() {
    if (syntax_) return std::move(*syntax_);
    if (mismatch_) return std::move(*mismatch_);
    return Ok();
  }

 private:
  // The value at the cursor and all it holds, built into `*out` with `kBuild`.
  template <bool kBuild>
  void walk(Value* out, const Target& target, std::size_t depth);
  // With `kBuild`, appends the string's content, unescaped, to `*out`.
  template <bool kBuild>
  void string(std::string* out);
  template <bool kBuild>
  void escape(std::string* out);
  bool hex4(unsigned& v);
  // Moves past the number at the cursor and describes it; false when it is malformed.
  bool scanNumber(NumberParts& n);
  bool numberFault(const char* at, const char* context) {
    p_ = at;
    Fail(context);
    return false;
  }
  void literal(std::string_view word, const char* const* contexts) {
    if (static_cast<std::size_t>(end_ - p_) >= word.size() &&
        std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      return;
    }
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (++p_ == end_ || *p_ != word[i]) return Fail(contexts[i - 1]);
    }
  }
  // Reads the value at the cursor; with `kBuild`, builds it through
  // `emplace(std::in_place_type<T>, args...)`, which constructs it where it belongs and
  // returns it. A non-empty array or object is left open (pushed on `open_`, its first element
  // still to read) and the result is true.
  template <bool kBuild, typename Emplace>
  bool placeValue(Emplace&& emplace, const Target& target);
  // placeValue's `{` or `[`: opens a `Container`, or reads it whole when `close` follows.
  template <bool kBuild, typename Container, typename Emplace>
  bool openContainer(Emplace&& emplace, char close);
  // An open container. A built object is filled in text order (`guessed` < 0), or straight
  // into sorted order while its keys are those of the shape learnt at its level, in the same
  // order (`guessed` members placed so far; from the first, the members vector has a place for
  // each of the shape's keys, those not reached yet holding an empty key and null). `value` is
  // null while skipping.
  struct Frame {
    Value* value;
    int guessed;
    bool object;
  };
  // The keys of the last object at one level that had to be sorted, in text order, and the
  // sorted position of each. Objects in an array often repeat their keys in the same order.
  struct Shape {
    std::vector<std::string> keys;
    std::array<std::uint8_t, kShapeSize> slot;
    // After a wrong guess, objects that are neither guessed nor learnt from; the pause doubles
    // with each wrong guess in a row, so that objects of changing shapes cost little more than
    // a sort.
    std::uint32_t pause = 0;
    std::uint32_t nextPause = kFirstPause;
  };
  // Reads the next element (for an object: key, colon and value) of the open container
  // `frame`; true when that element is itself a container left open.
  template <bool kBuild>
  bool readElement(Frame& frame, const Target& target);
  // Puts the members of a guessed object back in text order and forgets the shape: the guess
  // failed.
  void ungroup(Frame& frame, std::vector<Object::value_type>& members);
  // Sorts the members of the object of the top frame, learning its shape when it had one.
  void closeObject(Frame& frame, Object& object);
  // The number at the cursor; false (with a mismatch recorded) beyond the double range.
  bool readNumber(const Target& target, double& out);

  // Kept per thread from one read to the next (a thread reads one text at a time), so that a
  // read allocates little beyond what it returns; what an unusually deep text or long key made
  // it grow to is given back after the read.
  struct Scratch {
    std::vector<Frame> open;    // the containers being filled
    std::vector<Shape> shapes;  // by level in `open`; no keys: none learnt
    std::string key;            // a key with escapes

    void Trim() {
      if (open.capacity() > kKeptLevels) open = {};
      if (shapes.size() > kKeptLevels) shapes = {};
      if (key.capacity() > kKeptKeyBytes) key = {};
    }
  };
  static Scratch& scratch() {
    thread_local Scratch s;
    return s;
  }

  const char* p_;
  const char* const end_;
  bool bad_ = false;
  std::size_t depth_ = 0;  // containers open around the value being read
  std::optional<Error> syntax_;
  std::optional<Error> mismatch_;
  std::vector<Frame>& open_;
  std::vector<Shape>& shapes_;
  std::string& key_;
};

// Inlined: most strings are plain, and a call per key costs more than the scan.
[[gnu::always_inline]] inline bool Decoder::PlainString(std::string_view& out) {
  const char* run = p_ + 1;
  const char* p = skipPlain(run, end_, kStringAscii, true);
  if (p == end_ || *p != '"') return false;
  out = std::string_view(run, p - run);
  p_ = p + 1;
  return true;
}

void Decoder::ReadString(std::string& out) {
  if (std::string_view plain; PlainString(plain)) {
    out.append(plain);
    return;
  }
  string<true>(&out);
}

// Checking alone lets bytes from 0x80 through unread: only decoding replaces invalid UTF-8.
template <bool kBuild>
void Decoder::string(std::string* out) {
  ++p_;  // the opening quote
  for (;;) {
    const char* run = p_;
    p_ = skipPlain(p_, end_, kBuild ? kStringAscii : kStringPlain, kBuild);
    if constexpr (kBuild) out->append(run, p_);
    if (p_ == end_) return Fail(kInString);
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return;
    }
    if (c == '\\') {
      escape<kBuild>(out);
      if (bad_) return;
      continue;
    }
    if (c < 0x20) return Fail(kInString);
    if constexpr (kBuild) {
      const text::Rune r = text::DecodeRune(std::string_view(p_, end_ - p_));
      if (r.valid) {
        out->append(p_, r.size);
        p_ += r.size;
      } else {
        text::AppendRune(*out, text::kReplacementChar);
        ++p_;
      }
    }
  }
}

template <bool kBuild>
void Decoder::escape(std::string* out) {
  if (++p_ == end_) return Fail(kInEscape);  // past the backslash
  char c = *p_;
  switch (c) {
    case 'b':
      c = '\b';
      break;
    case 'f':
      c = '\f';
      break;
    case 'n':
      c = '\n';
      break;
    case 'r':
      c = '\r';
      break;
    case 't':
      c = '\t';
      break;
    case '"':
    case '\\':
    case '/':
      break;
    case 'u': {
      ++p_;
      unsigned rune;
      if (!hex4(rune)) return;
      if constexpr (kBuild) {
        if (rune >= 0xD800 && rune < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
          // A UTF-16 surrogate pair (RFC 8259 section 7); an unpaired half becomes U+FFFD and
          // whatever follows it is read on its own.
          const char* save = p_;
          p_ += 2;
          unsigned low;
          if (!hex4(low)) return;
          if (low >= 0xDC00 && low < 0xE000) {
            rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
          } else {
            p_ = save;
          }
        }
        text::AppendRune(*out, static_cast<char32_t>(rune));  // a lone surrogate becomes U+FFFD
      }
      return;
    }
    default:
      return Fail(kInEscape);
  }
  ++p_;
  if constexpr (kBuild) out->push_back(c);
}

bool Decoder::hex4(unsigned& v) {
  v = 0;
  for (int i = 0; i < 4; ++i, ++p_) {
    const int h = p_ == end_ ? -1 : hexValue(static_cast<unsigned char>(*p_));
    if (h < 0) {
      Fail(kInHexEscape);
      return false;
    }
    v = (v << 4) | static_cast<unsigned>(h);
  }
  return true;
}

// RFC 8259 section 6: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
// Inlined: where only the syntax is checked, the unused digits then cost nothing.
[[gnu::always_inline]] inline bool Decoder::scanNumber(NumberParts& n) {
  const char* p = p_;
  const char* const end = end_;
  std::uint64_t digits = 0;
  int count = 0;
  int exponent = 0;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end || !isDigit(*p)) return numberFault(p, kInNumber);
  if (*p == '0') {
    ++p;
    count = 1;
  } else {
    for (; p < end && isDigit(*p); ++p, ++count) digits = digits * 10 + (*p - '0');
  }
  if (p < end && *p == '.') {
    if (++p == end || !isDigit(*p)) return numberFault(p, kAfterPoint);
    for (; p < end && isDigit(*p); ++p, ++count, --exponent) digits = digits * 10 + (*p - '0');
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negativeExp = p < end && *p == '-';
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !isDigit(*p)) return numberFault(p, kInExponent);
    int e = 0;
    for (; p < end && isDigit(*p); ++p) {
      if (e < 100000) e = e * 10 + (*p - '0');
    }
    exponent += negativeExp ? -e : e;
  }
  n = NumberParts{std::string_view(p_, p - p_), negative, digits, count, exponent};
  p_ = p;
  return true;
}

std::string_view Decoder::NumberLiteral() {
  NumberParts n;
  scanNumber(n);
  return n.literal;
}

std::string Decoder::FoundKind() {
  switch (Peek()) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default: {
      // The longest run of number characters, whatever its grammar: a fault in it is a syntax
      // error, which outranks the mismatch.
      const char* end = p_;
      while (end < end_ && (isDigit(*end) || *end == '-' || *end == '+' || *end == '.' ||
                            *end == 'e' || *end == 'E')) {
        ++end;
      }
      return "number " + std::string(p_, end);
    }
  }
}

template <bool kBuild, typename Container, typename Emplace>
bool Decoder::openContainer(Emplace&& emplace, char close) {
  constexpr bool kObject = std::is_same_v<Container, Object>;
  if (depth_ + open_.size() + 1 > kMaxDepth) {
    Fail(kTooDeep);
    return false;
  }
  ++p_;
  SkipSpace();
  Value* v = nullptr;
  if constexpr (kBuild) v = &emplace(std::in_place_type<Container>);
  if (Peek() == close) {
    ++p_;
    return false;
  }
  int next = -1;
  if constexpr (kBuild && kObject) {
    const std::size_t level = open_.size();
    if (level < shapes_.size() && !shapes_[level].keys.empty()) {
      next = 0;
    } else {
      ObjectAccess::Members(*std::get_if<Object>(&v->get())).reserve(kObjectCapacity);
    }
  } else if constexpr (kBuild) {
    std::get_if<Array>(&v->get())->reserve(kArrayCapacity);
  }
  open_.push_back({v, next, kObject});
  return true;
}

template <bool kBuild, typename Emplace>
bool Decoder::placeValue(Emplace&& emplace, const Target& target) {
  switch (Peek()) {
    case '{':
      return openContainer<kBuild, Object>(emplace, '}');
    case '[':
      return openContainer<kBuild, Array>(emplace, ']');
    case '"':
      if constexpr (!kBuild) {
        string<false>(nullptr);
      } else if (std::string_view plain; PlainString(plain)) {
        emplace(std::in_place_type<std::string>, plain.data(), plain.size());
      } else {
        string<true>(std::get_if<std::string>(&emplace(std::in_place_type<std::string>).get()));
      }
      return false;
    case 't':
      literal("true", kInTrue);
      if constexpr (kBuild) emplace(std::in_place_type<bool>, true);
      return false;
    case 'f':
      literal("false", kInFalse);
      if constexpr (kBuild) emplace(std::in_place_type<bool>, false);
      return false;
    case 'n':
      literal("null", kInNull);
      if constexpr (kBuild) emplace(std::in_place_type<std::nullptr_t>, nullptr);
      return false;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      if constexpr (!kBuild) {
        NumberParts n;
        scanNumber(n);
      } else if (double d; readNumber(target, d)) {
        emplace(std::in_place_type<double>, d);
      } else {
        emplace(std::in_place_type<std::nullptr_t>, nullptr);
      }
      return false;
    default:
      Fail(kBeforeValue);
      return false;
  }
}

// Inlined into walk's loop, which calls it once per element.
template <bool kBuild>
[[gnu::always_inline]] inline bool Decoder::readElement(Frame& frame, const Target& target) {
  if (!frame.object) {
    if constexpr (!kBuild) {
      return placeValue<false>(nullptr, target);
    } else {
      Array* array = std::get_if<Array>(&frame.value->get());
      return placeValue<true>(
          [array](auto type, auto&&... args) -> Value& {
            return array->emplace_back(type, std::forward<decltype(args)>(args)...);
          },
          target);
    }
  }
  if (Peek() != '"') {
    Fail(kBeforeKey);
    return false;
  }
  std::string_view key;
  if constexpr (!kBuild) {
    string<false>(nullptr);
  } else if (!PlainString(key)) {
    key_.clear();
    string<true>(&key_);
    key = key_;
  }
  SkipSpace();
  Expect(':', kAfterKey);
  SkipSpace();
  if (bad_) return false;
  if constexpr (!kBuild) {
    return placeValue<false>(nullptr, target);
  } else {
    auto& members = ObjectAccess::Members(*std::get_if<Object>(&frame.value->get()));
    if (frame.guessed >= 0) {
      const Shape& shape = shapes_[open_.size() - 1];
      const auto i = static_cast<std::size_t>(frame.guessed);
      if (i < shape.keys.size() && shape.keys[i] == key) {
        if (i == 0) members.resize(shape.keys.size());
        auto& member = members[shape.slot[i]];
        member.first = shape.keys[i];
        ++frame.guessed;
        return placeValue<true>(
            [&member]<typename T>(std::in_place_type_t<T>, auto&&... args) -> Value& {
              member.second.get().template emplace<T>(std::forward<decltype(args)>(args)...);
              return member.second;
            },
            target);
      }
      ungroup(frame, members);
    }
    return placeValue<true>(
        [&members, key](auto type, auto&&... args) -> Value& {
          return members
              .emplace_back(std::piecewise_construct, std::forward_as_tuple(key.data(), key.size()),
                            std::forward_as_tuple(type, std::forward<decltype(args)>(args)...))
              .second;
        },
        target);
  }
}

void Decoder::ungroup(Frame& frame, std::vector<Object::value_type>& members) {
  Shape& shape = shapes_[open_.size() - 1];
  const auto placed = static_cast<std::size_t>(frame.guessed);
  std::vector<Object::value_type> inTextOrder;
  inTextOrder.reserve(std::max(kObjectCapacity, placed + 1));
  for (std::size_t i = 0; i < placed; ++i) inTextOrder.push_back(std::move(members[shape.slot[i]]));
  members.swap(inTextOrder);
  frame.guessed = -1;
  shape.keys.clear();
  shape.pause = shape.nextPause;
  shape.nextPause = std::min(shape.nextPause * 2, kLongestPause);
}

void Decoder::closeObject(Frame& frame, Object& object) {
  auto& members = ObjectAccess::Members(object);
  const std::size_t level = open_.size() - 1;
  if (frame.guessed >= 0) {
    Shape& shape = shapes_[level];
    if (static_cast<std::size_t>(frame.guessed) == members.size()) {  // in order already
      shape.nextPause = kFirstPause;
      return;
    }
    ungroup(frame, members);
    ObjectAccess::SortKeepingLast(object);
    return;
  }
  const std::size_t n = members.size();
  if (n > kShapeSize) {
    ObjectAccess::SortKeepingLast(object);
    return;
  }
  bool sorted = true;
  for (std::size_t i = 1; i < n && sorted; ++i) sorted = members[i - 1].first < members[i].first;
  if (sorted) return;  // and so no key repeats
  if (shapes_.size() <= level) shapes_.resize(level + 1);
  Shape& shape = shapes_[level];
  if (shape.pause > 0) {
    --shape.pause;
    ObjectAccess::SortKeepingLast(object);
    return;
  }
  // Only short keys are learnt: a shape stays in the scratch space after the read.
  if (!std::all_of(members.begin(), members.end(),
                   [](const auto& m) { return m.first.size() <= kLongestShapeKey; })) {
    ObjectAccess::SortKeepingLast(object);
    return;
  }
  shape.keys.clear();
  shape.keys.reserve(n);
  for (const auto& member : members) shape.keys.push_back(member.first);
  ObjectAccess::SortKeepingLast(object);
  if (members.size() != n) {  // repeated keys: no shape to learn
    shape.keys.clear();
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto at = std::lower_bound(
        members.begin(), members.end(), shape.keys[i],
        [](const Object::value_type& m, const std::string& k) { return m.first < k; });
    shape.slot[i] = static_cast<std::uint8_t>(at - members.begin());
  }
}

// Iterative: the open containers live in `open_`, so nesting costs heap, not call stack. The
// pointers stay valid because a container only grows after its last open child is closed.
// An object's members go in in text order and are sorted once it closes, or go straight to
// their sorted places while the object repeats the key order of the one before it.
template <bool kBuild>
void Decoder::walk(Value* out, const Target& target, std::size_t depth) {
  std::vector<Frame>& open = open_;
  open.clear();
  depth_ = depth;
  bool opened = placeValue<kBuild>(
      [out]<typename T>(std::in_place_type_t<T>, auto&&... args) -> Value& {
        out->get().template emplace<T>(std::forward<decltype(args)>(args)...);
        return *out;
      },
      target);
  while (!bad_) {
    if (opened) {  // the first element of the container just opened
      opened = readElement<kBuild>(open.back(), target);
      continue;
    }
    // The value is complete: go on with the next element, or close a container.
    if (open.empty()) return;
    SkipSpace();
    const char c = Peek();
    Frame& frame = open.back();
    if (c == ',') {
      ++p_;
      SkipSpace();
      opened = readElement<kBuild>(frame, target);
      continue;
    }
    if (c != (frame.object ? '}' : ']')) return Fail(frame.object ? kAfterMember : kAfterElement);
    ++p_;
    if constexpr (kBuild) {
      if (frame.object) closeObject(frame, *std::get_if<Object>(&frame.value->get()));
    }
    open.pop_back();
  }
}

bool Decoder::readNumber(const Target& target, double& out) {
  NumberParts n;
  if (!scanNumber(n)) return false;
  if (exactDecimal(n, out)) return true;
  const std::string_view literal = n.literal;
  const auto res = std::from_chars(literal.data(), literal.data() + literal.size(), out);
  if (res.ec == std::errc::result_out_of_range) {
    if (overflows(literal)) {
      Mismatch("number " + std::string(literal), target, "float64");
      return false;
    }
    out = literal[0] == '-' ? -0.0 : 0.0;  // below the smallest double: the nearest is zero
  }
  return true;
}

// Unicode simple case folding as far as it reaches ASCII letters: A-Z to a-z, U+017F (long s)
// to s and U+212A (Kelvin sign) to k. Other characters compare as they are.
char32_t foldRune(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
  if (c == 0x017F) return 's';
  if (c == 0x212A) return 'k';
  return c;
}

bool foldEqual(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const text::Rune ra = text::DecodeRune(a);
    const text::Rune rb = text::DecodeRune(b);
    if (foldRune(ra.value) != foldRune(rb.value)) return false;
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
  }
  return a.empty() && b.empty();
}

const Member* findMember(std::span<const Member> members, std::string_view key) {
  for (const Member& m : members) {
    if (m.key == key) return &m;
  }
  for (const Member& m : members) {
    if (foldEqual(m.key, key)) return &m;
  }
  return nullptr;
}

// What a record read sets, kept aside until the whole text is known to be valid, so that a
// syntax fault leaves the record as it was.
struct Staged {
  std::optional<std::string> s;
  std::optional<std::int64_t> n;
  std::optional<bool> b;
  bool cleared = false;  // the body was made absent (before `body`, if any, was read)
  Body body;             // what is added to the body
};

// Adds `added`'s members to `object`; a key in both takes the added value.
void mergeInto(Object& object, Object&& added) {
  if (object.empty()) {
    object = std::move(added);
    return;
  }
  auto& members = ObjectAccess::Members(object);
  auto& more = ObjectAccess::Members(added);
  members.insert(members.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  ObjectAccess::SortKeepingLast(object);
}

// Reads the value of `member` into `staged`; the top-level object is open around it.
void readMember(Decoder& d, const Member& member, Staged& staged, std::string_view record) {
  const char c = d.Peek();
  if (c == 'n') {  // null leaves the member as it is, except that a body becomes absent
    if (std::holds_alternative<Body*>(member.target)) {
      staged.cleared = true;
      staged.body.reset();
    }
    d.SkipValue(1);
    return;
  }
  const Target target{record, member.key};
  struct Visitor {
    Decoder& d;
    char c;
    const Target& target;
    Staged& staged;
    void mismatch(std::string_view type) {
      d.Mismatch(d.FoundKind(), target, type);
      d.SkipValue(1);
    }
    void operator()(std::string*) {
      if (c != '"') return mismatch("string");
      d.ReadString(staged.s.emplace());
    }
    void operator()(std::int64_t*) {
      if (c != '-' && !isDigit(c)) return mismatch("int64");
      const std::string_view literal = d.NumberLiteral();
      if (d.Bad()) return;
      std::int64_t v = 0;
      const auto res = std::from_chars(literal.data(), literal.data() + literal.size(), v);
      // Integers only: no fraction, no exponent, within 64 bits.
      if (res.ec != std::errc() || res.ptr != literal.data() + literal.size()) {
        d.Mismatch("number " + std::string(literal), target, "int64");
        return;
      }
      staged.n = v;
    }
    void operator()(bool*) {
      if (c != 't' && c != 'f') return mismatch("bool");
      staged.b = c == 't';
      d.SkipValue(1);
    }
    void operator()(Body*) {
      if (c != '{') return mismatch("object");
      Value read;
      d.ReadValue(read, target, 1);
      if (d.Bad()) return;
      if (!staged.body) staged.body.emplace();
      mergeInto(*staged.body, std::move(*std::get_if<Object>(&read.get())));
    }
  };
  std::visit(Visitor{d, c, target, staged}, member.target);
}

// Reads the members of the object at the cursor, then checks that only space follows it.
void readMembers(Decoder& d, std::span<const Member> members, std::span<Staged> staged,
                 std::string_view record) {
  d.Expect('{', kBeforeValue);
  d.SkipSpace();
  if (d.Peek() == '}') {
    d.Expect('}', kBeforeKey);
  } else {
    std::string key;
    while (!d.Bad()) {
      if (d.Peek() != '"') return d.Fail(kBeforeKey);
      key.clear();
      d.ReadString(key);
      d.SkipSpace();
      d.Expect(':', kAfterKey);
      d.SkipSpace();
      if (d.Bad()) return;
      if (const Member* m = findMember(members, key)) {
        readMember(d, *m, staged[static_cast<std::size_t>(m - members.data())], record);
      } else {
        d.SkipValue(1);
      }
      d.SkipSpace();
      if (d.Peek() == '}') {
        d.Expect('}', kAfterMember);
        break;
      }
      d.Expect(',', kAfterMember);
      d.SkipSpace();
    }
  }
  d.ExpectEnd();
}

// Sets `member`'s storage from what the read set aside.
void commit(const Member& member, Staged& staged) {
  struct Visitor {
    Staged& staged;
    void operator()(std::string* s) {
      if (staged.s) *s = std::move(*staged.s);
    }
    void operator()(std::int64_t* n) {
      if (staged.n) *n = *staged.n;
    }
    void operator()(bool* b) {
      if (staged.b) *b = *staged.b;
    }
    void operator()(Body* body) {
      if (staged.cleared || !*body) {
        *body = std::move(staged.body);
      } else if (staged.body) {
        mergeInto(**body, std::move(*staged.body));
      }
    }
  };
  std::visit(Visitor{staged}, member.target);
}

// g++ 12 sees the variant's move through every alternative and warns that members "may be
// used uninitialized"; a known false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
Result<Value> wrapValue(Value&& value) { return Result<Value>(std::move(value)); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

Status Validate(std::string_view text) {
  Decoder d(text);
  d.SkipSpace();
  d.SkipValue(0);
  d.ExpectEnd();
  return d.Finish();
}

Status ReadRecord(std::string_view text, std::string_view record, std::span<const Member> members) {
  Decoder d(text);
  d.SkipSpace();
  if (const char c = d.Peek(); c != '{') {
    std::string found = d.FoundKind();
    d.SkipValue(0);
    d.ExpectEnd();
    if (d.Bad()) return d.Finish();
    if (c == 'n') return Ok();
    return mismatchError(found, "value", record);
  }
  // Records have a handful of members: their staging needs no allocation.
  std::array<Staged, 8> few;
  std::vector<Staged> many;
  if (members.size() > few.size()) many.resize(members.size());
  const std::span<Staged> staged =
      many.empty() ? std::span<Staged>(few).first(members.size()) : std::span<Staged>(many);
  readMembers(d, members, staged, record);
  if (d.Bad()) return d.Finish();
  for (std::size_t i = 0; i < members.size(); ++i) commit(members[i], staged[i]);
  return d.Finish();
}

Result<Value> ReadValue(std::string_view text) {
  Decoder d(text);
  d.SkipSpace();
  Value value;
  d.ReadValue(value, Target{}, 0);
  d.ExpectEnd();
  if (Status st = d.Finish(); !st) return std::move(st).error();
  return wrapValue(std::move(value));
}

}  // namespace dramlet::json
