#include <algorithm>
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

// Members this many or fewer are sorted in place; more go through std::stable_sort.
constexpr std::size_t kInsertionSortLimit = 16;

bool keyLess(const Object::value_type& a, const Object::value_type& b) { return a.first < b.first; }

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
  auto first = members_.begin();
  const auto last = members_.end();
  // Readers mostly meet keys already in order: one pass finds that out.
  if (std::adjacent_find(first, last, [](const value_type& a, const value_type& b) {
        return !(a.first < b.first);
      }) == last) {
    return;
  }
  if (members_.size() <= kInsertionSortLimit) {
    for (auto it = first + 1; it != last; ++it) {
      if (!keyLess(*it, *(it - 1))) continue;
      value_type moving = std::move(*it);
      auto hole = it;
      do {
        *hole = std::move(*(hole - 1));
        --hole;
      } while (hole != first && keyLess(moving, *(hole - 1)));
      *hole = std::move(moving);
    }
  } else {
    std::stable_sort(first, last, keyLess);
  }
  // Equal keys now sit together in their original order: keep the last of each run.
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
