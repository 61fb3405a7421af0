#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "json/json.h"

namespace dramlet::json {
namespace {

// Nesting destroyed by plain recursion; below this, a value is taken apart with a list.
constexpr int kRecursionLimit = 128;
thread_local int destroyDepth = 0;

// An array or object with something in it: the only values whose destruction recurses.
bool hasChildren(const Value& v) {
  if (const Array* array = std::get_if<Array>(&v.get())) return !array->empty();
  if (const Object* object = std::get_if<Object>(&v.get())) return !object->empty();
  return false;
}

// Moves every non-empty container directly inside `v` to `pending`, leaving empty ones.
void moveOutContainers(Value& v, std::vector<Value>& pending) {
  if (Array* array = std::get_if<Array>(&v.get())) {
    for (Value& e : *array) {
      if (hasChildren(e)) pending.push_back(std::move(e));
    }
  } else if (Object* object = std::get_if<Object>(&v.get())) {
    for (auto& entry : *object) {
      if (hasChildren(entry.second)) pending.push_back(std::move(entry.second));
    }
  }
}

// Objects with this many members or fewer are sorted through a table of member numbers.
constexpr std::size_t kSmallObject = 16;

// Byte order of keys. Most keys already differ in their first byte; an empty key's terminating
// zero byte orders it first, and a tie goes on to the full comparison.
inline int compareKeys(const std::string& a, const std::string& b) {
  const auto a0 = static_cast<unsigned char>(a[0]);
  const auto b0 = static_cast<unsigned char>(b[0]);
  if (a0 != b0) return a0 < b0 ? -1 : 1;
  return a.compare(b);
}

bool keyLess(const Object::value_type& a, const Object::value_type& b) {
  return compareKeys(a.first, b.first) < 0;
}

}  // namespace

Object::Object(std::initializer_list<value_type> members) : members_(members) { sortKeepingLast(); }

Object::iterator Object::lowerBound(std::string_view key) {
  return std::lower_bound(members_.begin(), members_.end(), key,
                          [](const value_type& m, std::string_view k) { return m.first < k; });
}

Object::iterator Object::find(std::string_view key) {
  const auto at = lowerBound(key);
  return at != members_.end() && at->first == key ? at : members_.end();
}

Object::const_iterator Object::find(std::string_view key) const {
  return const_cast<Object*>(this)->find(key);
}

Value& Object::at(std::string_view key) {
  const auto it = find(key);
  if (it == members_.end()) throw std::out_of_range("json::Object::at: no such key");
  return it->second;
}

const Value& Object::at(std::string_view key) const { return const_cast<Object*>(this)->at(key); }

Value& Object::operator[](std::string_view key) { return try_emplace(key).first->second; }

Object::size_type Object::erase(std::string_view key) {
  const auto it = find(key);
  if (it == members_.end()) return 0;
  members_.erase(it);
  return 1;
}

void Object::sortKeepingLast() {
  const std::size_t n = members_.size();
  // Readers mostly meet keys already in order: one pass finds that out.
  std::size_t i = 1;
  while (i < n && compareKeys(members_[i - 1].first, members_[i].first) < 0) ++i;
  if (i >= n) return;
  if (n > kSmallObject) {
    std::stable_sort(members_.begin(), members_.end(), keyLess);
    keepLastOfEqualKeys();
    return;
  }
  // Small objects: sort member numbers, then move each member once.
  std::array<std::uint8_t, kSmallObject> order;
  for (std::size_t k = 0; k < n; ++k) order[k] = static_cast<std::uint8_t>(k);
  bool repeats = false;
  for (std::size_t k = i; k < n; ++k) {
    const std::uint8_t moving = order[k];
    const std::string& key = members_[moving].first;
    std::size_t hole = k;
    for (; hole > 0; --hole) {
      const int c = compareKeys(members_[order[hole - 1]].first, key);
      if (c <= 0) {
        repeats |= c == 0;
        break;
      }
      order[hole] = order[hole - 1];
    }
    order[hole] = moving;
  }
  if (repeats) {
    // Equal keys sit together in their original order: keep the last of each run.
    std::vector<value_type> sorted;
    sorted.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      if (k + 1 < n && members_[order[k]].first == members_[order[k + 1]].first) continue;
      sorted.push_back(std::move(members_[order[k]]));
    }
    members_ = std::move(sorted);
    return;
  }
  // order[k] is the member that belongs at k: follow each cycle of the permutation.
  std::array<bool, kSmallObject> placed{};
  for (std::size_t start = 0; start < n; ++start) {
    if (placed[start] || order[start] == start) continue;
    value_type held = std::move(members_[start]);
    std::size_t k = start;
    while (order[k] != start) {
      members_[k] = std::move(members_[order[k]]);
      placed[k] = true;
      k = order[k];
    }
    members_[k] = std::move(held);
    placed[k] = true;
  }
}

void Object::keepLastOfEqualKeys() {
  // Equal keys sit together in their original order: keep the last of each run.
  const auto first = members_.begin();
  const auto last = members_.end();
  auto out = first;
  for (auto it = first; it != last; ++it) {
    if (it + 1 != last && it->first == (it + 1)->first) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  members_.erase(out, last);
}

void Value::releaseChildren() noexcept {  // NOLINT(bugprone-exception-escape)
  if (!hasChildren(*this)) return;
  if (destroyDepth < kRecursionLimit) {
    ++destroyDepth;
    v_ = nullptr;
    --destroyDepth;
    return;
  }
  // At the limit: every container below this one is moved to a list and destroyed from there
  // once its own containers have been moved out, so each destructor reaches one level down.
  std::vector<Value> pending;
  moveOutContainers(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    moveOutContainers(v, pending);
  }
  v_ = nullptr;
}

}  // namespace dramlet::json
