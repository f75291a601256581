#pragma once
// Declarative typed reading and writing of JSON records.
//
// A record is described once, by a function `json_describe` found by
// argument-dependent lookup (declare it in the record's own namespace):
//
//   struct OperatorRef {
//     std::string id;
//     std::vector<std::string> roles;
//   };
//   inline auto json_describe(json::Of<OperatorRef>) {
//     return json::record<OperatorRef>("OperatorRef",           // "struct OperatorRef" in errors
//                                      json::required("id", &OperatorRef::id),
//                                      json::optional("roles", &OperatorRef::roles));
//   }
//
//   struct Policy {
//     std::string name;                         // required text, null refused
//     std::uint32_t max_minutes = 0;            // optional u32: absent keeps the default, null refused
//     std::optional<std::string> expires_at;    // optional text: null or absent -> nullopt
//     OperatorRef owner;                        // nested record (object or positional array)
//     std::vector<OperatorRef> delegates;       // list of records
//     std::map<std::string, OperatorRef> by_project;  // object as map: last of repeated keys wins
//     json::Value payload;                      // raw value kept unread; null is kept as null
//     json::Object extra;                       // raw object kept unread
//   };
//   inline auto json_describe(json::Of<Policy>) {
//     return json::record<Policy>("Policy",
//                                 json::required("name", &Policy::name),
//                                 json::optional("maxMinutes", &Policy::max_minutes),
//                                 json::optional("expiresAt", &Policy::expires_at),
//                                 json::required("owner", &Policy::owner),
//                                 json::optional("delegates", &Policy::delegates),
//                                 json::optional("byProject", &Policy::by_project),
//                                 json::required("payload", &Policy::payload),
//                                 json::optional("extra", &Policy::extra).omit_empty())
//         .refuse_unknown();  // default: unknown keys are skipped
//   }
//
//   Result<Policy> p = json::read_text<Policy>(body);    // from text
//   Result<Policy> q = json::read_value<Policy>(value);  // from a parsed Value
//   std::string s = json::to_text(*p);                   // compact, declaration order
//
// Reading rules (every record, every level):
// - Keys match exactly. Unknown keys are skipped (their values were already
//   checked as JSON) unless the record refuses them: "unknown field `k`,
//   expected one of `a`, `b`" listing the keys in declaration order.
// - read_text visits members in source order; a listed key given twice fails
//   with "duplicate field `k`" (also for optional members). read_value treats
//   objects as maps: the last of repeated keys wins and members are visited
//   in ascending byte order of their keys.
// - Each member's value is checked when visited; the first fault ends the
//   reading. Afterwards the first missing required key in declaration order
//   fails with "missing field `k`".
// - Types are strict: null only where the member type says so
//   (std::optional<T> takes null as absent, json::Value keeps it); integers
//   refuse fractions and exponents ("invalid type: floating point `1.0`,
//   expected u32") and enforce their range ("invalid value: integer
//   `4294967296`, expected u32").
// - A record may be given as an array of its member values in declaration
//   order. A missing required position i of M fails with "invalid length i,
//   expected struct X with M elements"; missing optional positions keep their
//   defaults; too many values fail ("invalid length N, expected fewer elements
//   in array" from a value, "trailing characters" from text).
// - Anything else fails with "invalid type: <found>, expected struct X".
//
// String enumerations (unknown text: "unknown variant `x`, expected ..."):
//
//   enum class Alignment { Left, Center, Right };
//   inline auto json_describe(json::Of<Alignment>) {
//     return json::enumeration<Alignment>("Alignment", {{"left", Alignment::Left},
//                                                       {"center", Alignment::Center},
//                                                       {"right", Alignment::Right}});
//   }
//
// Tagged unions over std::variant, each alternative a described record:
//
//   using PrintAction = std::variant<Initialize, Align, Line>;
//   inline auto json_describe(json::Of<PrintAction>) {   // {"action":"align","value":"left"}
//     return json::internally_tagged<PrintAction>("PrintAction", "action",
//         json::alt<Initialize>("initialize"), json::alt<Align>("align"), json::alt<Line>("line"));
//   }
//   using IpcMessage = std::variant<ConsentRequestWire, ConsentDecisionWire>;
//   inline auto json_describe(json::Of<IpcMessage>) {    // {"kind":"...","payload":{...}}
//     return json::adjacently_tagged<IpcMessage>("IpcMessage", "kind", "payload",
//         json::alt<ConsentRequestWire>("consent.request"),
//         json::alt<ConsentDecisionWire>("consent.decision"));
//   }
//
// Anything else: give the type ADL functions
//   Result<void> json_read(const json::Input& in, T& out);
//   void json_write(json::Writer& w, const T& v);
// or give one member its own reader with .read_with(fn) / .write_with(fn).
// Build errors through Input so they carry the right position. Such a type
// read from a peer's answer may name the shape its value is built to
// (json::Shape json_shape(json::Of<T>), see bounded.h).
//
// A text a peer sizes is bounded where its record declares it:
//
//   json::required("path", &SnapshotFile::path).at_most(json::kPathBytes)
//
// The member's string (or each string of its list) holds at most that many
// bytes: a longer one fails the reading ("field `path` is longer than 4096
// bytes"), and a reader that parses to the record's shape (bounded.h)
// refuses it as it reads it, before it is whole.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/result.h"
#include "json/core/error.h"
#include "json/core/reader.h"
#include "json/core/value.h"
#include "json/core/writer.h"

