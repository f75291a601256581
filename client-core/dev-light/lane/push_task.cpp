/*
 * Takes a change signal to a logged and recorded push. A ring raises the lane's generation and
 * starts a detached task; after the quiet time, the task goes on only if its generation is still
 * the latest. The push itself runs under the lane's push lock, which covers clearing the observed
 * hash, the cycle, reading the hash back and recording the status. The start-up reconcile enters
 * at the same locked push without the quiet time, and gets failures back as outcomes instead of
 * errors.
 */
#include "client-core/dev-light/lane/push_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <utility>
#include <variant>

#include "base/log/log.h"
#include "base/runtime/blocking.h"
#include "base/runtime/memory.h"
#include "base/runtime/sleep.h"
#include "client-core/dev-light/lane/log_target.h"
#include "client-core/dev-light/lane/push_cycle.h"
#include "client-core/dev-light/lane/push_status.h"
#include "client-core/health/health_snapshot.h"

namespace vesk::dev_light::lane {
namespace {

using boost::asio::awaitable;

// Without this reset, a push that ends before any walk would report the hash an earlier push had
// measured.
awaitable<void> clear_observed(OverlayPusher& lane) {
  auto locking = lane.observed_tree_hash.lock.lock();
  runtime::LockGuard guard = co_await std::move(locking);
  lane.observed_tree_hash.value.reset();
}

awaitable<std::optional<std::string>> copy_observed(OverlayPusher& lane) {
  auto locking = lane.observed_tree_hash.lock.lock();
  runtime::LockGuard guard = co_await std::move(locking);
  co_return lane.observed_tree_hash.value;
}

// A failed push arrives as an error, since push_now turns a Failed outcome into one before it
// returns. The visit therefore deals with outcomes of pushes that did not fail, and its last
// branch completes the set of alternatives.
void log_outcome(const OverlayPusher& lane, const Result<PushReport>& result) {
  const std::string& project = lane.project();
  if (!result.ok()) {
    log::warn(kLogTarget, "dev-light overlay push failed: " + result.error().message(), {{"project", project}});
    return;
  }
  std::visit(
      [&](const auto& o) {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, PushOutcome::Pushed>) {
          log::info(kLogTarget, "dev-light overlay pushed \xE2\x86\x92 non-promotable draft",
                    {{"project", project}, {"draft", short_prefix(o.composed_hash)}});
        } else if constexpr (std::is_same_v<O, PushOutcome::NoChange>) {
          log::info(kLogTarget, "dev-light overlay push: no change", {{"project", project}});
        } else if constexpr (std::is_same_v<O, PushOutcome::Deferred>) {
          log::warn(kLogTarget, "dev-light overlay deferred (unstable tree): " + o.text, {{"project", project}});
        } else if constexpr (std::is_same_v<O, PushOutcome::Rejected>) {
          log::warn(kLogTarget, "dev-light overlay REJECTED pre-push: " + o.text, {{"project", project}});
        } else if constexpr (std::is_same_v<O, PushOutcome::BaseDrifted>) {
          log::warn(kLogTarget,
                    "dev-light base drift \xE2\x80\x94 checkpoint secured; manual rebase required (further pushes "
                    "paused until the developer rebases)",
                    {{"project", project}, {"sandbox_version", o.sandbox_version}});
        } else if constexpr (std::is_same_v<O, PushOutcome::Blocked>) {
          log::warn(kLogTarget, "dev-light checkpoint blocked (recover): " + o.text, {{"project", project}});
        } else {
          log::warn(kLogTarget, "dev-light overlay push failed: " + o.text, {{"project", project}});
        }
      },
      result->outcome.value);
}

// Takes `env` by value, so that the suspended frame does not depend on the caller's copy. The
// error push_now made of a failure is turned back into a Failed outcome here, because the
// reconcile loop decides on a retry from the outcome alone.
awaitable<PushOutcome> reconcile_once(OverlayPusher& lane, PushEnv env) {
  auto pushing = push_now(lane, env, true, false);
  Result<PushReport> result = co_await std::move(pushing);
  if (!result.ok()) co_return PushOutcome{PushOutcome::Failed{result.error().message()}};
  co_return std::move(result->outcome);
}

}  // namespace

