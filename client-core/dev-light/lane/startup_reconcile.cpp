/*
 * Repeats a lane's push at start-up until an outcome settles it or the attempts run out. Each
 * round awaits the push entry it was given, logs the outcome and decides from its kind whether
 * another try is owed. Between tries it sleeps for a pause that doubles up to a ceiling. The push
 * lock is taken inside the push entry, so it is not held during the pauses and a live edit can
 * push meanwhile.
 */
#include "client-core/dev-light/lane/startup_reconcile.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "base/log/log.h"
#include "base/runtime/sleep.h"
#include "client-core/dev-light/lane/log_target.h"

namespace vesk::dev_light::lane {
namespace {

// Logs what `outcome` of attempt `attempt` means and says whether another
// attempt is owed.
bool worth_retrying(const OverlayPusher& lane, const PushOutcome& outcome, int attempt) {
  const std::string& project = lane.project();
  if (const auto* pushed = std::get_if<PushOutcome::Pushed>(&outcome.value)) {
    log::info(kLogTarget, "dev-light startup reconcile pushed work surviving a restart \u2192 non-promotable draft",
              {{"project", project}, {"draft", short_prefix(pushed->composed_hash)}});
    return false;
  }
  if (std::holds_alternative<PushOutcome::NoChange>(outcome.value)) {
    log::info(kLogTarget,
              "dev-light startup reconcile: nothing to push (no pin to resume, workspace matches the pinned base, "
              "or a live doorbell already pushed it)",
              {{"project", project}});
    return false;
  }
  if (const auto* rejected = std::get_if<PushOutcome::Rejected>(&outcome.value)) {
    log::warn(kLogTarget, "dev-light startup reconcile REJECTED pre-push (not retrying): " + rejected->text,
              {{"project", project}});
    return false;
  }
  // Deferred and Failed are the only outcomes that ask for another attempt; their warnings carry
  // the attempt number, counted from 1.
  if (const auto* deferred = std::get_if<PushOutcome::Deferred>(&outcome.value)) {
    log::warn(kLogTarget, "dev-light startup reconcile deferred (unstable tree), retrying: " + deferred->text,
              {{"project", project}, {"attempt", attempt}});
    return true;
  }
  if (const auto* failed = std::get_if<PushOutcome::Failed>(&outcome.value)) {
    log::warn(kLogTarget, "dev-light startup reconcile attempt failed, retrying: " + failed->text,
              {{"project", project}, {"attempt", attempt}});
    return true;
  }
  // BaseDrifted, Blocked: the push recorded its own status; nothing to add.
  return false;
}

}  // namespace

boost::asio::awaitable<void> startup_reconcile(std::shared_ptr<OverlayPusher> lane, ReconcilePush push,
                                               runtime::Sleeper& sleeper) {
  std::chrono::seconds pause = kStartupReconcileFirstPause;
  for (int attempt = 1;; ++attempt) {
    auto pushing = push(*lane);
    const PushOutcome outcome = co_await std::move(pushing);
    if (!worth_retrying(*lane, outcome, attempt)) co_return;
    // Tested after the outcome, so a last attempt that settles ends without the exhausted warning,
    // and before the sleep, so no pause follows the final try.
    if (attempt == kStartupReconcileAttempts) {
      log::warn(kLogTarget, "dev-light startup reconcile exhausted retries \u2014 a live edit will re-trigger the push",
                {{"project", lane->project()}, {"attempts", kStartupReconcileAttempts}});
      co_return;
    }
    auto sleeping = sleeper.sleep_for(pause);
    co_await std::move(sleeping);
    // After 32 s the doubled 64 s is cut to 60 s, and it stays there. The seven pauses add up to
    // 182 s, besides the time the pushes take.
    pause = std::min(pause * 2, kStartupReconcileLongestPause);
  }
}

}  // namespace vesk::dev_light::lane
