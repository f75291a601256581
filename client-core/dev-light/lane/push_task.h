#pragma once
// The entry of every push of a dev-light lane and the debounced task a
// change signal starts. Pushes of one lane run one at a time, in arrival
// order, under its push lock; the outcome of each is logged by the task and
// recorded as the project's push status, which the health file shows.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "client-core/dev-light/lane/overlay_pusher.h"
#include "client-core/dev-light/lane/push_env.h"
#include "client-core/dev-light/lane/startup_reconcile.h"

namespace vesk::dev_light::lane {

enum class PushErrc { Failed };
constexpr std::string_view error_domain(PushErrc) { return "overlay_pusher::push"; }

// A push that did not fail: its outcome (never Failed) and the manifest hash
// of the tree its last walk measured (none when no walk ran).
struct PushReport {
  PushOutcome outcome;
  std::optional<std::string> observed_tree_hash;
};

// Runs one push of `lane` once every earlier push of it has ended, and
// records its status. The push first opens the lane's root (made when
// missing, unless skip_resolve: then a missing root has nothing to push) and
// judges the folder it holds against the lane's protected folders; a
// refusal is PushOutcome::Rejected "protected-overlap: <root> vs <entry>"
// and nothing is read, sent or written. The cycle then works in that very
// folder (OverlayPusher::push_folder). A Failed push comes back as an error
// whose message is its text. Callers: the push task (false, false), the
// start-up reconcile (true, false), the pre-align checkpoint (true, true).
boost::asio::awaitable<Result<PushReport>> push_now(OverlayPusher& lane, PushEnv env,
                                                    bool skip_resolve, bool always_announce);

// The push entry the start-up reconcile retries: push_now with skip_resolve
// set and always_announce clear, a failure as PushOutcome::Failed.
ReconcilePush reconcile_push_entry(PushEnv env);

// Sets the project's push status to "[{project}] {outcome's display}",
// followed by " ({n} file(s) held back unjudged by the credential rules'
// bounds: see the log)" while its walk holds such files back, and by
// " (1 file held back for a credential it holds: {reason})" or " ({n} files
// held back for credentials they hold: {first reason}, and {n-1} more: see
// the log)" while it holds back files for what they hold: what stays home
// is never shown as "no change" alone. A lane without
// a status table records nothing.
void record_push_status(const OverlayPusher& lane, const PushOutcome& outcome);

// The task of the doorbell ring that took the lane's generation to
// `generation`: waits the lane's quiet time, ends silently when a later ring
// came meanwhile (that ring's task pushes), else pushes and logs the outcome.
boost::asio::awaitable<void> push_task(std::shared_ptr<OverlayPusher> lane, PushEnv env, std::uint64_t generation);

// Rings the lane's doorbell and starts its push task, detached, on
// `executor`.
void ring_and_push(const std::shared_ptr<OverlayPusher>& lane, const PushEnv& env,
                   const boost::asio::any_io_executor& executor);

}  // namespace vesk::dev_light::lane
