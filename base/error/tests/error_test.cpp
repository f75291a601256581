/*
 * Exercises error propagation, the cause chain and typed details, using a small enumeration as the
 * component's codes.
 */
#include "base/error/result.h"

#include <gtest/gtest.h>

namespace {
enum class SampleErrc { Broken = 1, Other = 2 };
constexpr std::string_view error_domain(SampleErrc) { return "sample"; }

vesk::Result<int> parse(bool good) {
  if (!good) return vesk::Error(SampleErrc::Broken, "broken input");
  return 7;
}

vesk::Result<int> twice(bool good) {
  // parse(false) leaves here with its Error; otherwise v is 7 and the result 14.
  VESK_ASSIGN_OR_RETURN(int v, parse(good));
  return v * 2;
}
}  // namespace

TEST(Error, ContextKeepsCodeAndChainsCauses) {
  auto r = twice(false);
  ASSERT_FALSE(r.ok());
  // r.error() is a const reference here, so context() copies the error and r keeps its own.
  auto outer = r.error().context("drovane-client init: load failed");
  EXPECT_TRUE(outer.is(SampleErrc::Broken));
  EXPECT_FALSE(outer.is(SampleErrc::Other));
  EXPECT_EQ(outer.report(),
            "Error: drovane-client init: load failed\n\nCaused by:\n    0: broken input\n");
  EXPECT_EQ(twice(true).value(), 14);
}

TEST(Error, DetailIsTypedAndStaysInTheCause) {
  struct Delay {
    int seconds;
  };
  const auto inner = vesk::Error(SampleErrc::Broken, "slow down").with_detail(Delay{30});
  ASSERT_NE(inner.detail<Delay>(), nullptr);
  EXPECT_EQ(inner.detail<Delay>()->seconds, 30);
  // The stored type must match exactly: asking for an int gives null, not a conversion.
  EXPECT_EQ(inner.detail<int>(), nullptr);
  EXPECT_EQ(vesk::Error(SampleErrc::Broken, "plain").detail<Delay>(), nullptr);

  // The outer error gets no detail of its own, so a caller has to walk cause() to reach the delay.
  const auto outer = inner.context("reconnect");
  EXPECT_EQ(outer.detail<Delay>(), nullptr);
  ASSERT_NE(outer.cause()->detail<Delay>(), nullptr);
  EXPECT_EQ(outer.cause()->detail<Delay>()->seconds, 30);
}