namespace vesk::json {

// Tag type for json_describe / argument-dependent lookup.
template <typename T>
struct Of {
  using type = T;
};

// A value being read, with where it came from. From text: members in source
// order with repeats, and errors positioned in that text. From a value:
// objects as maps, no positions.
class Input {
 public:
  explicit Input(const Value& v) : v_(&v) {}
  Input(const Value& v, std::string_view source_text) : v_(&v), text_(source_text), from_text_(true) {}
  // A value parsed from a text read in pieces, positioned through it.
  Input(const Value& v, const PieceText& source_text) : v_(&v), pieces_(&source_text), from_text_(true) {}

  const Value& value() const { return *v_; }
  bool from_text() const { return from_text_; }
  // Whether the reader owns the tree, which is dropped once read: texts and
  // raw values are then moved out of it instead of copied (each member is
  // read once). The caller must have made the tree itself, not const.
  bool takes() const { return takes_; }
  Input taking() const {
    Input in(*this);
    in.takes_ = true;
    return in;
  }
  // The same source, another value inside it.
  Input child(const Value& v) const {
    Input in(*this);
    in.v_ = &v;
    return in;
  }

  // The members of an object value in reading order (see above). Empty for
  // a non-object.
  std::vector<const Member*> members() const;

  // Errors positioned at the end of this value (from text) or unpositioned.
  Error error(JsonErrc code, std::string message) const { return error_at(code, std::move(message), v_->source_end()); }
  // Positioned at `consumed` bytes into the text (ignored for values).
  Error error_at(JsonErrc code, std::string message, std::size_t consumed) const;
  Error invalid_type(std::string_view expected) const {
    return error(JsonErrc::InvalidType, invalid_type_text(*v_, expected));
  }
  Error invalid_value(std::string_view expected) const {
    return error(JsonErrc::InvalidValue, invalid_value_text(*v_, expected));
  }
  Error invalid_length(std::size_t n, std::string_view expected) const {
    return error(JsonErrc::InvalidLength, invalid_length_text(n, expected));
  }
  Error missing_field(std::string_view key) const { return error(JsonErrc::MissingField, missing_field_text(key)); }
  Error duplicate_field(const Member& m) const {
    return error_at(JsonErrc::DuplicateField, duplicate_field_text(m.name), m.name_end);
  }
  Error unknown_field(const Member& m, std::span<const std::string_view> expected) const {
    return error_at(JsonErrc::UnknownField, unknown_field_text(m.name, expected), m.name_end);
  }
  Error unknown_variant(std::string_view tag, std::span<const std::string_view> expected) const {
    return error(JsonErrc::UnknownVariant, unknown_variant_text(tag, expected));
  }
  // A record's own message, e.g. "unknown DeviceCommandKind: X".
  Error custom(std::string message) const { return error(JsonErrc::Custom, std::move(message)); }
  // Too many elements in a positional array of `expected_count`.
  Error too_many_elements(const Array& a, std::size_t expected_count) const;

 private:
  const Value* v_;
  std::string_view text_;
  const PieceText* pieces_ = nullptr;  // the text, when it was read in pieces
  bool from_text_ = false;
  bool takes_ = false;
};

// ---------------------------------------------------------------------------
// Descriptions.

// The bounds of the texts records take from peers, by what the text is.
// A SHA-256 digest as lower-case hex.
inline constexpr std::size_t kDigestBytes = 64;
// A workspace-relative path, as the largest a file system takes.
inline constexpr std::size_t kPathBytes = 4096;
// A name, or another short text a peer states (a time).
inline constexpr std::size_t kNameBytes = 255;

template <typename T, typename M>
struct Field {
  using Record = T;
  using Type = M;
  std::string_view key;
  M T::*member;
  bool is_required;
  bool omit_if_empty = false;
  Result<void> (*reader)(const Input&, M&) = nullptr;
  void (*writer)(Writer&, const M&) = nullptr;
  // The most bytes of the member's text (of each, for a list); 0: no bound.
  std::size_t max_bytes = 0;

