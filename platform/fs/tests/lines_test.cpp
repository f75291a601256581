#include "platform/fs/lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/fd/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace vesk::platform::fs {
namespace {

using vesk::testing::TempDir;

enum class TakerErrc { Damaged };
constexpr std::string_view error_domain(TakerErrc) { return "lines_test"; }

struct Outcome {
  std::vector<std::string> lines;  // handed on, in their order, numbered from 1
  std::string torn;
  std::uint64_t whole_bytes = 0;
  std::string error;  // empty: read through
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  out << "lines [";
  for (const std::string& line : o.lines) out << '"' << line << "\" ";
  return out << "] torn \"" << o.torn << "\" whole " << o.whole_bytes << " error \"" << o.error << '"';
}

// The store's side: a line "bad" is damage; a line "head" names a form
// whose lines after it are bounded by `rest`.
struct Store {
  Store(std::optional<LineBounds> rest, LinesReader& reader) : rest(rest), reader(&reader) {}

  std::optional<LineBounds> rest;
  LinesReader* reader;
  std::vector<std::string> taken;

  TakeLine taker() {
    return [this](std::string_view line, std::size_t number) -> Result<void> {
      EXPECT_EQ(number, taken.size() + 1);
      if (line == "bad") return Error(TakerErrc::Damaged, "line " + std::to_string(number) + ": damaged");
      if (line == "head" && rest) reader->bound_rest(*rest);
      taken.emplace_back(line);
      return ok();
    };
  }

  Outcome outcome(const Result<LinesRead>& read) const {
    Outcome o;
    o.lines = taken;
    if (read.ok()) {
      o.torn = read->torn;
      o.whole_bytes = read->whole_bytes;
    } else {
      o.error = read.error().message();
    }
    return o;
  }
};

struct Case {
  const char* name;
  std::string bytes;
  LineBounds bounds;
  std::optional<LineBounds> rest;  // the bounds a line "head" names
  Outcome expected;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all{
      {"an empty file", "", {100, 8}, {}, {{}, "", 0, ""}},
      {"whole lines", "a\nbb\n", {100, 8}, {}, {{"a", "bb"}, "", 5, ""}},
      {"an empty line is a line", "a\n\nb\n", {100, 8}, {}, {{"a", "", "b"}, "", 5, ""}},
      {"a torn last line is held back, never handed on", "a\nbb", {100, 8}, {}, {{"a"}, "bb", 2, ""}},
      {"zeros a crash left after the last line", std::string("a\n") + std::string(3, '\0'), {100, 8}, {},
       {{"a"}, std::string(3, '\0'), 2, ""}},
      {"a torn line alone", "abc", {100, 8}, {}, {{}, "abc", 0, ""}},
      {"a damaged middle line ends the read with the store's own error", "a\nbad\nc\n", {100, 8}, {},
       {{"a"}, "", 0, "line 2: damaged"}},
      {"a damaged last line is damage, not a torn one", "a\nbad\n", {100, 8}, {}, {{"a"}, "", 0, "line 2: damaged"}},
      {"a torn last line that would be damaged is still torn", "a\nbad", {100, 8}, {}, {{"a"}, "bad", 2, ""}},
      {"a line at its bound", "a\n12345678\n", {100, 8}, {}, {{"a", "12345678"}, "", 11, ""}},
      {"a line over its bound", "a\n123456789\nc\n", {100, 8}, {}, {{"a"}, "", 0, "line 2 longer than 8 bytes"}},
      {"a torn last line over the bound", "a\n123456789", {100, 8}, {}, {{"a"}, "", 0, "line 2 longer than 8 bytes"}},
      {"a file at its bound", "a\nb\n", {4, 8}, {}, {{"a", "b"}, "", 4, ""}},
      {"a file over its bound", "a\nb\nc", {4, 8}, {}, {{}, "", 0, "larger than 4 bytes"}},
      // A head names its form's bounds for the lines after it: a longer
      // line, a smaller file.
      {"a head widens the lines after it", "head\n1234567890\n", {100, 4}, LineBounds{100, 16},
       {{"head", "1234567890"}, "", 16, ""}},
      {"the lines before the head keep the first bound", "123456789\nhead\n", {100, 4}, LineBounds{100, 16},
       {{}, "", 0, "line 1 longer than 4 bytes"}},
      {"a head narrows the file's bound", "head\nb\nc\nd\n", {100, 8}, LineBounds{8, 8},
       {{"head", "b", "c", "d"}, "", 0, "larger than 8 bytes"}},
      {"a file's bound never widens", "head\nb\nc\n", {6, 8}, LineBounds{100, 8}, {{}, "", 0, "larger than 6 bytes"}},
  };
  return all;
}

// Every case read from a file, and from its bytes in two pieces split at
// every place: the same lines, the same torn line, the same fault. A file
// over its bound is refused before a line is handed on; bytes in hand
// are judged piece by piece.
TEST(LinesReader, EveryFileIsSplitTheSameWayWhereverItsPiecesEnd) {
  TempDir dir;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write("store.jsonl", c.bytes);
    fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    LinesReader reader(c.bounds);
    Store store(c.rest, reader);
    const Result<LinesRead> read = reader.read(fd.get(), store.taker());
    const Outcome from_file = store.outcome(read);
    Outcome expected = c.expected;
    if (c.bytes.size() > c.bounds.file_bytes) expected.lines.clear();
    EXPECT_EQ(from_file, expected);
    if (read.ok()) EXPECT_EQ(read->bytes(), c.bytes.size());

    for (std::size_t split = 0; split <= c.bytes.size(); ++split) {
      SCOPED_TRACE("split at " + std::to_string(split));
      const std::string_view bytes = c.bytes;
      const std::string_view pieces[] = {bytes.substr(0, split), bytes.substr(split)};
      LinesReader again(c.bounds);
      Store in_hand(c.rest, again);
      const Outcome from_pieces = in_hand.outcome(again.read(pieces, in_hand.taker()));
      EXPECT_EQ(from_pieces.error, c.expected.error);
      EXPECT_EQ(from_pieces.torn, c.expected.torn);
      if (c.expected.error.empty()) EXPECT_EQ(from_pieces, c.expected);
    }
  }
}

