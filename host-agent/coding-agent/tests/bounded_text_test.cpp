/*
 * Feeds BoundedText streams cut into awkward pieces and checks that it keeps just the first bytes,
 * ends them on a whole character, and still refuses a stream that is invalid UTF-8 anywhere.
 */
#include "host-agent/coding-agent/bounded_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vesk::coding_agent {
namespace {

// Feeds `pieces` into a BoundedText keeping `keep` bytes.
std::optional<std::string> read(std::size_t keep, const std::vector<std::string>& pieces) {
  BoundedText text(keep);
  for (const auto& p : pieces) text.feed(p);
  // The view refers to the local BoundedText, so it is copied into a string before returning.
  const auto whole = text.text();
  return whole ? std::optional<std::string>(*whole) : std::nullopt;
}

TEST(BoundedText, KeepsTheBeginningAndJudgesTheWholeStream) {
  struct Case {
    const char* name;
    std::size_t keep;
    std::vector<std::string> pieces;
    // Nothing means the stream was refused; "" is a valid stream that brought no bytes.
    std::optional<std::string> text;
  } cases[] = {
      {"short", 64, {"ab", "c"}, "abc"},
      {"cut at the limit", 4, {"abcdef"}, "abcd"},
      // "é" is C3 A9; a cut inside it goes back to the character before.
      {"cut inside a character", 4, {"abc\xC3\xA9"}, "abc"},
      {"a character split between pieces", 64, {"a\xE2\x82", "\xAC!"}, "a\xE2\x82\xAC!"},
      {"one byte at a time", 64, {"\xF0", "\x9F", "\x98", "\x80"}, "\xF0\x9F\x98\x80"},
      {"invalid first", 64, {"\xFF", "ok"}, std::nullopt},
      // Past the kept bytes the stream is still checked.
      {"invalid beyond the kept bytes", 4, {"abcdef", std::string(1000, 'x'), "\xC0\xAF"}, std::nullopt},
      {"ends inside a character", 64, {"a\xE2\x82"}, std::nullopt},
      {"a surrogate split between pieces", 64, {"a\xED", "\xA0\x80"}, std::nullopt},
      {"a lead byte followed by no continuation", 64, {"a\xE2", "b"}, std::nullopt},
      {"empty", 64, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.keep, c.pieces), c.text);
  }
}

TEST(BoundedText, AFloodIsHeldToTheKeptBytes) {
  BoundedText text(64 * 1024);
  const std::string piece(16 * 1024, 'e');
  // The first 4 pieces of 16 KiB fill the 64 KiB limit and the other 4092 must add nothing. The
  // text is ASCII, so the cut falls between characters and the kept size is exact.
  for (int i = 0; i < 4096; ++i) text.feed(piece);  // 64 MiB
  EXPECT_EQ(text.kept_bytes(), 64u * 1024u);
  ASSERT_TRUE(text.text().has_value());
  EXPECT_EQ(text.text()->size(), 64u * 1024u);
}

}  // namespace
}  // namespace vesk::coding_agent