  // Leave the member out when writing while it is empty (a container, a
  // string, an object or array Value, or a null Value).
  constexpr Field omit_empty() const {
    Field f = *this;
    f.omit_if_empty = true;
    return f;
  }
  constexpr Field read_with(Result<void> (*fn)(const Input&, M&)) const {
    Field f = *this;
    f.reader = fn;
    return f;
  }
  constexpr Field write_with(void (*fn)(Writer&, const M&)) const {
    Field f = *this;
    f.writer = fn;
    return f;
  }
  // The member's text, or each text of its list, holds at most `bytes`
  // bytes (see above).
  constexpr Field at_most(std::size_t bytes) const {
    Field f = *this;
    f.max_bytes = bytes;
    return f;
  }
};

// A member that must be present ("missing field `key`" otherwise).
template <typename T, typename M>
constexpr Field<T, M> required(std::string_view key, M T::*member) {
  return Field<T, M>{key, member, true};
}
// A member that may be absent; absent keeps the struct's default.
template <typename T, typename M>
constexpr Field<T, M> optional(std::string_view key, M T::*member) {
  return Field<T, M>{key, member, false};
}

enum class Unknown { Ignore, Refuse };

template <typename T, typename... Fs>
struct RecordDesc {
  using Type = T;
  std::string_view name;
  std::tuple<Fs...> fields;
  Unknown unknown = Unknown::Ignore;
  bool array_form = true;

  static constexpr std::size_t size = sizeof...(Fs);

  // Unknown keys fail the record ("unknown field ...").
  constexpr RecordDesc refuse_unknown() const {
    RecordDesc r = *this;
    r.unknown = Unknown::Refuse;
    return r;
  }
  // Refuse the positional array form (it fails as a wrong type).
  constexpr RecordDesc objects_only() const {
    RecordDesc r = *this;
    r.array_form = false;
    return r;
  }
  std::array<std::string_view, sizeof...(Fs)> keys() const {
    return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(Fs)>{f.key...}; },
                      fields);
  }
};

template <typename T, typename... Fs>
constexpr RecordDesc<T, Fs...> record(std::string_view name, Fs... fields) {
  static_assert((std::is_same_v<typename Fs::Record, T> && ...), "every field must be a member of the record");
  return RecordDesc<T, Fs...>{name, std::tuple<Fs...>(fields...)};
}

template <typename E>
struct EnumName {
  std::string_view name;
  E value;
};

template <typename E, std::size_t N>
struct EnumDesc {
  using Type = E;
  std::string_view name;
  std::array<EnumName<E>, N> names;
  // What a value of the wrong JSON type is said to have been expected as.
  std::string_view expecting = "string or map";
  bool index_form = false;  // also accept the position 0..N-1 as an integer
  bool map_form = false;    // also accept {"name": null} / {"name": {}}

  constexpr EnumDesc expected(std::string_view text) const {
    EnumDesc d = *this;
    d.expecting = text;
    return d;
  }
  constexpr EnumDesc accept_index() const {
    EnumDesc d = *this;
    d.index_form = true;
    return d;
  }
  constexpr EnumDesc accept_single_key_map() const {
    EnumDesc d = *this;
    d.map_form = true;
    return d;
  }
  std::array<std::string_view, N> list() const {
    std::array<std::string_view, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = names[i].name;
    return out;
  }
};

template <typename E, std::size_t N>
constexpr EnumDesc<E, N> enumeration(std::string_view name, const EnumName<E> (&names)[N]) {
  EnumDesc<E, N> d{name, {}};
  for (std::size_t i = 0; i < N; ++i) d.names[i] = names[i];
  return d;
}

template <typename A>
struct Alt {
  using Type = A;
  std::string_view tag;
};
template <typename A>
constexpr Alt<A> alt(std::string_view tag) {
  return Alt<A>{tag};
}

enum class Tagging { Internal, Adjacent };

template <typename V, typename... As>
struct UnionDesc {
  using Type = V;
  std::string_view name;
  Tagging tagging;
  std::string_view tag_key;
  std::string_view content_key;  // adjacent tagging only
  std::tuple<Alt<As>...> alts;
  bool array_form = true;

  // Refuse the positional array form (it fails as a wrong type).
  constexpr UnionDesc objects_only() const {
    UnionDesc d = *this;
    d.array_form = false;
    return d;
  }
  std::array<std::string_view, sizeof...(As)> tags() const {
    return std::apply([](const auto&... a) { return std::array<std::string_view, sizeof...(As)>{a.tag...}; }, alts);
  }
};

// {"<tag_key>": "<tag>", ...the alternative's members...}, or the array
// form [tag, member values...]. Errors name "internally tagged enum <name>"
// and "struct variant <name>::<alternative record name>". The tag may stand
// anywhere among the members; a bad tag ends the reading before any member
// of the alternative is read. `.objects_only()` refuses the array form.
template <typename V, typename... As>
constexpr UnionDesc<V, As...> internally_tagged(std::string_view name, std::string_view tag_key, Alt<As>... alts) {
  return UnionDesc<V, As...>{name, Tagging::Internal, tag_key, {}, std::tuple<Alt<As>...>(alts...)};
}
// {"<tag_key>": "<tag>", "<content_key>": <the alternative's record>} in
// either member order, or the array form [tag, content]. Errors name
// "adjacently tagged enum <name>".
template <typename V, typename... As>
constexpr UnionDesc<V, As...> adjacently_tagged(std::string_view name, std::string_view tag_key,
                                                std::string_view content_key, Alt<As>... alts) {
  return UnionDesc<V, As...>{name, Tagging::Adjacent, tag_key, content_key, std::tuple<Alt<As>...>(alts...)};
}

