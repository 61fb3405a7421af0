// The system's own JSON reader and writer: the one way JSON is read or written (simulator
// messages, POST bodies, the controller's answer, record fields in log records).
//
// Reader: one pass checks the syntax (RFC 8259, nesting limit 10000) and decodes into a record
// described by a list of members (exact key match first, then Unicode simple case folding;
// later keys win; null leaves a member unchanged; type mismatches do not stop the read but fail
// it with the first mismatch's text, and a syntax fault anywhere outranks them).
// Writer: compact text in HTML-safe or plain mode, from a value or member by member in the
// caller's order. Failures are returned, never thrown; all functions are safe from any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace dramlet::json {

class Value;
namespace internal {
struct ObjectAccess;
}
using Array = std::vector<Value>;

// A JSON object: members kept in one vector sorted by key in byte order (unsigned bytes), each
// key once. Lookups are binary searches; iteration goes in key order. Like a map of strings to
// values, with two differences: built from a list, a key given twice keeps its last value; and
// keys must not be changed through an iterator. Inserting moves the members after the new one,
// so insert into a large object in key order, or build it by a read.
class Object {
 public:
  using key_type = std::string;
  using mapped_type = Value;
  using value_type = std::pair<std::string, Value>;
  using size_type = std::size_t;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  Object() = default;
  Object(std::initializer_list<value_type> members);

  // Defined below Value, which they need whole.
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  bool empty() const;
  size_type size() const;
  void clear();
  void reserve(size_type n);

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const;
  size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // Fails with std::out_of_range when the key is absent, as a map's at() does.
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;
  // The member's value, inserted as null when the key is absent.
  Value& operator[](std::string_view key);
  // Inserts when the key is absent (and then builds the value from `args`); never overwrites.
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(std::string_view key, Args&&... args);
  template <typename V>
  std::pair<iterator, bool> insert_or_assign(std::string_view key, V&& v);
  iterator erase(const_iterator pos);
  size_type erase(std::string_view key);

  bool operator==(const Object& other) const;

 private:
  friend struct internal::ObjectAccess;
  iterator lowerBound(std::string_view key);
  // Sorts the members by key, keeping the order of equal keys, then keeps the last of each.
  void sortKeepingLast();
  void keepLastOfEqualKeys();  // of members sorted by key

  std::vector<value_type> members_;
};

// A free-form JSON value. Numbers are IEEE 754 doubles. Destroying a deeply nested value
// does not recurse without bound (the reader accepts 10000 levels); copying or comparing one
// does, so deep values are moved, not copied.
class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, double, std::string, Array, Object>;

  Value() : v_(nullptr) {}
  // Implicit, like the variant; the constraint leaves copies and moves to the members below.
  template <typename T>
  // NOLINTNEXTLINE(bugprone-forwarding-reference-overload,google-explicit-constructor)
  requires(!std::is_same_v<std::remove_cvref_t<T>, Value>) Value(T&& v) : v_(std::forward<T>(v)) {}
  // Builds the alternative T in place from `args`.
  template <typename T, typename... Args>
  explicit Value(std::in_place_type_t<T> type, Args&&... args)
      : v_(type, std::forward<Args>(args)...) {}
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value() {  // NOLINT(bugprone-exception-escape)
    if (v_.index() >= 4) releaseChildren();
  }

  const Storage& get() const { return v_; }
  Storage& get() { return v_; }
  bool operator==(const Value& other) const = default;

 private:
  // Running out of memory while taking a deep value apart ends the process.
  void releaseChildren() noexcept;  // NOLINT(bugprone-exception-escape)
  Storage v_;
};

inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::size_type Object::size() const { return members_.size(); }
inline void Object::clear() { members_.clear(); }
inline void Object::reserve(size_type n) { members_.reserve(n); }
inline Object::iterator Object::erase(const_iterator pos) { return members_.erase(pos); }
inline bool Object::operator==(const Object& other) const { return members_ == other.members_; }

inline bool Object::contains(std::string_view key) const { return find(key) != end(); }

template <typename... Args>
std::pair<Object::iterator, bool> Object::try_emplace(std::string_view key, Args&&... args) {
  const auto at = lowerBound(key);
  if (at != members_.end() && at->first == key) return {at, false};
  return {members_.emplace(at, std::piecewise_construct, std::forward_as_tuple(key),
                           std::forward_as_tuple(std::forward<Args>(args)...)),
          true};
}

template <typename V>
std::pair<Object::iterator, bool> Object::insert_or_assign(std::string_view key, V&& v) {
  auto [at, inserted] = try_emplace(key, std::forward<V>(v));
  if (!inserted) at->second = std::forward<V>(v);
  return {at, inserted};
}

// A request body: an object, or absent (written as null). Absent differs from empty ({}).
using Body = std::optional<Object>;

// --- Reader -----------------------------------------------------------------------------

