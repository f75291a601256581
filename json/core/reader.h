#pragma once
// Parsing JSON text into a Value.
//
// - The text must be UTF-8; strings are checked, escapes resolved.
// - At most 127 nested arrays/objects; the 128th fails with
//   "recursion limit exceeded at line L column C".
// - Only space, tab, LF and CR may surround the value; anything after it
//   fails with "trailing characters at line L column C"; an empty text with
//   "EOF while parsing a value at line 1 column 0".
// - Numbers as described in value.h (literal text decides the sub-kind;
//   doubles are correctly rounded from the text).
// - Repeated member names are kept in source order (see value.h).
//
// Errors are JsonErrc::Syntax with a position suffix.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/result.h"
#include "json/core/error.h"
#include "json/core/value.h"

namespace vesk::json {

inline constexpr std::size_t kMaxDepth = 127;

Result<Value> parse(std::string_view text);

// Which members of objects a parse builds. A shape that names members keeps
// those, each with the shape of its own value, and skips the rest: a skipped
// member is read (checked as JSON and counted) but never built, so the
// parsed object lacks it. An array's elements take the array's shape, or
// the shape set for them with elements() (or, by position, positions()).
// The default shape keeps everything. A reader that knows which members it
// will look at spares the agent building what a peer put beside them.
//
// A shape may also bound the strings built to it (texts_at_most): a longer
// one fails the parse as it is read, at the part of it that crosses the
// bound, before it is ever whole ("field `k` is longer than N bytes").
//
// Member names are bounded the same way, as they are read. A name longer
// than every member a shape names can be none of them: it is skipped with
// its member, never held. An object the shape keeps whole, or keeps beyond
// the members it names, keeps any name it reads unless names_within bounds
// them: a longer one then fails the parse where it begins ("member name is
// longer than N bytes").
class Shape {
 public:
  // Everything.
  Shape() = default;
  // Only these members.
  Shape(std::initializer_list<std::pair<std::string, Shape>> members);
  // No member at all (an object is built empty).
  static Shape none();
  // Only these members, each kept whole.
  static Shape names(std::initializer_list<std::string_view> names);
  // The same shape with member `name` kept under `shape` (added, or
  // replacing its shape). A shape that keeps everything keeps every other
  // member whole.
  Shape with(std::string name, Shape shape) const;
  // The same shape, an array's elements built to `shape` rather than to it:
  // a list of records keeps only what each record names.
  Shape elements(Shape shape) const;
  // The same shape, an array's element i built to shapes[i] (the elements
  // past them whole): a record given as its array of member values builds
  // each value to its member's shape.
  Shape positions(std::vector<Shape> shapes) const;
  // The same shape, a string built to it (or to the shape of its list's
  // elements) holding at most `bytes` bytes once unescaped; `field` names
  // it in the error.
  Shape texts_at_most(std::size_t bytes, std::string field) const;
  // The same shape, every object it keeps whole or beyond the members it
  // names (at any depth) taking member names of at most `bytes` bytes.
  Shape names_within(std::size_t bytes) const;
  // The same shape, names_within leaving it and what it holds as they are:
  // a map whose names are its data (a peer's ids), which its reader bounds.
  Shape names_are_data() const;

  // The shape of member `name`'s value; null when the member is skipped.
  const Shape* member(std::string_view name) const;
  // The shape of an array's element at `index`.
  const Shape* element(std::size_t index = 0) const;
  // The most bytes a string built to this shape may hold; 0: no bound.
  std::size_t max_text_bytes() const { return max_text_bytes_; }
  // The field the bound is declared on.
  const std::string& text_field() const { return text_field_; }
  // Whether an object built to this shape keeps members it does not name.
  bool keeps_others() const { return all_; }
  // The most bytes of a member name an object built to this shape reads
  // into memory: past it, a shape that keeps others refuses the name, one
  // that does not skips its member. 0 for a shape that keeps others without
  // a bound: no bound.
  std::size_t max_name_bytes() const { return all_ ? max_name_bytes_ : longest_name_; }

