// The startup reconcile: which outcomes end it, which are retried, the
// pauses between attempts and the lines it logs.

#include "client-core/dev-light/lane/startup_reconcile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime/sleep.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_async.h"

namespace vesk::dev_light::lane {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::run_async;

// Sleeps end at once; the asked durations are recorded.
class RecordingSleeper final : public runtime::Sleeper {
 public:
  const Clock& clock() const override { return clock_; }
  // Records whole seconds, cut down by the cast, so a pause of 1.5 s would show as 1. The fake
  // clock moves by the full duration, so whoever reads clock() afterwards sees the pause as
  // passed.
  boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) override {
    pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    clock_.advance(d);
    co_return;
  }
  std::vector<long> pauses;

 private:
  FakeClock clock_;
};

// The outcomes the push entry gives, in order (the last one repeats).
struct Script {
  // Must hold at least one outcome: with none, size() - 1 wraps round to the largest value and
  // next_outcome would index past the end.
  std::vector<PushOutcome> outcomes;
  std::size_t calls = 0;
};

// Takes the shared_ptr by value, so the coroutine's own frame keeps the script alive until it
// ends.
boost::asio::awaitable<PushOutcome> next_outcome(std::shared_ptr<Script> script) {
  // calls goes on counting after the index stops at the last outcome: with a single outcome, the
  // eighth call still reads index 0 and leaves calls at 8.
  const std::size_t at = std::min(script->calls++, script->outcomes.size() - 1);
  co_return script->outcomes[at];
}

PushOutcome failed(std::string text) { return {PushOutcome::Failed{std::move(text)}}; }

constexpr char kPushedLine[] =
    "dev-light startup reconcile pushed work surviving a restart \u2192 non-promotable draft";
constexpr char kNothingLine[] =
    "dev-light startup reconcile: nothing to push (no pin to resume, workspace matches the pinned base, or a live "
    "doorbell already pushed it)";
constexpr char kExhaustedLine[] =
    "dev-light startup reconcile exhausted retries \u2014 a live edit will re-trigger the push";
// Only the start of the line; the cases append the failure text, the project and the attempt
// number, counted from 1.
constexpr char kFailedLine[] = "dev-light startup reconcile attempt failed, retrying: ";

// The "eight failures" case fixes the whole schedule: the pauses double from 2 to 32 seconds, then
// stay at 60 instead of reaching 64. Eight attempts leave seven pauses, as none follows the last
// one. Its nine lines are eight failures and the exhausted line.
TEST(StartupReconcile, RetriesFailuresAndUnsettledTreesWithGrowingPausesAndStopsAtAFinalOutcome) {
  const std::string hash(64, 'c');
  const struct {
    const char* name;
    std::vector<PushOutcome> outcomes;
    std::size_t pushes;
    std::vector<long> pauses;
    std::vector<std::string> lines;  // each appears exactly once
    int reconcile_lines;             // all the reconcile's lines
  } cases[] = {
      {"no pin: nothing to push", {{PushOutcome::NoChange{}}}, 1, {}, {kNothingLine}, 1},
      {"three failures, then pushed",
       {failed("boom"), failed("boom"), failed("boom"), {PushOutcome::Pushed{hash, std::nullopt, 1}}},
       4,
       {2, 4, 8},
       {std::string(kFailedLine) + "boom project=p1 attempt=1", std::string(kFailedLine) + "boom project=p1 attempt=2",
        std::string(kFailedLine) + "boom project=p1 attempt=3",
        std::string(kPushedLine) + " project=p1 draft=" + hash.substr(0, 12)},
       4},
      {"eight failures",
       {failed("down")},
       8,
       {2, 4, 8, 16, 32, 60, 60},
       {std::string(kFailedLine) + "down project=p1 attempt=8", std::string(kExhaustedLine) + " project=p1 attempts=8"},
       9},
      {"rejected",
       {{PushOutcome::Rejected{"too big"}}},
       1,
       {},
       {"dev-light startup reconcile REJECTED pre-push (not retrying): too big project=p1"},
       1},
      {"unsettled, then blocked",
       {{PushOutcome::Deferred{"moving"}}, {PushOutcome::Blocked{"recover"}}},
       2,
       {2},
       {"dev-light startup reconcile deferred (unstable tree), retrying: moving project=p1 attempt=1"},
       1},
      {"base drifted", {{PushOutcome::BaseDrifted{"7", hash}}}, 1, {}, {}, 0},
  };
  for (const auto& c : cases) {
    auto lane = std::make_shared<OverlayPusher>("p1", "/w/p1/workspace", std::nullopt);
    auto script = std::make_shared<Script>(Script{c.outcomes});
    // The lambda captures the script but not the lane, so that the count of the lane's owners at
    // the end is not raised by the test itself.
    ReconcilePush push = [script](OverlayPusher& pushed) {
      EXPECT_EQ(pushed.project(), "p1");
      return next_outcome(script);
    };
    RecordingSleeper sleeper;
    LogCapture log;
    run_async(startup_reconcile(lane, push, sleeper));

    EXPECT_EQ(script->calls, c.pushes) << c.name;
    EXPECT_EQ(sleeper.pauses, c.pauses) << c.name;
    for (const std::string& line : c.lines) EXPECT_EQ(log.count(line), 1) << c.name << "\n" << log.text();
    // Counts by the prefix the lines share, which catches a line the case does not list: "eight
    // failures" names two of its nine, and "base drifted" expects none.
    EXPECT_EQ(log.count("dev-light startup reconcile"), c.reconcile_lines) << c.name << "\n" << log.text();
    // The reconcile was handed a share of the lane; once it has ended, only the test's own may be
    // left.
    EXPECT_EQ(lane.use_count(), 1) << c.name;
  }
}

}  // namespace
}  // namespace vesk::dev_light::lane