// The members the records read on this thread pass over as unknown, noted
// for as long as this lives (the innermost one alive takes them): what a
// later release added to a store, which its reader names once.
class PassedOverMembers {
 public:
  // Names kept, each cut to kNameBytes; every one is counted.
  static constexpr std::size_t kMostNames = 8;
  static constexpr std::size_t kNameBytes = 64;

  PassedOverMembers();
  ~PassedOverMembers();
  PassedOverMembers(const PassedOverMembers&) = delete;
  PassedOverMembers& operator=(const PassedOverMembers&) = delete;

  // The distinct names met, in the order met.
  const std::vector<std::string>& names() const { return names_; }
  // Every member passed over, repeats included.
  std::size_t count() const { return count_; }

  // Notes `name` in the innermost one alive on this thread, if any.
  static void note(std::string_view name);

 private:
  PassedOverMembers* outer_;
  std::vector<std::string> names_;
  std::size_t count_ = 0;
};

// ---------------------------------------------------------------------------
// Entry points.

template <typename T>
Result<void> read(const Input& in, T& out);
template <typename T>
void write(Writer& w, const T& v);

// Parses `text` and reads a T from it (source order, repeated keys refused,
// positioned errors).
template <typename T>
Result<T> read_text(std::string_view text);
// The same, parsed with `options` (see reader.h), `values` set to what the
// parse went through. The tree is this call's own: texts and raw values are
// moved out of it, not copied.
template <typename T>
Result<T> read_text(std::string_view text, const ParseOptions& options, std::size_t* values = nullptr);
// Reads a T from an already parsed value (objects as maps, no positions).
template <typename T>
Result<T> read_value(const Value& v);
// Reads `text` as a T whose one large map, `field`, is read entry by entry:
// each entry's tree is dropped once it is read, so a store of hundreds of
// thousands of entries is never held twice. The map's key is the one T's
// description gives `field` (a member T does not describe is refused). The
// rest of the record is read as read_text reads it; an array where the map
// belongs is refused as a whole, in read_text's words.
template <typename T, typename Entry>
Result<T> read_text_by_entries(std::string_view text, std::map<std::string, Entry> T::*field);
// The same for a text read in pieces (a store on disk, never held whole),
// parsed once: a text of more than `max_values` is refused where the value
// past them stands, an entry past the first `max_entries` names where its
// name ends ("more than N entries"). Errors as read_text_by_entries words
// them, at the same places. A record given as its array (whose map is no
// member and would be built whole) is refused at its value past
// `max_entries` ("more than N values in a record given as an array").
template <typename T, typename Entry>
Result<T> read_pieces_by_entries(PieceText& text, std::map<std::string, Entry> T::*field, std::size_t max_values,
                                 std::size_t max_entries);

// Compact text, members in declaration order.
template <typename T>
std::string to_text(const T& v);
// Two-space indented text, members in declaration order.
template <typename T>
std::string to_pretty(const T& v);
// The value whose object members are in declaration order.
template <typename T>
Result<Value> to_value(const T& v);

// ---------------------------------------------------------------------------
// Implementation.

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct is_string_map : std::false_type {};
template <typename T, typename C, typename A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <typename T>
concept Described = requires { json_describe(Of<T>{}); };
template <typename T>
concept CustomRead = requires(const Input& in, T& out) {
  { json_read(in, out) } -> std::same_as<Result<void>>;
};
template <typename T>
concept CustomWrite = requires(Writer& w, const T& v) { json_write(w, v); };

template <typename D>
struct desc_kind {};
template <typename T, typename... Fs>
struct desc_kind<RecordDesc<T, Fs...>> {
  static constexpr int value = 1;
};
template <typename E, std::size_t N>
struct desc_kind<EnumDesc<E, N>> {
  static constexpr int value = 2;
};
template <typename V, typename... As>
struct desc_kind<UnionDesc<V, As...>> {
  static constexpr int value = 3;
};

template <typename T>
constexpr bool is_record() {
  if constexpr (Described<T>) {
    return desc_kind<std::remove_cvref_t<decltype(json_describe(Of<T>{}))>>::value == 1;
  } else {
    return false;
  }
}

template <typename T>
constexpr std::string_view int_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
}