 private:
  bool all_ = true;
  std::vector<std::string> names_;
  std::size_t longest_name_ = 0;  // of names_
  std::size_t max_name_bytes_ = 0;  // of the names kept beyond names_; 0: no bound
  bool names_are_data_ = false;
  // The shape of the members, and of the elements past positions_, that
  // are kept whole; null: everything.
  std::shared_ptr<const Shape> rest_;
  std::vector<Shape> shapes_;  // of names_, by position
  std::shared_ptr<const Shape> element_;  // null: the elements take this shape
  std::shared_ptr<const std::vector<Shape>> positions_;  // null: no element by position
  std::size_t max_text_bytes_ = 0;
  std::string text_field_;
};

struct ParseOptions {
  // Which members are built.
  Shape shape;
  // Values a text may hold: every scalar, array, object and member name
  // counts one, skipped or built. One more fails the parse with "more than N
  // values", where it stands.
  std::size_t max_values = std::numeric_limits<std::size_t>::max();
  // A store of many entries read without holding them all: the container
  // reached from the root through the member names `entries_at` (none: the
  // root itself; members the shape skips lead nowhere, nor does an array's
  // element) hands each of its entries to `each` once complete, built
  // to its shape, and keeps none of them; it stays in the tree empty, where
  // it ends. An object's entry is its member; an array's element comes
  // under an empty name with name_end 0. Unset: everything is kept. The
  // bounds above hold for the whole text. An error from `each` fails the
  // parse with it, unless the text turns out not to be JSON within the
  // bounds (that error comes first); later entries are then read and
  // dropped unseen.
  std::vector<std::string> entries_at;
  std::function<Result<void>(Member entry)> each;
};

// `values`, when given, is set to the values the parse went through, whether
// it succeeded or not: what it cost.
Result<Value> parse(std::string_view text, const ParseOptions& options, std::size_t* values = nullptr);

// A text read in pieces from where it lies (a file, by offset) by a parse
// that never holds it whole. The parse holds the bytes from the value being
// read on, and inside the container handed over entry by entry (see
// ParseOptions) from the start of the entry being read: what a record reads
// of that entry is positioned in them. At most `max_held` bytes are held
// (the piece read included): a longer value or entry fails the parse with
// "more than N bytes in one value" where it stands. A place no longer held
// is found by reading the text again from its start.
class PieceText {
 public:
  // Fills `into` with the text from byte `offset` on; the bytes read, 0 at
  // the text's end.
  using Source = std::function<Result<std::size_t>(std::uint64_t offset, std::span<char> into)>;

  static constexpr std::size_t kPieceBytes = 64 * 1024;

  PieceText(Source source, std::size_t max_held);

  // Whether the text's value is an array: its first byte past white space
  // is '['. Reads from the start no further than that byte (in small
  // pieces), holding none of it.
  Result<bool> opens_array() const;

  // " at line L column C" for a position `consumed` bytes into the text, as
  // position_suffix gives it for the text held whole (" at byte N" when the
  // text can no longer be read there).
  std::string position_suffix(std::size_t consumed) const;

 private:
  friend Result<Value> parse(PieceText& text, const ParseOptions& options, std::size_t* values);

  // The text's bytes before `offset` are not needed any more.
  void drop_before(std::size_t offset);
  void restart();

  Source source_;
  std::size_t max_held_;
  // Bytes [base_, base_ + held_.size()) of the text.
  std::string held_;
  std::size_t base_ = 0;
  // Of the bytes before base_: the line ends among them, and where the last
  // line begins.
  std::size_t lines_before_ = 0;
  std::size_t line_start_before_ = 0;
};

// parse(text, options, values) for a text read in pieces: the same tree (the
// container handed over entry by entry held empty), the same errors at the
// same places, holding no more of the text than PieceText says. Its one
// difference: a number whose exponent is past 2^31 - 1 fails with "number out
// of range" (a text held whole reads 1e-9999999999 as 0). An error of the
// source is the parse's error as it is.
Result<Value> parse(PieceText& text, const ParseOptions& options, std::size_t* values = nullptr);

}  // namespace vesk::json
