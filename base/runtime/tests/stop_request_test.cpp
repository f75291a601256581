#include <gtest/gtest.h>

#include <chrono>

#include "base/runtime/stop_request.h"
#include "base/time/clock.h"

namespace vesk::runtime {
namespace {

using namespace std::chrono_literals;

// The stop's time runs from the first request: a wait inside it gets what
// it asks while the stop has room, what is left before the kept-back end
// once it has not, and nothing past that; a later request moves nothing.
TEST(StopRequest, AWaitInsideTheStopEndsBeforeItsKeptBackEnd) {
  FakeClock clock;
  StopRequest stop(clock, 10s, 2s);
  EXPECT_FALSE(stop.requested());
  EXPECT_EQ(stop.left(), 10s);
  EXPECT_EQ(stop.bound(4s), 4s);

  clock.advance(30s);  // time before the request does not count
  stop.request();
  EXPECT_TRUE(stop.requested());
  EXPECT_TRUE(stop.event().is_set());
  struct Case {
    std::chrono::milliseconds since_request;
    std::chrono::milliseconds left;
    std::chrono::milliseconds bound_of_4s;
  };
  std::chrono::milliseconds passed = 0ms;
  for (const Case& c : {Case{0ms, 10000ms, 4000ms}, Case{3000ms, 7000ms, 4000ms}, Case{5500ms, 4500ms, 2500ms},
                        Case{7500ms, 2500ms, 500ms}, Case{8000ms, 2000ms, 0ms}, Case{9900ms, 100ms, 0ms},
                        Case{12000ms, 0ms, 0ms}}) {
    SCOPED_TRACE(c.since_request.count());
    clock.advance(c.since_request - passed);
    passed = c.since_request;
    if (c.since_request == 3000ms) stop.request();  // changes nothing
    EXPECT_EQ(stop.left(), c.left);
    EXPECT_EQ(stop.bound(4s), c.bound_of_4s);
  }
}

}  // namespace
}  // namespace vesk::runtime
