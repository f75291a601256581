/*
 * Tests that wiping reaches the bytes it should and no others, by reading the memory back
 * afterwards.
 */
#include "base/secret/wipe.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vesk {
namespace {

bool all_zero(const char* p, std::size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == '\0'; });
}

TEST(WipeString, ZeroesTheWholeCapacityOfLongAndShortTexts) {
  // Common standard libraries keep 5 characters inside the string object and put 64 on the heap,
  // so both kinds of buffer are covered.
  for (std::size_t length : {std::size_t{5}, std::size_t{64}}) {
    std::string text(length, 'k');
    text.resize(2);  // a shorter text over a longer one's bytes
    const char* buffer = text.data();
    const std::size_t capacity = text.capacity();
    wipe_string(text);
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(text.data(), buffer) << length;  // same allocation, still owned
    // The extra byte is the terminator's place after the capacity.
    EXPECT_TRUE(all_zero(buffer, capacity + 1)) << length;
  }
}

TEST(WipeMemory, ZeroesTheRangeAndAcceptsAnEmptyOne) {
  char bytes[8] = {'s', 'e', 'c', 'r', 'e', 't', '!', '!'};
  // Bytes 0 and 7 stay outside the range to show an overrun on either side.
  wipe_memory(bytes + 1, 6);
  EXPECT_EQ(bytes[0], 's');
  EXPECT_TRUE(all_zero(bytes + 1, 6));
  EXPECT_EQ(bytes[7], '!');
  wipe_memory(nullptr, 0);
  wipe_memory(bytes, 0);
  EXPECT_EQ(bytes[0], 's');
}

}  // namespace
}  // namespace vesk