template <typename I>
Result<void> read_int(const Input& in, I& out) {
  const Value& v = in.value();
  constexpr std::string_view name = int_name<I>();
  if (v.is_uint()) {
    if (v.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return in.invalid_value(name);
    out = static_cast<I>(v.as_uint());
    return ok();
  }
  if (v.is_neg_int()) {
    if constexpr (std::is_unsigned_v<I>) {
      return in.invalid_value(name);
    } else {
      if (v.as_neg_int() < static_cast<std::int64_t>(std::numeric_limits<I>::min())) return in.invalid_value(name);
      out = static_cast<I>(v.as_neg_int());
      return ok();
    }
  }
  return in.invalid_type(name);
}

Result<void> read_builtin(const Input& in, bool& out);
Result<void> read_builtin(const Input& in, std::string& out);
Result<void> read_builtin(const Input& in, double& out);
Result<void> read_builtin(const Input& in, Value& out);
Result<void> read_builtin(const Input& in, Object& out);
Result<void> read_builtin(const Input& in, Array& out);

// "struct X" / "struct X with M elements" texts.
std::string struct_expecting(std::string_view prefix, std::string_view name);
std::string struct_length_expecting(std::string_view prefix, std::string_view name, std::size_t count);

template <typename M>
bool is_empty_member(const M& m) {
  if constexpr (std::is_same_v<M, Value>) {
    if (m.is_null()) return true;
    if (const auto* a = m.if_array()) return a->empty();
    if (const auto* o = m.if_object()) return o->empty();
    if (const auto* s = m.if_string()) return s->empty();
    return false;
  } else if constexpr (requires { m.empty(); }) {
    return m.empty();
  } else {
    return false;
  }
}

// Nothing when the value's text (or each text of its array) holds at most
// `max_bytes` bytes; the error naming `key` otherwise.
Result<void> check_text_bound(const Input& in, std::string_view key, std::size_t max_bytes);

template <typename T, typename M>
Result<void> read_field(const Input& in, const Field<T, M>& f, T& out) {
  if (f.max_bytes != 0) VESK_TRY(check_text_bound(in, f.key, f.max_bytes));
  if (f.reader != nullptr) return f.reader(in, out.*(f.member));
  return json::read(in, out.*(f.member));
}

// Reads a record; `prefix` is "struct " or "struct variant U::". `skip_key`
// is a member name that belongs to the enclosing union (its tag).
template <typename T, typename... Fs>
Result<void> read_record_object(const Input& in, const RecordDesc<T, Fs...>& d, T& out, std::string_view skip_key) {
  constexpr std::size_t n = sizeof...(Fs);
  std::array<bool, n> seen{};
  const auto keys = d.keys();
  for (const Member* m : in.members()) {
    if (!skip_key.empty() && m->name == skip_key) continue;
    std::size_t idx = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (keys[i] == m->name) {
        idx = i;
        break;
      }
    }
    if (idx == n) {
      if (d.unknown == Unknown::Refuse) return in.unknown_field(*m, keys);
      PassedOverMembers::note(m->name);
      continue;
    }
    if (seen[idx]) return in.duplicate_field(*m);
    seen[idx] = true;
    Input child = in.child(m->value);
    Result<void> r = ok();
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((i++ == idx ? (void)(r = read_field(child, f, out)) : (void)0), ...); },
               d.fields);
    if (!r.ok()) return r;
  }
  std::size_t i = 0;
  std::optional<Error> missing;
  std::apply(
      [&](const auto&... f) {
        ((!missing && f.is_required && !seen[i] ? (void)(missing = in.missing_field(f.key)) : (void)0, ++i), ...);
      },
      d.fields);
  if (missing) return *missing;
  return ok();
}

template <typename T, typename... Fs>
Result<void> read_record_array(const Input& in, const RecordDesc<T, Fs...>& d, T& out, const Array& a,
                               std::size_t first, std::string_view prefix) {
  constexpr std::size_t n = sizeof...(Fs);
  const std::size_t given = a.size() - first;
  Result<void> r = ok();
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!r.ok()) return;
              if (i < given) {
                r = read_field(in.child(a[first + i]), f, out);
              } else if (f.is_required) {
                r = in.invalid_length(i, struct_length_expecting(prefix, d.name, n));
              }
              ++i;
            }(),
            ...);
      },
      d.fields);
  if (!r.ok()) return r;
  if (given > n) return in.too_many_elements(a, first + n);
  return ok();
}

template <typename T, typename... Fs>
Result<void> read_record(const Input& in, const RecordDesc<T, Fs...>& d, T& out, std::string_view prefix,
                         std::string_view skip_key = {}) {
  const Value& v = in.value();
  if (v.is_object()) return read_record_object(in, d, out, skip_key);
  if (v.is_array() && d.array_form) return read_record_array(in, d, out, v.as_array(), 0, prefix);
  return in.invalid_type(struct_expecting(prefix, d.name));
}

template <typename E, std::size_t N>
Result<void> read_enum(const Input& in, const EnumDesc<E, N>& d, E& out) {
  const Value& v = in.value();
  auto by_name = [&](std::string_view name, const Input& at) -> Result<void> {
    for (const auto& e : d.names) {
      if (e.name == name) {
        out = e.value;
        return ok();
      }
    }
    const auto list = d.list();
    return at.unknown_variant(name, list);
  };
  if (const auto* s = v.if_string()) return by_name(*s, in);
  if (d.index_form && v.is_integer()) {
    std::uint64_t idx = 0;
    if (v.get_uint64(idx) && idx < N) {
      out = d.names[idx].value;
      return ok();
    }
    return in.invalid_value(N == 1 ? std::string("variant index 0 <= i < 1")
                                   : "variant index 0 <= i < " + std::to_string(N));
  }
  if (d.map_form && v.is_object()) {
    const auto members = in.members();
    if (members.size() != 1) return in.invalid_value("map with a single key");
    const Member& m = *members.front();
    const Object* inner = m.value.if_object();
    if (!m.value.is_null() && !(inner != nullptr && inner->empty())) {
      return in.child(m.value).invalid_type("unit variant");
    }
    return by_name(m.name, in.child(m.value));
  }
  return in.invalid_type(d.expecting);
}

