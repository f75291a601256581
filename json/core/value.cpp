/*
 * Implements the look-ups, edits and comparisons behind the JSON value type. An object is a plain
 * vector of members that may repeat a name; find scans it from the back and sorted drops the
 * earlier repeats, so both agree that the last one wins. Equality compares objects through sorted,
 * which makes member order and hidden repeats irrelevant. The typed accessors rely on the caller
 * having checked the kind first.
 */
#include "json/core/value.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "json/core/error.h"
#include "json/core/float_text.h"

namespace vesk::json {

// A linear scan that stops at the first match from the back. The pointer refers into members_, so
// adding or removing members can invalidate it.
const Value* Object::find(std::string_view name) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->name == name) return &it->value;
  }
  return nullptr;
}

Value* Object::find(std::string_view name) {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->name == name) return &it->value;
  }
  return nullptr;
}

void Object::push_back(std::string name, Value value) {
  members_.push_back(Member{std::move(name), std::move(value), 0});
}

Value& Object::set(std::string name, Value value) {
  // Erasing comes first, while name has not yet been moved from. A replaced member therefore goes
  // to the end instead of keeping its old place.
  erase(name);
  members_.push_back(Member{std::move(name), std::move(value), 0});
  return members_.back().value;
}

// The remaining members keep their order. The name must not view a name stored in this object,
// because members are shifted while it is still being compared.
std::size_t Object::erase(std::string_view name) {
  const auto before = members_.size();
  std::erase_if(members_, [&](const Member& m) { return m.name == name; });
  return before - members_.size();
}

// The result points into members_ and must not outlive a change to the object.
std::vector<const Member*> Object::sorted() const {
  std::vector<const Member*> out;
  out.reserve(members_.size());
  for (const Member& m : members_) out.push_back(&m);
  // Stable: among equal names the later one stays later, and is kept below.
  // std::string compares as unsigned bytes (char_traits<char>::lt).
  std::stable_sort(out.begin(), out.end(), [](const Member* a, const Member* b) { return a->name < b->name; });
  std::vector<const Member*> unique;
  unique.reserve(out.size());
  // Equal names are now neighbours, and an entry is skipped when the next has the same name. For
  // k=1, j=0, k=2 the sorted list is j=0, k=1, k=2, and k=1 is dropped.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && out[i + 1]->name == out[i]->name) continue;
    unique.push_back(out[i]);
  }
  return unique;
}

Result<Value> Value::from_double(double d) {
  if (!std::isfinite(d)) return Error(JsonErrc::InvalidValue, non_finite_text(d));
  Value v;
  // Stored directly in the variant, since the constructor taking a double runs only at compile
  // time.
  v.v_ = d;
  return v;
}

// Where assert is compiled out, std::get still throws std::bad_variant_access on the wrong kind;
// the same goes for the accessors below.
bool Value::as_bool() const {
  assert(is_bool());
  return std::get<bool>(v_);
}
std::uint64_t Value::as_uint() const {
  assert(is_uint());
  return std::get<std::uint64_t>(v_);
}
std::int64_t Value::as_neg_int() const {
  assert(is_neg_int());
  return std::get<std::int64_t>(v_);
}
double Value::as_double() const {
  assert(is_double());
  return std::get<double>(v_);
}
const std::string& Value::as_string() const {
  assert(is_string());
  return std::get<std::string>(v_);
}
std::string& Value::as_string() {
  assert(is_string());
  return std::get<std::string>(v_);
}
const Array& Value::as_array() const {
  assert(is_array());
  return std::get<Array>(v_);
}
Array& Value::as_array() {
  assert(is_array());
  return std::get<Array>(v_);
}
const Object& Value::as_object() const {
  assert(is_object());
  return std::get<Object>(v_);
}
Object& Value::as_object() {
  assert(is_object());
  return std::get<Object>(v_);
}

bool Value::get_int64(std::int64_t& out) const {
  if (is_neg_int()) {
    out = as_neg_int();
    return true;
  }
  // The limit is compared as unsigned, before the cast: 9223372036854775807 fits, one more returns
  // false and leaves out untouched.
  if (is_uint() && as_uint() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(as_uint());
    return true;
  }
  return false;
}

bool Value::get_uint64(std::uint64_t& out) const {
  if (!is_uint()) return false;
  out = as_uint();
  return true;
}

const Value* Value::find(std::string_view key) const {
  const Object* o = if_object();
  return o == nullptr ? nullptr : o->find(key);
}

bool operator==(const Value& a, const Value& b) {
  // Integer 1 and double 1.0 differ here already. Past this line both sides have the same kind, as
  // the accessors below require.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.as_bool() == b.as_bool();
    case Kind::UInt:
      return a.as_uint() == b.as_uint();
    case Kind::NegInt:
      return a.as_neg_int() == b.as_neg_int();
    case Kind::Double:
      // 0.0 and -0.0 compare equal here although they are written differently.
      return a.as_double() == b.as_double();
    case Kind::String:
      return a.as_string() == b.as_string();
    case Kind::Array:
      return a.as_array() == b.as_array();
    case Kind::Object: {
      // Repeats are gone before the sizes are compared, so {"k":1,"k":2} equals {"k":2}.
      const auto x = a.as_object().sorted();
      const auto y = b.as_object().sorted();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i]->name != y[i]->name || !(x[i]->value == y[i]->value)) return false;
      }
      return true;
    }
  }
  return false;
}

std::string_view type_word(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::UInt:
    case Kind::NegInt:
      return "integer";
    case Kind::Double:
      return "floating point";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

}  // namespace vesk::json
