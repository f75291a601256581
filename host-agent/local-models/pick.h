#pragma once
// Reading a local model server's JSON answer without building it: the text
// goes through the tokenizer as it arrives, and only the values a reader
// asks for are kept (a listing's names and sizes, an answer's text and
// counts); every other member is skipped unbuilt. Every value, kept or not,
// counts against a bound on how many an answer may have, so an answer of
// small numbers costs no more than its bound however many bytes it has.
//
// What it keeps follows the tree reader's rules: a member given twice counts
// as its last, an integer counts as unsigned only when its text is a
// non-negative integer without fraction or exponent.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error/result.h"

namespace vesk::local_models {

// Where a value sits, one step per level: a member's name (names longer than
// kMaxStepNameBytes are held cut and match nothing) or an element's position.
struct Step {
  bool index = false;
  std::size_t position = 0;
  std::string name;
};
inline constexpr std::size_t kMaxStepNameBytes = 256;
using PathView = std::span<const Step>;

// Whether `path` is exactly the members and positions given: a text names a
// member, a number a position.
bool path_is(PathView path, std::initializer_list<std::string_view> members);

// A value that is not a container.
struct Scalar {
  enum class Kind { String, Unsigned, OtherNumber, Bool, Null };
  Kind kind = Kind::Null;
  std::string_view text;       // String: what was kept of it
  bool whole = true;           // String: all of it was kept
  std::uint64_t unsigned_value = 0;
};

// What a reader asks of an answer.
class PickTarget {
 public:
  virtual ~PickTarget() = default;
  // How many bytes of the string at `path` to keep; 0 keeps none (it is
  // skipped). Asked once per string.
  virtual std::size_t wanted_bytes(PathView path) = 0;
  // A value begins at `path` (an empty path: the whole answer): a container
  // (its members or elements follow, then end) or a scalar.
  virtual void begin(PathView path, bool is_object, bool is_array) = 0;
  virtual void scalar(PathView path, const Scalar& value) = 0;
  virtual void end(PathView path) = 0;
};

// One answer's text, fed as it arrives. Errors: LocalModelsErrc::NotJson
// (with the tokenizer's reason) or LocalModelsErrc::TooLarge ("more than N
// JSON values").
class StreamPicker {
 public:
  StreamPicker(PickTarget& target, std::size_t max_values);
  ~StreamPicker();
  StreamPicker(const StreamPicker&) = delete;
  StreamPicker& operator=(const StreamPicker&) = delete;

  Result<void> feed(std::string_view bytes);
  // The end of the text: fails when the value is incomplete.
  Result<void> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::local_models
