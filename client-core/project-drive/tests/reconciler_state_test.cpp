/*
 * Checks the in-memory side of the reconciler: its starting values, the keys that separate one
 * file from another, the memory charged for reading a state, and the waits after a failed upload.
 * The functions under test take their clock as an argument, so the tests set or advance a
 * FakeClock and compare exact times without sleeping.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "client-core/project-drive/reconciler_state.h"

namespace vesk::project_drive {
namespace {

using namespace std::chrono;

TEST(ReconcilerState, ANewReconcilerIsEmptyWithTheMinuteInterval) {
  const ProjectDriveReconciler r = new_reconciler();
  EXPECT_EQ(r.scan_interval, seconds(60));
  EXPECT_FALSE(r.journal_dir.has_value());
  EXPECT_TRUE(r.first_seen.empty() && r.shipped.empty() && r.backoff.empty() && r.journals.empty() &&
              r.resume_cursors.empty());
  EXPECT_FALSE(r.backlog_pending);
  EXPECT_FALSE(r.progress_made);
  EXPECT_EQ(r.last_module_set_revision, 0u);

  auto root = platform::fs::HeldFolder::open_by_name("/");
  ASSERT_TRUE(root.ok());
  // Setting the folder a second time replaces the first, so "b" remains.
  const ProjectDriveReconciler j =
      set_journal_dir(set_journal_dir(new_reconciler(), root->below("a")), root->below("b"));
  ASSERT_TRUE(j.journal_dir.has_value());
  EXPECT_EQ(j.journal_dir->path(), std::filesystem::path("/b"));
}

TEST(ReconcilerState, KeysTellProjectsRootsAndPathsApart) {
  // Run together, the three keys all read "abcx.png". They stay apart only because project, root
  // and path are compared as separate fields.
  ProjectDriveReconciler r = new_reconciler();
  record_shipment(r, FileKey{"ab", "c", "x.png"}, FileStamp{1, 1}, "s1", false);
  record_shipment(r, FileKey{"a", "bc", "x.png"}, FileStamp{2, 2}, "s2", false);
  record_shipment(r, FileKey{"a", "b", "cx.png"}, FileStamp{3, 3}, "s3", false);
  EXPECT_EQ(r.shipped.size(), 3u);
  EXPECT_EQ(r.shipped.at(FileKey{"a", "bc", "x.png"}).sha256, "s2");
  EXPECT_EQ((FileKey{"a", "bc", "x.png"}).watch(), (WatchKey{"a", "bc"}));
}

// What a state read is charged before it reads, from its file's size,
// covers what the state and its walk's stamps then hold, whatever the
// lengths of its paths and whether its text was written with white space
// or without.
TEST(ReconcilerState, AStateReadIsChargedAtLeastWhatItHolds) {
  const FakeClock clock{std::chrono::system_clock::time_point(hours(24 * 365 * 54))};
  // 15 and 16 lie on either side of the length up to which libstdc++ keeps a string inside its
  // object; beyond it, a path costs a heap block too.
  for (const std::size_t path_length : {1, 10, 15, 16, 24, 29, 40, 64, 100, 400, 4000}) {
    SCOPED_TRACE(path_length);
    WatchState state;
    SkipMap settled;
    for (int i = 0; i < 1000; ++i) {
      std::string path = std::to_string(i);
      // Padding goes in front, so the number at the end keeps the paths distinct: 7 at length 10
      // is nine 'p's and a 7. A number longer than the length asked for stays whole.
      path.insert(0, path_length > path.size() ? path_length - path.size() : 0, 'p');
      record_shipped(state, path, std::string(64, 'a'), 1000 + i, 1700000000000 + i, clock);
      settled.emplace(path, FileStamp{static_cast<std::uint64_t>(1000 + i), 1700000000000 + i});
    }
    const std::uint64_t held = kept_state_bytes(state, &settled);
    EXPECT_LE(held, watch_state_memory(serialize_watch_state(state).size()));
    EXPECT_LE(held, watch_state_memory(json::to_text(state).size()));
  }
}

TEST(Backoff, RejectionsDoubleFromOneMinuteUpToFifteen) {
  FakeClock clock;
  clock.advance(hours(1));
  // The wait is 60 s doubled once per earlier failure: 3 give 480 s, 4 would give 960 s and are
  // held at 900 s. With 31, the product no longer fits in 32 bits and the cap must still hold.
  const std::pair<std::uint32_t, seconds> cases[] = {
      {0, seconds(60)}, {1, seconds(120)}, {2, seconds(240)}, {3, seconds(480)}, {4, seconds(900)}, {9, seconds(900)},
      {31, seconds(900)},
  };
  for (const auto& [previous, delay] : cases) {
    const BackoffEntry e = backoff_after_failure(clock, 12, -3, previous);
    EXPECT_EQ(e.retry_at - clock.steady_now(), delay) << previous;
    EXPECT_EQ(e.attempt, previous + 1) << previous;
    EXPECT_EQ(e.stamp(), (FileStamp{12, -3}));
    EXPECT_EQ(retry_in_s(e, clock), static_cast<std::uint64_t>(delay.count()));
  }
}

TEST(Backoff, RateLimitsWaitTheRetryAfterUpToFifteenMinutes) {
  FakeClock clock;
  const std::pair<std::uint64_t, seconds> cases[] = {
      {0, seconds(0)},
      {30, seconds(30)},
      {900, seconds(900)},
      {3600, seconds(900)},
      {std::numeric_limits<std::uint64_t>::max(), seconds(900)},
  };
  for (const auto& [retry_after, delay] : cases) {
    // Five earlier failures would already mean 900 s by doubling, yet a server asking for 30 s
    // gets 30 s. The attempt is still counted.
    const BackoffEntry e = backoff_after_rate_limit(clock, 1, 2, 5, retry_after);
    EXPECT_EQ(e.retry_at - clock.steady_now(), delay) << retry_after;
    EXPECT_EQ(e.attempt, 6u);
  }
}

TEST(Backoff, TheCountSaturatesAndRetryInCountsDown) {
  FakeClock clock;
  constexpr std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
  // One more would wrap to 0, and the waits would start again from the shortest.
  EXPECT_EQ(backoff_after_failure(clock, 0, 0, top).attempt, top);
  EXPECT_EQ(backoff_after_rate_limit(clock, 0, 0, top, 30).attempt, top);

  const BackoffEntry e = backoff_after_failure(clock, 0, 0, 0);
  clock.advance(milliseconds(500));
  EXPECT_EQ(retry_in_s(e, clock), 59u);  // whole seconds, cut down
  clock.advance(milliseconds(59000));
  EXPECT_EQ(retry_in_s(e, clock), 0u);
  // 4.5 s past the retry time; the unsigned result must stay 0 and not wrap.
  clock.advance(seconds(5));
  EXPECT_EQ(retry_in_s(e, clock), 0u);
}

}  // namespace
}  // namespace vesk::project_drive