// One member of a record to decode into. `key` is the JSON key of the member (ASCII: case
// folding is only defined towards ASCII letters); `target` points at the member's storage.
//   string*        a JSON string; bytes that are not valid UTF-8 become U+FFFD
//   std::int64_t*  a number without fraction or exponent, within 64 bits
//   bool*          true or false
//   Body*          an object, added to the body (created empty when absent); null makes the
//                  body absent
// null leaves the other kinds unchanged.
struct Member {
  std::string_view key;
  std::variant<std::string*, std::int64_t*, bool*, Body*> target;
};

// Decodes `text` into the members of the record named `record`. A syntax error fails before
// any member is touched, with texts such as "unexpected end of JSON input" and
// "invalid character 'x' looking for beginning of value". A top-level null leaves every member
// as it is; any other top level but an object is a type mismatch. A type mismatch reads
// "json: cannot unmarshal <found> into field <record>.<key> of type <type>" (or "into value of
// type <record>" at the top level), <found> being string, number <its digits>, object, array
// or bool, and <type> string, int64, bool, object (a body) or float64 (a number in a body
// beyond the double range).
Status ReadRecord(std::string_view text, std::string_view record, std::span<const Member> members);

// Checks the syntax only; the error is the reader's syntax error text.
Status Validate(std::string_view text);

// Reads any JSON text into a free-form value (the body's rules: numbers to the nearest double,
// a number beyond the double range fails with "json: cannot unmarshal number <digits> into
// value of type float64").
Result<Value> ReadValue(std::string_view text);

// --- Writer -----------------------------------------------------------------------------

// How strings are escaped. Every mode writes \" \\ \n \r \t, \u00xx (lower-case hex) for the
// other bytes below 0x20, valid UTF-8 as it is, and \ufffd for each byte that does not begin a
// valid sequence. They differ in two points:
//                        <, > and &      U+2028, U+2029
//   kHtmlSafe            \u003c ...      \u2028, \u2029     wire texts: they may sit in HTML
//   kPlain               as they are     \u2028, \u2029     record values in log records
//   kLogText             as they are     as they are        the log's keys, texts and errors
enum class Mode {
  kHtmlSafe,
  kPlain,
  kLogText,
};

// Appends `s` as a JSON string, escaped as `mode` says.
void AppendString(std::string& out, std::string_view s, Mode mode);
// Appends a shortest round-trip decimal form. Fails only for NaN and infinities.
Status AppendNumber(std::string& out, double d);
// Appends a free-form value; object keys in byte order.
Status AppendValue(std::string& out, const Value& v, Mode mode);
// Appends a body: its object, or null when absent.
Status AppendBody(std::string& out, const Body& body, Mode mode);

// Writes one JSON text value by value, members in the order they are given (AppendValue orders
// an object's keys by bytes). Commas and colons are its concern; nesting is the caller's: each
// Begin has its End, and inside an object each value follows its Key.
class Writer {
 public:
  // A member's key, known when compiling: printable ASCII that no mode escapes (the compiler
  // refuses any other), so it is written as it is.
  class Name {
   public:
    consteval Name(const char* key) : key_(key) {  // NOLINT(google-explicit-constructor)
      for (char c : key_) {
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
          throw "a key the writer would have to escape";
        }
      }
    }
    std::string_view Text() const { return key_; }

   private:
    std::string_view key_;
  };

  Writer(std::string& out, Mode mode) : out_(out), mode_(mode) {}

  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }
  // Inline, so that a key's length is known where it is copied.
  void Key(Name name) {
    const std::string_view key = name.Text();
    char buf[64];
    if (key.size() > sizeof buf - 4) return longKey(key);
    std::size_t n = 0;
    if (!first_) buf[n++] = ',';
    first_ = true;
    buf[n++] = '"';
    std::memcpy(buf + n, key.data(), key.size());
    n += key.size();
    buf[n++] = '"';
    buf[n++] = ':';
    out_.append(buf, n);
  }
  // A member's key known only when running: escaped like any string.
  void KeyText(std::string_view key);
  // A value that `append(out)` writes as JSON text of its own (a record's log form).
  template <typename Append>
  void Embed(Append&& append) {
    separate();
    append(out_);
  }
  void String(std::string_view s);
  void Int(std::int64_t v);
  // Fails only for NaN and infinities, writing nothing.
  Status Number(double d);
  void Bool(bool b);
  void Null();
  // A free-form object, keys in byte order; an absent one as null. Fails only for a NaN or an
  // infinite number in it, writing nothing.
  Status FreeForm(const Body& body);

 private:
  void longKey(std::string_view key);
  void separate();                  // the comma before any element but the first
  void put(std::string_view text);  // the comma, if any, and `text`
  void open(char c);
  void close(char c);

  std::string& out_;
  Mode mode_;
  bool first_ = true;
};

}  // namespace dramlet::json
