#include "tests/fake-gateway/fake_gateway.h"

#include <gtest/gtest.h>

namespace vesk::testing {
namespace {

TEST(FakeGatewayPattern, StarMatchesExactlyOneSegment) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"/devices/*/events", "/devices/d1/events", true},
      {"/devices/*/events", "/devices/a%2Fb/events", true},
      {"/devices/*/events", "/devices/a/b/events", false},
      {"/devices/*/events", "/devices/d1/events/", false},
      {"/devices/*/commands/*/complete", "/devices/d/commands/c/complete", true},
      {"/devices/connect", "/devices/connect", true},
      {"/devices/connect", "/devices/connected", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FakeGateway::matches(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
  }
}

}  // namespace
}  // namespace vesk::testing
