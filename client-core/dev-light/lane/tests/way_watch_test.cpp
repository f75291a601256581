// The watch over the ways of refused workspaces: what wakes the supervisor,
// what does not, how often, and that nothing waits once nothing is refused.
#include "client-core/dev-light/lane/way_watch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime/sleep.h"
#include "base/runtime/wake.h"
#include "base/time/clock.h"
#include "tests/support/own_uid.h"
#include "tests/support/temp_dir.h"

namespace vesk::dev_light::lane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WayWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root);
    fs::create_directories(base / "a/b/sibling");
    watch->watch({root});
  }

  // Whether the watch has woken the supervisor, once the events queued by
  // the calls made so far are read (the kernel queues them within the call).
  bool woken() {
    for (int i = 0; i < 3; ++i) {
      io.restart();
      io.poll();
    }
    return wake->take();
  }

  vesk::testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path root = base / "a/b/root";
  boost::asio::io_context io;
  FakeClock clock;
  runtime::FakeSleeper sleeper{clock};
  std::shared_ptr<runtime::WakeSignal> wake = std::make_shared<runtime::WakeSignal>();
  std::shared_ptr<WayWatch> watch = WayWatch::make(io.get_executor(), wake, sleeper);
};

// Each change that can turn the walk's judgement of the way wakes the
// supervisor; the watch stands again (as the next pass re-arms it) before
// each. A change beside the way or inside the root wakes nothing, and what
// does wake is seen afterwards (the watch was alive all along).
TEST_F(WayWatchTest, ChangesOfTheWayWakeTheSupervisorAndOthersDoNot) {
  struct Case {
    const char* name;
    std::function<bool()> change;
    bool wakes;
  };
  const fs::path a = base / "a", b = base / "a/b", aside = base / "a/b/root.mine";
  const std::vector<Case> cases = {
      {"a file made inside the root", [&] { return ::close(::open((root / "f").c_str(), O_CREAT | O_WRONLY, 0600)) == 0; },
       false},
      {"a folder beside the root made", [&] { return ::mkdir((b / "other").c_str(), 0755) == 0; }, false},
      {"a folder beside a step's mode", [&] { return ::chmod((b / "sibling").c_str(), 0777) == 0; }, false},
      {"a step's mode", [&] { return ::chmod(a.c_str(), 0775) == 0; }, true},
      {"the same step's mode put back", [&] { return ::chmod(a.c_str(), 0755) == 0; }, true},
      {"the root's mode", [&] { return ::chmod(root.c_str(), 0777) == 0; }, true},
      {"the root renamed away", [&] { return ::rename(root.c_str(), aside.c_str()) == 0; }, true},
      {"a link standing as the root", [&] { return ::symlink(aside.c_str(), root.c_str()) == 0; }, true},
      {"the link removed", [&] { return ::unlink(root.c_str()) == 0; }, true},
      {"the root put back", [&] { return ::rename(aside.c_str(), root.c_str()) == 0; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.change());
    EXPECT_EQ(woken(), c.wakes);
    // What the pass after a wake-up does: watch anew, after the gap.
    watch->watch({root});
    sleeper.advance(kWayWatchGap);
  }
}

// A step given to another user (a user of this test's own) wakes the
// supervisor too.
TEST_F(WayWatchTest, AStepsOwnerChangedWakesTheSupervisor) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const uid_t other = vesk::testing::own_test_uid(0);
  ASSERT_EQ(::chown((base / "a/b").c_str(), other, other), 0);
  EXPECT_TRUE(woken());
  sleeper.advance(kWayWatchGap);  // the wake-up's gap ends, as a pass would see it
  woken();
}