// Index of the alternative whose tag is `tag`, or sizeof...(As).
template <typename V, typename... As>
std::size_t alt_index(const UnionDesc<V, As...>& d, std::string_view tag) {
  const auto tags = d.tags();
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tags[i] == tag) return i;
  }
  return tags.size();
}

template <typename A>
Result<void> read_alternative(const Input& in, std::string_view union_name, A& out, std::string_view skip_key,
                              const Array* arr, std::size_t first) {
  const auto d = json_describe(Of<A>{});
  static_assert(desc_kind<std::remove_cvref_t<decltype(d)>>::value == 1,
                "an alternative of an internally tagged union must be a described record");
  const std::string prefix = "struct variant " + std::string(union_name) + "::";
  if (arr != nullptr) return read_record_array(in, d, out, *arr, first, prefix);
  return read_record(in, d, out, prefix, skip_key);
}

// Reads alternative `idx` of `d` into `out` from `in`.
template <typename V, typename... As>
Result<void> read_alt_at(const Input& in, const UnionDesc<V, As...>& d, std::size_t idx, V& out,
                         std::string_view skip_key, const Array* arr, std::size_t first) {
  Result<void> r = ok();
  std::size_t i = 0;
  (
      [&] {
        if (i++ != idx) return;
        As alternative{};
        if constexpr (is_record<As>()) {
          if (d.tagging == Tagging::Internal) {
            r = read_alternative(in, d.name, alternative, skip_key, arr, first);
          } else {
            r = json::read(in, alternative);
          }
        } else {
          r = json::read(in, alternative);
        }
        if (r.ok()) out.template emplace<As>(std::move(alternative));
      }(),
      ...);
  return r;
}

template <typename V, typename... As>
Result<void> read_tag(const Input& in, const UnionDesc<V, As...>& d, std::size_t& idx) {
  const std::string* s = in.value().if_string();
  if (s == nullptr) return in.invalid_type("variant identifier");
  idx = alt_index(d, *s);
  if (idx == sizeof...(As)) {
    const auto tags = d.tags();
    return in.unknown_variant(*s, tags);
  }
  return ok();
}

template <typename V, typename... As>
Result<void> read_union(const Input& in, const UnionDesc<V, As...>& d, V& out) {
  const Value& v = in.value();
  const bool internal = d.tagging == Tagging::Internal;
  const std::string expecting =
      std::string(internal ? "internally tagged enum " : "adjacently tagged enum ") + std::string(d.name);
  if (const Array* a = v.if_array(); a != nullptr && d.array_form) {
    if (a->empty()) return in.invalid_length(0, expecting);
    std::size_t idx = 0;
    VESK_TRY(read_tag(in.child((*a)[0]), d, idx));
    if (internal) return read_alt_at(in, d, idx, out, {}, a, 1);
    if (a->size() < 2) return in.invalid_length(a->size(), expecting);
    VESK_TRY(read_alt_at(in.child((*a)[1]), d, idx, out, {}, nullptr, 0));
    if (a->size() > 2) return in.too_many_elements(*a, 2);
    return ok();
  }
  if (!v.is_object()) return in.invalid_type(expecting);

  const Member* tag = nullptr;
  const Member* content = nullptr;
  std::size_t idx = sizeof...(As);
  bool content_read = false;
  for (const Member* m : in.members()) {
    if (m->name == d.tag_key) {
      if (tag != nullptr) return in.duplicate_field(*m);
      tag = m;
      VESK_TRY(read_tag(in.child(m->value), d, idx));
    } else if (!internal && m->name == d.content_key) {
      if (content != nullptr) return in.duplicate_field(*m);
      content = m;
    } else {
      continue;
    }
    if (!internal && tag != nullptr && content != nullptr && !content_read) {
      content_read = true;
      VESK_TRY(read_alt_at(in.child(content->value), d, idx, out, {}, nullptr, 0));
    }
  }
  if (tag == nullptr) return in.missing_field(d.tag_key);
  if (internal) return read_alt_at(in, d, idx, out, d.tag_key, nullptr, 0);
  if (content == nullptr) return in.missing_field(d.content_key);
  return ok();
}

template <typename T, typename M>
void write_field(Writer& w, const Field<T, M>& f, const T& v) {
  const M& m = v.*(f.member);
  if constexpr (is_optional<M>::value) {
    if (!m.has_value()) return;
  }
  if (f.omit_if_empty && is_empty_member(m)) return;
  w.key(f.key);
  if (f.writer != nullptr) {
    f.writer(w, m);
  } else {
    json::write(w, m);
  }
}

