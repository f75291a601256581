#pragma once
// One push of a dev-light lane: a preview session, the workspace tied to a
// canonical base (the pinned one; else the latest, pinned over a workspace
// that holds files or materialised into an empty one), then checkpoint
// rides until one reaches a result that needs no new attempt. Runs only
// under the lane's push lock (push_now).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "client-core/dev-light/lane/overlay_pusher.h"
#include "client-core/dev-light/lane/push_env.h"

namespace vesk::dev_light::lane {

// Rides per push before the push is deferred.
inline constexpr int kRideAttempts = 3;

// Owner: the workspace folder, its owner or that identity could not be had
// for a read or write below the root ("workspace owner: <text>").
enum class PushCycleErrc { BaseManifest, Owner };
constexpr std::string_view error_domain(PushCycleErrc) { return "push_cycle"; }

// The cycle first reaches the lane's root by the trusted way and holds it
// (rules::hold_workspace_root against the lane's protected folders; made
// where missing unless `skip_resolve`), and sets it as the lane's push root
// for the cycle: everything below it is read and written through that
// folder, as the user it belongs to. A root refused there (a step someone
// else could re-point, a protected folder) ends the push as Rejected with
// the refusal's text; a missing root a push may not make, as NoChange.
// Never fails as a call: every failure is `Failed` with its text. A base
// manifest is used only when its files, its declared hash and the hash it
// was fetched for agree: "canonical-base/{hash} does not match its own files
// (declares {declared}, its files give {computed})", "canonical-base/{hash}
// holds another base (its files give {computed})".
// `skip_resolve` (the start-up reconcile, the pre-align checkpoint) also
// makes a workspace without a pin end the push at once with NoChange, before
// any request.
boost::asio::awaitable<PushOutcome> push_cycle(OverlayPusher& lane, const PushEnv& env,
                                               bool skip_resolve, bool always_announce);

}  // namespace vesk::dev_light::lane
