#pragma once
// Reading a peer's answer within a bound on its values, building only the
// members its record names.

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error/result.h"
#include "json/core/reader.h"
#include "json/core/record.h"

namespace vesk::json {

namespace detail {

// Deeper than any record a peer sends: a record that holds itself (or its
// list) is built whole from here on.
inline constexpr int kShapeDepth = 16;

template <typename T>
Shape members_of(int depth);

// The shape of a field's value: its type's, with the field's text bound.
// A member read by a reader of its own is built whole, whatever it reads.
template <typename F>
Shape field_shape(const F& field, int depth) {
  Shape shape = field.reader != nullptr ? Shape() : members_of<typename F::Type>(depth);
  if (field.max_bytes != 0) shape = shape.texts_at_most(field.max_bytes, std::string(field.key));
  return shape;
}

template <typename T>
Shape members_of(int depth) {
  if (depth <= 0) return Shape();
  if constexpr (is_optional<T>::value) {
    return members_of<typename T::value_type>(depth);
  } else if constexpr (is_vector<T>::value) {
    return Shape().elements(members_of<typename T::value_type>(depth - 1));
  } else if constexpr (is_string_map<T>::value) {
    // Its names are ids the peer chose, bounded by the record's reader.
    return Shape().names_are_data();
  } else if constexpr (requires { { json_shape(Of<T>{}) } -> std::same_as<Shape>; }) {
    return json_shape(Of<T>{});
  } else if constexpr (requires { json_describe(Of<T>{}).keys(); }) {
    const auto desc = json_describe(Of<T>{});
    // A record that refuses unknown keys is built whole but for what its
    // fields say of their own values: its reader must see the others.
    Shape shape = desc.unknown == Unknown::Refuse ? Shape() : Shape::none();
    std::vector<Shape> positions;
    std::apply(
        [&](const auto&... fields) {
          (
              [&] {
                Shape member = field_shape(fields, depth - 1);
                shape = shape.with(std::string(fields.key), member);
                positions.push_back(std::move(member));
              }(),
              ...);
        },
        desc.fields);
    return shape.positions(std::move(positions));
  } else if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, Object>) {
    // A value kept whole is what the agent hands on unread (a command's
    // payload, a module's configuration): its names are its owner's data,
    // held within the answer's own bytes like its texts.
    return Shape().names_are_data();
  } else {
    return Shape();
  }
}

}  // namespace detail

// The shape that builds only the members T's description names, at every
// level a described record is met (a list takes its element's shape for
// each element, an optional its value's), with the bounds its fields
// declare on their texts; everything for a type that is no described record
// (a type read by a json_read of its own may name its shape with
// json_shape). A record given as its array of member values builds each
// position to its member's shape, and a record that refuses unknown keys is
// built whole but for its members' own shapes, for its reader to see and
// refuse the others. A member name longer than any its record names is
// skipped unread; in what is built whole (or beside a record's names) a
// name longer than kNameBytes is refused, but for a map's names, which are
// its data (ids), bounded by its record's reader, and the names inside a
// JSON value a record keeps whole, which are its owner's data, bounded by
// the answer's bytes.
template <typename T>
Shape members_of() {
  return detail::members_of<T>(detail::kShapeDepth).names_within(kNameBytes);
}

// A peer's answer: `text` read as a T within `max_values` values (more fail
// the parse with "more than N values"), the members T does not name checked
// and counted but never built, a text past its field's bound refused as it
// is read, a member name past its shape's bound skipped or refused as it is
// read. `values`, when given, is set to what the
// parse went through, whether it read or not.
template <typename T>
Result<T> read_bounded(std::string_view text, std::size_t max_values, std::size_t* values = nullptr) {
  ParseOptions options;
  options.shape = members_of<T>();
  options.max_values = max_values;
  return read_text<T>(text, options, values);
}

}  // namespace vesk::json