// A way through a link (root's "/home" leading to "/srv/home") is watched
// where the link leads as well: the workspace put right in the link's
// target folder wakes the supervisor.
TEST_F(WayWatchTest, AWayThroughALinkIsWatchedWhereTheLinkLeads) {
  const fs::path real = base / "srv/home";
  fs::create_directories(real / "dev");
  fs::create_directory_symlink("srv/home", base / "home");  // relative, as root's links often are
  const fs::path through = base / "home/dev/ws";
  watch->watch({through});
  woken();  // the folder and the link just made lie on the new way
  sleeper.advance(kWayWatchGap);
  ASSERT_FALSE(woken());
  ASSERT_EQ(::mkdir((real / "dev/ws").c_str(), 0755), 0);
  EXPECT_TRUE(woken());
  watch->watch({through});
  sleeper.advance(kWayWatchGap);
  ASSERT_EQ(::chmod((real / "dev").c_str(), 0775), 0);
  EXPECT_TRUE(woken());
  watch->watch({through});
  sleeper.advance(kWayWatchGap);
  // The link itself re-pointed.
  ASSERT_EQ(::unlink((base / "home").c_str()), 0);
  EXPECT_TRUE(woken());
  sleeper.advance(kWayWatchGap);  // the wake-up's gap ends, as a pass would see it
  woken();
}

// A ".." after a link climbs from where the link leads, as the walk takes
// the way: "home/../ws" through root's "home" link to "srv/home" is
// "srv/ws", not "ws" beside the link. The workspace put right there wakes
// the supervisor at once.
TEST_F(WayWatchTest, AClimbAfterALinkIsWatchedWhereTheWalkClimbsTo) {
  fs::create_directories(base / "srv/home");
  fs::create_directory_symlink("srv/home", base / "home");
  const fs::path climbing = base / "home/../ws";
  watch->watch({climbing});
  woken();  // the folders and the link just made lie on the new way
  sleeper.advance(kWayWatchGap);
  ASSERT_FALSE(woken());
  // Beside the link, where the text alone would lead: not on the way.
  ASSERT_EQ(::mkdir((base / "ws").c_str(), 0755), 0);
  EXPECT_FALSE(woken());
  ASSERT_EQ(::mkdir((base / "srv/ws").c_str(), 0755), 0);
  EXPECT_TRUE(woken());
  watch->watch({climbing});
  sleeper.advance(kWayWatchGap);
  ASSERT_EQ(::chmod((base / "srv").c_str(), 0775), 0);
  EXPECT_TRUE(woken());
  sleeper.advance(kWayWatchGap);  // the wake-up's gap ends, as a pass would see it
  woken();
}

// A name churned on the way wakes the supervisor once per gap, whatever the
// number of changes.
TEST_F(WayWatchTest, AChurnedNameWakesOncePerGap) {
  const fs::path a = base / "a";
  ASSERT_EQ(::chmod(a.c_str(), 0775), 0);
  EXPECT_TRUE(woken());
  for (int i = 0; i < 50; ++i) ASSERT_EQ(::chmod(a.c_str(), i % 2 == 0 ? 0755 : 0775), 0);
  EXPECT_FALSE(woken());
  sleeper.advance(kWayWatchGap - 1ms);
  EXPECT_FALSE(woken());
  sleeper.advance(1ms);
  EXPECT_TRUE(woken());
  sleeper.advance(kWayWatchGap);
  EXPECT_FALSE(woken());
}

// A pass watches every way before it walks them and then the ways it
// refused: a way put right during the walk wakes the supervisor once the
// refused ways are watched; one refused no more is watched no more.
TEST_F(WayWatchTest, AWayChangedDuringThePassesWalkIsNotMissed) {
  const fs::path other = base / "c/root";
  fs::create_directories(other);
  watch->watch({});
  ASSERT_FALSE(woken());
  watch->prepare({root, other});
  ASSERT_EQ(::chmod((base / "a").c_str(), 0775), 0);  // during the walk
  watch->watch({root});
  EXPECT_TRUE(woken());
  sleeper.advance(kWayWatchGap);
  ASSERT_EQ(::chmod((base / "c").c_str(), 0775), 0);
  EXPECT_FALSE(woken());
}

// With nothing refused nothing is watched, and nothing is left waiting:
// the executor runs out of work.
TEST_F(WayWatchTest, NothingWaitsOnceNothingIsRefused) {
  watch->watch({});
  io.restart();
  io.run_for(5s);
  EXPECT_TRUE(io.stopped());
  ASSERT_EQ(::chmod((base / "a").c_str(), 0775), 0);
  EXPECT_FALSE(wake->pending());
}

}  // namespace
}  // namespace vesk::dev_light::lane
