#pragma once
// The startup/resume reconcile of a dev-light lane: work saved while no
// agent watched the workspace, or that a push could not deliver before a
// restart, is pushed when the lane starts instead of waiting for the next
// edit. Only a workspace that already carries a base pin is pushed (the
// push entry is called with skip_resolve set); a failed or unsettled push
// is retried with growing pauses, eight attempts in all. The dev-light
// lanes run it once per module record (see lanes.h).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "client-core/dev-light/lane/overlay_pusher.h"

// Included by the lanes' header, so the sleeper is only named.
namespace vesk::runtime {
class Sleeper;
}

namespace vesk::dev_light::lane {

inline constexpr int kStartupReconcileAttempts = 8;
inline constexpr std::chrono::seconds kStartupReconcileFirstPause{2};
inline constexpr std::chrono::seconds kStartupReconcileLongestPause{60};

// One push of the lane through its push entry with skip_resolve set and
// always_announce clear, under the lane's push lock; a failure comes back
// as PushOutcome::Failed with its text.
using ReconcilePush = std::function<boost::asio::awaitable<PushOutcome>(OverlayPusher&)>;

// Pushes `lane` with `push` until an outcome needs no retry (Pushed,
// NoChange, Rejected, BaseDrifted, Blocked), retrying after Deferred or
// Failed: pauses of 2, 4, 8, 16, 32, 60 and 60 s on `sleeper` between the
// eight attempts, none after the last, which logs "dev-light startup
// reconcile exhausted retries — a live edit will re-trigger the push".
// Keeps the lane alive until it ends; `sleeper` must outlive it.
boost::asio::awaitable<void> startup_reconcile(std::shared_ptr<OverlayPusher> lane, ReconcilePush push,
                                               runtime::Sleeper& sleeper);

}  // namespace vesk::dev_light::lane
