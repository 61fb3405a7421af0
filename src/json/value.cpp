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

}  // namespace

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
