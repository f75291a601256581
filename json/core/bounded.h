#pragma once
// Reading a peer's answer within a bound on its values, building only the
// members its record names.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "json/core/reader.h"
#include "json/core/record.h"

namespace vesk::json {

// The shape that builds only the members T's description names, each kept
// whole; everything for a type that is no described record. A record given
// as its array of member values keeps each position whole, a list takes its
// element's shape for each element, and a record that refuses unknown keys
// is built whole, for its reader to see and refuse them.
template <typename T>
Shape members_of() {
  if constexpr (detail::is_optional<T>::value) {
    return members_of<typename T::value_type>();
  } else if constexpr (detail::is_vector<T>::value) {
    return Shape().elements(members_of<typename T::value_type>());
  } else if constexpr (requires { json_describe(Of<T>{}).keys(); }) {
    const auto desc = json_describe(Of<T>{});
    if (desc.unknown == Unknown::Refuse) return Shape();
    Shape shape = Shape::none();
    for (std::string_view key : desc.keys()) shape = shape.with(std::string(key), Shape());
    return shape.elements(Shape());
  } else {
    return Shape();
  }
}

// A peer's answer: `text` read as a T within `max_values` values (more fail
// the parse with "more than N values"), the members T does not name checked
// and counted but never built. `values`, when given, is set to what the
// parse went through, whether it read or not.
template <typename T>
Result<T> read_bounded(std::string_view text, std::size_t max_values, std::size_t* values = nullptr) {
  ParseOptions options;
  options.shape = members_of<T>();
  options.max_values = max_values;
  return read_text<T>(text, options, values);
}

}  // namespace vesk::json
