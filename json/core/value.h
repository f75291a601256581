#pragma once
// The agent's JSON value: null, boolean, unsigned 64-bit integer, negative
// 64-bit integer, finite double, UTF-8 string, array and object.
//
// A Value never holds an infinite or NaN double: JSON has no text for them,
// and writing a stand-in would make a digest or signature cover another
// value. A double literal in code is checked while compiling; a double
// computed at run time goes through Value::from_double, which refuses them.
//
// Numbers keep the sub-kind their text gave them: a literal without fraction
// or exponent is an integer when it fits u64 (UInt) or i64 below zero
// (NegInt); everything else (1.0, 1e3, -0, out-of-range integers) is a
// Double. Signatures and payload digests depend on this, so never convert
// between the sub-kinds behind a caller's back.
//
// Objects keep their members in source order with repeated names retained,
// so a typed record read from text can refuse a repeated key. Every generic
// look-up (find, operator==, the writers) treats an object as a map in which
// the LAST of repeated names wins, ordered by the unsigned bytes of the names.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/result.h"

namespace vesk::json {

class Value;
struct Member;

using Array = std::vector<Value>;

enum class Kind : std::uint8_t { Null, Bool, UInt, NegInt, Double, String, Array, Object };

// Members in source order; repeats retained (see the file comment).
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);

  // Stored members, repeats included.
  std::size_t size() const;
  bool empty() const;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  // The value of the last member called `name`, or nullptr.
  const Value* find(std::string_view name) const;
  Value* find(std::string_view name);
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  // Appends a member even when the name is already present (the reader uses
  // this to keep repeats).
  void push_back(std::string name, Value value);
  // Map-style assignment: drops every member called `name`, then appends.
  Value& set(std::string name, Value value);
  // Removes every member called `name`; returns how many were removed.
  std::size_t erase(std::string_view name);

  // One entry per distinct name (the last occurrence), ordered by the
  // unsigned bytes of the names. This is the generic view of the object.
  std::vector<const Member*> sorted() const;

  std::vector<Member>& members() { return members_; }
  const std::vector<Member>& members() const { return members_; }

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  // Constructors are defined below, once Member is complete.
  Value() noexcept;
  Value(std::nullptr_t) noexcept;
  Value(bool b) noexcept;
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) noexcept;
  // A double is kept as a double even when it holds a whole number. Only a
  // constant compiles here (Value(2.5), {"k", 1.0}); an infinite or NaN
  // constant fails to compile. Computed doubles: from_double.
  consteval Value(double d);
  // A computed double; infinity and NaN are refused (JsonErrc::InvalidValue,
  // "invalid value: floating point `inf`, expected a finite number").
  static Result<Value> from_double(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_uint() const { return kind() == Kind::UInt; }
  bool is_neg_int() const { return kind() == Kind::NegInt; }
  bool is_integer() const { return is_uint() || is_neg_int(); }
  bool is_double() const { return kind() == Kind::Double; }
  bool is_number() const { return is_integer() || is_double(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors with a precondition on kind() (checked by assert).
  bool as_bool() const;
  std::uint64_t as_uint() const;     // Kind::UInt
  std::int64_t as_neg_int() const;   // Kind::NegInt (always < 0)
  double as_double() const;          // Kind::Double
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Accessors that return nullptr for another kind.
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  // True, with `out` set, when this is an integer that fits the type.
  bool get_int64(std::int64_t& out) const;
  bool get_uint64(std::uint64_t& out) const;

  // Generic member look-up: the last member called `key`, or nullptr when
  // this is not an object or has no such member.
  const Value* find(std::string_view key) const;

  // Offset just past this value in the text it was parsed from (0 when it
  // was built in code). Only the typed reader uses it, for error positions.
  std::size_t source_end() const { return end_; }
  void set_source_end(std::size_t end) { end_ = end; }

  // Generic equality: numbers compare by sub-kind and value, objects as
  // maps (last of repeated names, order ignored). Source positions ignored.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // Order matches Kind.
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
  std::size_t end_ = 0;
};

struct Member {
  std::string name;
  Value value;
  // Offset just past the closing quote of the name in the source text
  // (0 when built in code); used for error positions only.
  std::size_t name_end = 0;
};

inline Value::Value() noexcept : v_(nullptr) {}
inline Value::Value(std::nullptr_t) noexcept : v_(nullptr) {}
inline Value::Value(bool b) noexcept : v_(b) {}
template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
inline Value::Value(I i) noexcept : v_(nullptr) {
  if constexpr (std::is_signed_v<I>) {
    if (i < 0) {
      v_ = static_cast<std::int64_t>(i);
      return;
    }
  }
  v_ = static_cast<std::uint64_t>(i);
}
consteval Value::Value(double d) : v_(d) {
  // Reached only while compiling: an infinite or NaN constant stops the build.
  if (!(d >= -std::numeric_limits<double>::max() && d <= std::numeric_limits<double>::max())) {
    throw "a JSON number must be finite";
  }
}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}

inline Object::Object(std::initializer_list<Member> members) : members_(members) {}
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }

// "null", "boolean", "integer", "floating point", "string", "sequence" or
// "map": the word for a value's JSON type used in reader messages.
std::string_view type_word(const Value& v);

}  // namespace vesk::json
