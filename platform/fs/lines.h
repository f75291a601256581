#pragma once
// The one reader of a store kept as lines (a head line first, then one
// record a line, each appended whole): it reads the held file within a
// byte bound set before the read, splits it at line ends and hands each
// whole line and its number to the store. A last line without its line end
// is what an append cut short by a crash leaves: it is never handed on,
// and the read says what it was (LinesRead::torn); a line longer than its
// bound, the torn last one too, ends the read. Whether a whole line is
// damaged is the store's to say: the first error its taker returns ends
// the read, passed on as it is.
//
//   LinesReader reader({kMaxFileBytes, kMaxLineBytes});
//   Result<LinesRead> read = reader.read(fd, [&](std::string_view line, std::size_t number) -> Result<void> { ... });

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/result.h"

namespace vesk::platform::fs {

enum class LinesErrc {
  Read,         // the file could not be read: the system's text, or "not a regular file"
  TooLarge,     // the file holds more than its bound: "larger than N bytes"
  LineTooLong,  // a line is longer than its bound: "line N longer than B bytes" (detail: LongLine)
};
constexpr std::string_view error_domain(LinesErrc) { return "platform::fs::lines"; }

// The detail of LineTooLong, for a store that says it in its own words.
struct LongLine {
  std::size_t number = 0;  // the line's, the first being 1
  std::size_t bound = 0;
};

struct LineBounds {
  std::uint64_t file_bytes = 0;
  std::size_t line_bytes = 0;  // without its line end
};

// What a read found besides the lines it handed on.
struct LinesRead {
  std::size_t lines = 0;          // whole lines handed on
  std::uint64_t whole_bytes = 0;  // their bytes, line ends included
  std::string torn;               // the bytes after the last line end (at most a line's bound)
  std::uint64_t bytes() const { return whole_bytes + torn.size(); }
};

// Takes the whole line `line` (without its end), the `number`th of the
// file; an error ends the read.
using TakeLine = std::function<Result<void>(std::string_view line, std::size_t number)>;

class LinesReader {
 public:
  static constexpr std::size_t kAllLines = std::numeric_limits<std::size_t>::max();

  explicit LinesReader(LineBounds bounds) : bounds_(bounds), now_(bounds) {}

  // The lines of the open regular file `fd` from its start (its offset is
  // neither used nor moved), at most `max_lines` of them: a read that stops
  // there reports no torn line. Bytes past the file's bound, however the
  // file grows while read, are never read.
  Result<LinesRead> read(int fd, const TakeLine& take, std::size_t max_lines = kAllLines);
  // The same over bytes already in hand, in the pieces a read would hand on
  // (a file's bytes in a test, a fuzz target's input).
  Result<LinesRead> read(std::span<const std::string_view> pieces, const TakeLine& take);

  // The bounds of the lines after the one being taken (a head names its
  // form, and the form its bounds); the file's bound only ever narrows. A
  // new read starts from the reader's first bounds.
  void bound_rest(LineBounds bounds);

  // The first bytes of the open file `fd`, at most `count`, its offset not
  // moved: what a store looks at to tell its line shape from an earlier
  // shape read whole.
  static Result<std::string> start(int fd, std::size_t count);
  // The first line of the open file `fd` (without its end; the whole file
  // when it has none) when it is at most `max_bytes`; none when it is
  // longer. Its offset is not moved.
  static Result<std::optional<std::string>> first_line(int fd, std::size_t max_bytes);

 private:
  void begin();
  // Splits the next bytes of the file; `stopped` once max_lines were taken.
  Result<void> feed(std::string_view bytes, const TakeLine& take, std::size_t max_lines, bool& stopped);
  Result<LinesRead> end(bool stopped);

  LineBounds bounds_;
  LineBounds now_;
  std::uint64_t total_ = 0;
  std::string partial_;  // the bytes after the last line end so far
  LinesRead out_;
};

}  // namespace vesk::platform::fs
