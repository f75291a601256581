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
  auto bad = remove("A=B");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("A=B"), std::string::npos);
}

TEST(Env, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"perch\xC3\xA8 \xE2\x82\xAC \xF0\x9F\x98\x80", true},  // è € 😀
      {"\xC3", false},                                        // truncated
      {"\xC0\xAF", false},                                    // overlong '/'
      {"\xE0\x80\xAF", false},                                // overlong
      {"\xED\xA0\x80", false},                                // surrogate
      {"\xF4\x90\x80\x80", false},                            // above U+10FFFF
      {"\x80", false},                                        // lone continuation
      {"\xE2\x82", false},                                    // truncated at end
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace vesk::platform::env