template <typename T, typename... Fs>
void write_record_members(Writer& w, const RecordDesc<T, Fs...>& d, const T& v) {
  std::apply([&](const auto&... f) { (write_field(w, f, v), ...); }, d.fields);
}

template <typename V, typename... As>
void write_union(Writer& w, const UnionDesc<V, As...>& d, const V& v) {
  const auto tags = d.tags();
  std::size_t i = 0;
  w.begin_object();
  w.key(d.tag_key);
  (
      [&] {
        // Alternatives are matched by type: the description's order need
        // not be the variant's.
        const std::size_t pos = i++;
        if (!std::holds_alternative<As>(v)) return;
        const As& alternative = std::get<As>(v);
        w.string(tags[pos]);
        if constexpr (is_record<As>()) {
          if (d.tagging == Tagging::Internal) {
            write_record_members(w, json_describe(Of<As>{}), alternative);
          } else {
            w.key(d.content_key);
            json::write(w, alternative);
          }
        } else {
          w.key(d.content_key);
          json::write(w, alternative);
        }
      }(),
      ...);
  w.end_object();
}

}  // namespace detail

template <typename T>
Result<void> read(const Input& in, T& out) {
  using namespace detail;
  if constexpr (CustomRead<T>) {
    return json_read(in, out);
  } else if constexpr (Described<T>) {
    const auto d = json_describe(Of<T>{});
    constexpr int kind = desc_kind<std::remove_cvref_t<decltype(d)>>::value;
    if constexpr (kind == 1) {
      return read_record(in, d, out, "struct ");
    } else if constexpr (kind == 2) {
      return read_enum(in, d, out);
    } else {
      static_assert(kind == 3, "json_describe must return json::record, json::enumeration or a tagged union");
      return read_union(in, d, out);
    }
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_same_v<T, double> ||
                       std::is_same_v<T, Value> || std::is_same_v<T, Object> || std::is_same_v<T, Array>) {
    return read_builtin(in, out);
  } else if constexpr (std::is_integral_v<T>) {
    return read_int(in, out);
  } else if constexpr (is_optional<T>::value) {
    if (in.value().is_null()) {
      out.reset();
      return ok();
    }
    typename T::value_type inner{};
    VESK_TRY(json::read(in, inner));
    out = std::move(inner);
    return ok();
  } else if constexpr (is_vector<T>::value) {
    const Array* a = in.value().if_array();
    if (a == nullptr) return in.invalid_type("a sequence");
    T list;
    list.reserve(a->size());
    for (const Value& e : *a) {
      typename T::value_type item{};
      VESK_TRY(json::read(in.child(e), item));
      list.push_back(std::move(item));
    }
    out = std::move(list);
    return ok();
  } else if constexpr (is_string_map<T>::value) {
    if (!in.value().is_object()) return in.invalid_type("a map");
    T map;
    for (const Member* m : in.members()) {
      typename T::mapped_type item{};
      VESK_TRY(json::read(in.child(m->value), item));
      map.insert_or_assign(m->name, std::move(item));
    }
    out = std::move(map);
    return ok();
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type: describe it or give it json_read");
  }
}

// Reads a record with the description `d` instead of the one json_describe
// gives, for a type read two ways (say strictly in one document and
// leniently in another). Same rules and texts as json::read.
template <typename T, typename... Fs>
Result<void> read_as(const Input& in, const RecordDesc<T, Fs...>& d, T& out) {
  return detail::read_record(in, d, out, "struct ");
}
// The same for a string enumeration, e.g. one whose reader must live beside
// the type while its description stays private.
template <typename E, std::size_t N>
Result<void> read_as(const Input& in, const EnumDesc<E, N>& d, E& out) {
  return detail::read_enum(in, d, out);
}

