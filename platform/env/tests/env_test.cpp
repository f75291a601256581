/*
 * Checks how reads treat unset, empty and non-UTF-8 values, and that removal accepts an absent
 * name but refuses a malformed one.
 */
#include "platform/env/env.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vesk::platform::env {
namespace {

using vesk::testing::ScopedEnv;

TEST(Env, GetDistinguishesUnsetEmptyAndNonUnicode) {
  ScopedEnv unset("VESK_ENV_TEST", std::nullopt);
  EXPECT_EQ(get("VESK_ENV_TEST"), std::nullopt);
  {
    ScopedEnv empty("VESK_ENV_TEST", "");
    EXPECT_EQ(get_unicode("VESK_ENV_TEST"), "");
  }
  {
    // In UTF-8 the byte E9 starts a three-byte sequence and nothing follows it here, so get
    // returns the bytes and get_unicode returns nothing.
    ScopedEnv latin1("VESK_ENV_TEST", std::string("caf\xE9"));
    EXPECT_EQ(get("VESK_ENV_TEST"), std::string("caf\xE9"));
    EXPECT_EQ(get_unicode("VESK_ENV_TEST"), std::nullopt);
  }
}

TEST(Env, RemoveUnsetsAndToleratesMissingNames) {
  ScopedEnv set("VESK_ENV_TEST", "secret");
  ASSERT_TRUE(remove("VESK_ENV_TEST").ok());
  EXPECT_EQ(get("VESK_ENV_TEST"), std::nullopt);
  EXPECT_TRUE(remove("VESK_ENV_TEST").ok());
  // A name holding "=" skips the erasing step and is refused by unsetenv.
  auto bad = remove("A=B");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("A=B"), std::string::npos);
}

}  // namespace
}  // namespace vesk::platform::env
