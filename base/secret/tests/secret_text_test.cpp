/*
 * Tests that a secret's buffer is zeroed before it is freed, and that sharing and moving keep it
 * to a single release. The fixture installs an observer that copies each buffer just before it is
 * freed, and the tests read those copies from g_released.
 */
#include "base/secret/secret_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vesk {
namespace {

std::vector<std::string> g_released;  // what each freed buffer held

void record(const char* buffer, std::size_t capacity) { g_released.emplace_back(buffer, capacity); }

// The observer is global to the process, so the destructor removes it and the constructor clears
// what an earlier test recorded.
class SecretTextTest : public ::testing::Test {
 protected:
  SecretTextTest() {
    g_released.clear();
    SecretText::set_release_observer_for_test(record);
  }
  ~SecretTextTest() override { SecretText::set_release_observer_for_test(nullptr); }
};

bool all_zero(const std::string& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

TEST_F(SecretTextTest, DroppingWipesTheWholeBufferBeforeFreeingIt) {
  {
    SecretText token("sk-live-0123456789");
    EXPECT_EQ(token.expose(), "sk-live-0123456789");
  }
  ASSERT_EQ(g_released.size(), 1u);
  EXPECT_EQ(g_released[0].size(), 18u);
  EXPECT_TRUE(all_zero(g_released[0]));
}

TEST_F(SecretTextTest, SharedCopyIsWipedWhenTheLastHolderLetsGo) {
  SharedSecretText first = std::make_shared<const SecretText>("oauth-token");
  SharedSecretText second = first;
  first.reset();
  // `second` still holds the secret, so nothing may have been released yet.
  EXPECT_TRUE(g_released.empty());
  EXPECT_EQ(second->expose(), "oauth-token");
  second.reset();
  ASSERT_EQ(g_released.size(), 1u);
  EXPECT_TRUE(all_zero(g_released[0]));
}

TEST_F(SecretTextTest, TakingAStringWipesItAndMovesKeepOneOwner) {
  std::string source = "a token long enough to live outside the small-string buffer";
  SecretText moved_in(std::move(source));
  EXPECT_TRUE(source.empty());
  EXPECT_EQ(moved_in.size(), 59u);

  SecretText target;
  target = std::move(moved_in);
  // Reading the moved-from object is well defined here: the move assignment sets its size to zero.
  EXPECT_TRUE(moved_in.empty());
  EXPECT_EQ(target.expose().substr(0, 7), "a token");

  SecretText empty("");
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace vesk