template <typename T>
void write(Writer& w, const T& v) {
  using namespace detail;
  if constexpr (CustomWrite<T>) {
    json_write(w, v);
  } else if constexpr (Described<T>) {
    const auto d = json_describe(Of<T>{});
    constexpr int kind = desc_kind<std::remove_cvref_t<decltype(d)>>::value;
    if constexpr (kind == 1) {
      w.begin_object();
      write_record_members(w, d, v);
      w.end_object();
    } else if constexpr (kind == 2) {
      for (const auto& e : d.names) {
        if (e.value == v) {
          w.string(e.name);
          return;
        }
      }
      w.null();  // a value outside the table: nothing sensible to write
    } else {
      write_union(w, d, v);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, double>) {
    // A double member could hold infinity or NaN, which has no JSON text and
    // no way to fail from here: keep such a member as a json::Value built
    // with Value::from_double, which refuses them where the value is made.
    static_assert(sizeof(T) == 0, "a double member is written as a json::Value built with Value::from_double");
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.number(static_cast<std::int64_t>(v));
    } else {
      w.number(static_cast<std::uint64_t>(v));
    }
  } else if constexpr (std::is_same_v<T, Value>) {
    w.value(v);
  } else if constexpr (std::is_same_v<T, Object> || std::is_same_v<T, Array>) {
    w.value(Value(v));
  } else if constexpr (is_optional<T>::value) {
    if (v.has_value()) {
      json::write(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (is_vector<T>::value) {
    w.begin_array();
    for (const auto& e : v) json::write(w, e);
    w.end_array();
  } else if constexpr (is_string_map<T>::value) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      json::write(w, e);
    }
    w.end_object();
  } else {
    static_assert(sizeof(T) == 0, "no JSON writer for this type: describe it or give it json_write");
  }
}

template <typename T>
Result<T> read_text(std::string_view text) {
  VESK_ASSIGN_OR_RETURN(Value v, parse(text));
  T out{};
  VESK_TRY(json::read(Input(v, text), out));
  return out;
}

template <typename T>
Result<T> read_text(std::string_view text, const ParseOptions& options, std::size_t* values) {
  VESK_ASSIGN_OR_RETURN(Value v, parse(text, options, values));
  T out{};
  VESK_TRY(json::read(Input(v, text).taking(), out));
  return out;
}

namespace detail {

// The key T's description gives `member`; empty when it describes none.
template <typename T, typename M>
std::string_view described_key(M T::*member) {
  std::string_view key;
  std::apply(
      [&](const auto&... fields) {
        const auto match = [&](const auto& f) {
          if constexpr (std::is_same_v<decltype(f.member), M T::*>) {
            if (key.empty() && f.member == member) key = f.key;
          } else {
            (void)f;  // a member of another type
          }
        };
        (match(fields), ...);
      },
      json_describe(Of<T>{}).fields);
  return key;
}

}  // namespace detail

namespace detail {

// read_text_by_entries over a text held whole (a string_view) or read in
// pieces (a PieceText).
template <typename T, typename Entry, typename Text>
Result<T> read_by_entries(Text& text, std::map<std::string, Entry> T::*field, ParseOptions options,
                          std::size_t max_entries) {
  const std::string_view key = described_key(field);
  if (key.empty()) return Error(JsonErrc::Custom, "the map to read entry by entry is no described member");
  std::map<std::string, Entry> entries;
  options.entries_at = {std::string(key)};
  options.each = [&](Member entry) -> Result<void> {
    if (entry.name_end == 0) return ok();  // an array's element: refused below, as a whole
    const Input in(entry.value, text);
    if (entries.size() >= max_entries && !entries.contains(entry.name)) {
      return in.error_at(JsonErrc::InvalidLength, "more than " + std::to_string(max_entries) + " entries",
                         entry.name_end);
    }
    Entry read_entry{};
    VESK_TRY(json::read(in.taking(), read_entry));
    entries.insert_or_assign(std::move(entry.name), std::move(read_entry));
    return ok();
  };
  VESK_ASSIGN_OR_RETURN(Value root, parse(text, options));
  // The rest, with the map emptied (or the whole record, given as an array).
  T out{};
  VESK_TRY(json::read(Input(root, text).taking(), out));
  if (!entries.empty()) out.*field = std::move(entries);
  return out;
}

}  // namespace detail

template <typename T, typename Entry>
Result<T> read_text_by_entries(std::string_view text, std::map<std::string, Entry> T::*field) {
  return detail::read_by_entries(text, field, ParseOptions{}, std::numeric_limits<std::size_t>::max());
}

template <typename T, typename Entry>
Result<T> read_pieces_by_entries(PieceText& text, std::map<std::string, Entry> T::*field, std::size_t max_values,
                                 std::size_t max_entries) {
  // One parse: the text is tens of MB, read from where it lies. A record
  // given as its array holds its map where no name leads, so it would be
  // built whole: its values are bounded as the entries are, while they are
  // read.
  VESK_ASSIGN_OR_RETURN(const bool as_array, text.opens_array());
  ParseOptions options;
  options.max_values = as_array ? std::min(max_values, max_entries) : max_values;
  Result<T> read = detail::read_by_entries(text, field, std::move(options), max_entries);
  if (read.ok() || !as_array || max_entries >= max_values) return read;
  // The parser's words for the bound, which here is the array's.
  const std::string bound = "more than " + std::to_string(max_entries) + " values";
  const std::string& message = read.error().message();
  if (message.rfind(bound + " at ", 0) != 0) return read;
  return Error(JsonErrc::InvalidLength,
               bound + " in a record given as an array" + message.substr(bound.size()));
}

template <typename T>
Result<T> read_value(const Value& v) {
  T out{};
  VESK_TRY(json::read(Input(v), out));
  return out;
}

template <typename T>
std::string to_text(const T& v) {
  Writer w(Style::Compact);
  json::write(w, v);
  return w.take();
}

template <typename T>
std::string to_pretty(const T& v) {
  Writer w(Style::Pretty);
  json::write(w, v);
  return w.take();
}

template <typename T>
Result<Value> to_value(const T& v) {
  // Through our own text, so the value keeps declaration order; a failure is
  // returned, never turned into a null that a caller would go on to use.
  return parse(to_text(v));
}

}  // namespace vesk::json