ReconcilePush reconcile_push_entry(PushEnv env) {
  // Not a coroutine itself: each call's frame takes its own copy of `env`.
  return [env](OverlayPusher& lane) { return reconcile_once(lane, env); };
}

// The two notes are independent and can both follow the outcome. With 1 unjudged file and 3 held
// for credentials, the text ends in "(1 file held back unjudged ...)" and then "(3 files held back
// for credentials they hold: <first>, and 2 more: see the log)". A project that stands refused
// keeps its refusal, since the table ignores this call then.
void record_push_status(const OverlayPusher& lane, const PushOutcome& outcome) {
  const auto& table = lane.links().push_status;
  if (!table) return;
  std::string status = "[" + health::shown_project_id(lane.project()) + "] " + outcome.display();
  if (const std::size_t held = lane.held_unjudged().size(); held > 0) {
    status += " (" + std::to_string(held) + (held == 1 ? " file" : " files") +
              " held back unjudged by the credential rules' bounds: see the log)";
  }
  if (const std::vector<std::string>& held = lane.held_credentials(); !held.empty()) {
    status += held.size() == 1 ? " (1 file held back for a credential it holds: " + held.front() + ")"
                               : " (" + std::to_string(held.size()) + " files held back for credentials they hold: " +
                                     held.front() + ", and " + std::to_string(held.size() - 1) +
                                     " more: see the log)";
  }
  table->set(lane.project(), std::move(status));
}

awaitable<Result<PushReport>> push_now(OverlayPusher& lane, PushEnv env, bool skip_resolve,
                                       bool always_announce) {
  // Held until the explicit unlock below. The next push of this lane clears the observed hash as
  // soon as it gets the lock, so the copy must be taken before the release.
  auto locking = lane.push_lock.lock();
  runtime::LockGuard pushing = co_await std::move(locking);

  auto clearing = clear_observed(lane);
  co_await std::move(clearing);
  auto cycling = push_cycle(lane, env, skip_resolve, always_announce);
  // Kept past this point (the status, a retry's wait, the caller's error)
  // only as shown: a server's answer quoted at length is cut here.
  PushOutcome outcome = co_await std::move(cycling);
  outcome = kept_outcome(std::move(outcome));
  auto copying = copy_observed(lane);
  std::optional<std::string> observed = co_await std::move(copying);
  // Recorded while the lock is still held, so that statuses land in the order the pushes ran and
  // an older outcome cannot overwrite a newer one.
  record_push_status(lane, outcome);
  pushing.unlock();
  // The base's manifest and the workspace's snapshot were freed in hundreds
  // of thousands of small blocks, and the status is recorded: handed back
  // while the lane sleeps.
  boost::asio::post(env.blocking, [] { runtime::hand_back_memory(); });

  // The text may be moved out only now, after the status has been built from it.
  if (auto* failed = std::get_if<PushOutcome::Failed>(&outcome.value)) {
    co_return Error(PushErrc::Failed, std::move(failed->text));
  }
  co_return PushReport{std::move(outcome), std::move(observed)};
}

// The shared pointer held in the frame keeps the lane alive through the sleep and the push, as
// nobody awaits this detached task.
awaitable<void> push_task(std::shared_ptr<OverlayPusher> lane, PushEnv env, std::uint64_t generation) {
  try {
    auto sleeping = env.sleeper.sleep_for(lane->debounce());
    co_await std::move(sleeping);
  } catch (const boost::system::system_error&) {
    co_return;  // the runtime is stopping
  }
  // If rings 5 and 6 fall within one quiet time, task 5 wakes, finds 6 and ends, and task 6
  // pushes. The check is made once: a ring during the push does not stop it, but starts a task of
  // its own that waits for the push lock if need be.
  if (lane->doorbell_generation() != generation) co_return;
  auto pushing = push_now(*lane, env, false, false);
  Result<PushReport> result = co_await std::move(pushing);
  log_outcome(*lane, result);
}

void ring_and_push(const std::shared_ptr<OverlayPusher>& lane, const PushEnv& env,
                   const boost::asio::any_io_executor& executor) {
  // The ring comes before the spawn, so the task carries the number of its own ring and not
  // whichever is current when it first runs.
  const std::uint64_t generation = lane->ring_doorbell();
  boost::asio::co_spawn(executor, push_task(lane, env, generation), boost::asio::detached);
}

}  // namespace vesk::dev_light::lane
