/*
 * Parses one document and checks its compact text: names sorted, 2.50 shortened, the newline still
 * escaped.
 */
#include <gtest/gtest.h>
#include "json/core/reader.h"
#include "json/core/writer.h"
TEST(Smoke, RoundTrip) {
  auto v = vesk::json::parse(R"({"b":[1,-2,"x\ny",2.50],"a":true,"A":null,"c":{}})");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(vesk::json::write_compact(*v), R"({"A":null,"a":true,"b":[1,-2,"x\ny",2.5],"c":{}})");
}
