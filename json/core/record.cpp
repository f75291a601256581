/*
 * Turns a parsed value into built-in types for record readers and words the errors met on the way.
 * The read_builtin overloads that need a certain kind check it first and leave `out` untouched on
 * a mismatch; strings, containers and whole values are then moved or copied as in.takes() says.
 * Separately, PassedOverMembers objects form a per-thread stack, and note() records names in the
 * innermost one.
 */
#include "json/core/record.h"

#include <algorithm>
#include <utility>

namespace vesk::json {

// The pointers lead into the value's own object, so they hold only while it stays unchanged. Text
// input keeps source order, repeated names included; a value that is not an object gives an empty
// list.
std::vector<const Member*> Input::members() const {
  const Object* o = v_->if_object();
  if (o == nullptr) return {};
  if (!from_text_) return o->sorted();
  std::vector<const Member*> out;
  out.reserve(o->size());
  for (const Member& m : *o) out.push_back(&m);
  return out;
}

Error Input::error_at(JsonErrc code, std::string message, std::size_t consumed) const {
  // Pieces are asked first, since finding the place may mean reading the text again. Input from
  // neither pieces nor text gets no suffix.
  if (pieces_ != nullptr) {
    message += pieces_->position_suffix(consumed);
  } else if (from_text_) {
    message += position_suffix(text_, consumed);
  }
  return Error(code, std::move(message));
}

Error Input::too_many_elements(const Array& a, std::size_t used) const {
  if (from_text_) {
    // Read straight from text, the surplus is what follows the last value
    // that the record took.
    const std::size_t at = used > 0 && used <= a.size() ? a[used - 1].source_end() + 1 : v_->source_end();
    return error_at(JsonErrc::Syntax, "trailing characters", at);
  }
  return error(JsonErrc::InvalidLength, invalid_length_text(a.size(), "fewer elements in array"));
}

namespace {
thread_local PassedOverMembers* innermost_passed_over = nullptr;
}  // namespace

PassedOverMembers::PassedOverMembers() : outer_(innermost_passed_over) { innermost_passed_over = this; }

// Restoring the outer object is right only if objects end in reverse order, on the thread that
// made them.
PassedOverMembers::~PassedOverMembers() { innermost_passed_over = outer_; }

void PassedOverMembers::note(std::string_view name) {
  PassedOverMembers* into = innermost_passed_over;
  if (into == nullptr) return;
  // Counted before the cap and the duplicate check, so the count can exceed the names listed.
  ++into->count_;
  const std::string_view kept = name.substr(0, kNameBytes);
  if (into->names_.size() >= kMostNames) return;
  for (const std::string& known : into->names_) {
    if (known == kept) return;
  }
  into->names_.emplace_back(kept);
}

namespace detail {

Result<void> read_builtin(const Input& in, bool& out) {
  if (!in.value().is_bool()) return in.invalid_type("a boolean");
  out = in.value().as_bool();
  return ok();
}

Result<void> read_builtin(const Input& in, std::string& out) {
  const std::string* s = in.value().if_string();
  if (s == nullptr) return in.invalid_type("a string");
  if (in.takes()) {
    // Leaves the tree's string moved-from, so a taking read must be its last use.
    out = std::move(const_cast<std::string&>(*s));
  } else {
    out = *s;
  }
  return ok();
}

Result<void> check_text_bound(const Input& in, std::string_view key, std::size_t max_bytes) {
  const auto within = [&](const Value& v) { return !v.is_string() || v.as_string().size() <= max_bytes; };
  bool fits = within(in.value());
  // Looks one level deep: with a bound of 3, ["abc", 7] passes and ["abcd"] fails.
  if (const Array* a = in.value().if_array()) fits = std::all_of(a->begin(), a->end(), within);
  if (fits) return ok();
  return in.error(JsonErrc::InvalidLength, text_too_long_text(key, max_bytes));
}

Result<void> read_builtin(const Input& in, double& out) {
  const Value& v = in.value();
  if (v.is_double()) {
    out = v.as_double();
  } else if (v.is_uint()) {
    // Integers past 2^53 may round.
    out = static_cast<double>(v.as_uint());
  } else if (v.is_neg_int()) {
    out = static_cast<double>(v.as_neg_int());
  } else {
    return in.invalid_type("f64");
  }
  return ok();
}

Result<void> read_builtin(const Input& in, Value& out) {
  if (in.takes()) {
    out = std::move(const_cast<Value&>(in.value()));
  } else {
    out = in.value();
  }
  return ok();
}

Result<void> read_builtin(const Input& in, Object& out) {
  const Object* o = in.value().if_object();
  if (o == nullptr) return in.invalid_type("a map");
  if (in.takes()) {
    out = std::move(const_cast<Object&>(*o));
  } else {
    out = *o;
  }
  return ok();
}

Result<void> read_builtin(const Input& in, Array& out) {
  const Array* a = in.value().if_array();
  if (a == nullptr) return in.invalid_type("a sequence");
  if (in.takes()) {
    out = std::move(const_cast<Array&>(*a));
  } else {
    out = *a;
  }
  return ok();
}

std::string struct_expecting(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out += name;
  return out;
}

std::string struct_length_expecting(std::string_view prefix, std::string_view name, std::size_t count) {
  std::string out = struct_expecting(prefix, name);
  // Count 2 appends " with 2 elements", count 1 " with 1 element".
  out += " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
  return out;
}

}  // namespace detail
}  // namespace vesk::json