// The store's own error comes back as it is, and a reader's fault names
// its kind and the line for a store that says it in its own words.
TEST(LinesReader, FaultsKeepTheirKind) {
  TempDir dir;
  const auto read_of = [&](std::string_view bytes, LineBounds bounds) {
    const auto path = dir.write("store.jsonl", bytes);
    fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    LinesReader reader(bounds);
    Store store(std::nullopt, reader);
    return reader.read(fd.get(), store.taker());
  };
  const Result<LinesRead> damaged = read_of("a\nbad\n", {100, 8});
  ASSERT_FALSE(damaged.ok());
  EXPECT_TRUE(damaged.error().is(TakerErrc::Damaged));
  const Result<LinesRead> long_line = read_of("a\nb\n123456789", {100, 8});
  ASSERT_FALSE(long_line.ok());
  ASSERT_TRUE(long_line.error().is(LinesErrc::LineTooLong));
  ASSERT_NE(long_line.error().detail<LongLine>(), nullptr);
  EXPECT_EQ(long_line.error().detail<LongLine>()->number, 3u);
  EXPECT_EQ(long_line.error().detail<LongLine>()->bound, 8u);
  EXPECT_TRUE(read_of("abcdef", {4, 8}).error().is(LinesErrc::TooLarge));

  fd::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  LinesReader reader({100, 8});
  const Result<LinesRead> not_a_file = reader.read(folder.get(), [](std::string_view, std::size_t) { return ok(); });
  ASSERT_FALSE(not_a_file.ok());
  EXPECT_TRUE(not_a_file.error().is(LinesErrc::Read));
}

// A second pass over a file that may have grown since the first reads no
// more lines than the first found, and calls nothing torn.
TEST(LinesReader, ARereadStopsAtTheLinesAsked) {
  TempDir dir;
  const auto path = dir.write("store.jsonl", "a\nb\nc\nd");
  fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  LinesReader reader({100, 8});
  for (const std::size_t max : {std::size_t{0}, std::size_t{2}, std::size_t{3}}) {
    std::vector<std::string> taken;
    const Result<LinesRead> read = reader.read(
        fd.get(),
        [&](std::string_view line, std::size_t) {
          taken.emplace_back(line);
          return ok();
        },
        max);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(taken.size(), max);
    EXPECT_EQ(read->lines, max);
    EXPECT_EQ(read->torn, "");
  }
  Result<std::string> start = LinesReader::start(fd.get(), 3);
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(*start, "a\nb");
  EXPECT_EQ(*LinesReader::start(fd.get(), 100), "a\nb\nc\nd");
  EXPECT_EQ(LinesReader::first_line(fd.get(), 1).value(), std::optional<std::string>("a"));
  EXPECT_EQ(LinesReader::first_line(fd.get(), 0).value(), std::nullopt);

  const auto unended = dir.write("head.jsonl", "abc");
  fd::UniqueFd head(::open(unended.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(LinesReader::first_line(head.get(), 3).value(), std::optional<std::string>("abc"));
  EXPECT_EQ(LinesReader::first_line(head.get(), 2).value(), std::nullopt);
}

}  // namespace
}  // namespace vesk::platform::fs
