#include "client-core/dev-light/lane/push_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <variant>

#include "base/log/log.h"
#include "base/runtime/sleep.h"
#include "client-core/dev-light/base/shown_path.h"
#include "platform/fd/unique_fd.h"
#include "client-core/dev-light/lane/materialize.h"
#include "client-core/dev-light/rules/held_root.h"
#include "platform/fs/fs.h"
#include "client-core/dev-light/lane/push_cycle.h"
#include "client-core/dev-light/lane/push_status.h"

namespace vesk::dev_light::lane {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kLogTarget = "vesk_drovane_client_core::overlay_pusher";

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

// The workspace root of one push, held open for the whole of it.
struct HeldRoot {
  platform::fd::UniqueFd fd;  // empty: the root is missing and was not made
  std::filesystem::path name;  // the folder named through `fd`
};

// Reaches the lane's root by the trusted way and holds it, judged against
// the protected folders as held (the lane's own check when it was built is
// stale by now): a name the developer or anyone else re-pointed since is
// refused before anything is read or written, and the root held belongs to
// the user the way belongs to, whom every read and write of the push is
// done as. `make_missing`: a missing root is made below the folder held
// above it, as the push materialising a base into it needs; otherwise a
// missing root is held as nothing. A few short system calls, made on the
// push's own thread like the pin's read.
Result<HeldRoot> hold_root(const std::filesystem::path& root, const rules::ProtectedSources& sources,
                           bool make_missing) {
  Result<rules::HeldRoot> held =
      rules::hold_workspace_root(root, sources, make_missing ? rules::MissingRoot::Make : rules::MissingRoot::Leave);
  if (!held) {
    if (held.error().is(rules::HeldRootErrc::Missing) && !make_missing) return HeldRoot{};
    return std::move(held).error();
  }
  if (!held->root) return HeldRoot{};
  std::filesystem::path name = platform::fs::descriptor_path(held->root.get());
  return HeldRoot{std::move(held->root), std::move(name)};
}

// The push's folder, set on the lane for the cycle and cleared however the
// cycle ends.
class PushRootScope {
 public:
  PushRootScope(OverlayPusher& lane, std::filesystem::path held) : lane_(lane) {
    lane_.set_push_root_locked(std::move(held));
  }
  ~PushRootScope() { lane_.set_push_root_locked({}); }
  PushRootScope(const PushRootScope&) = delete;
  PushRootScope& operator=(const PushRootScope&) = delete;

 private:
  OverlayPusher& lane_;
};

// The cycle, in the root as this push holds and judged it. A root refused
// as protected is a local refusal, like the overlay's own; a missing root
// that a push without a pin may not make has nothing to push.
awaitable<PushOutcome> cycle_in_held_root(OverlayPusher& lane, const PushEnv& env, bool skip_resolve,
                                          bool always_announce) {
  Result<HeldRoot> held = hold_root(lane.workspace_root(), lane.protected_roots(), !skip_resolve);
  if (!held.ok()) {
    if (held.error().is(rules::RulesErrc::ProtectedOverlap) || held.error().is(rules::HeldRootErrc::Untrusted)) {
      co_return PushOutcome{PushOutcome::Rejected{held.error().message()}};
    }
    co_return PushOutcome{PushOutcome::Failed{held.error().message()}};
  }
  if (!held->fd) co_return PushOutcome{PushOutcome::NoChange{}};
  const PushRootScope scope(lane, held->name);
  auto cycling = push_cycle(lane, env, skip_resolve, always_announce);
  co_return co_await std::move(cycling);
}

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

void record_push_status(const OverlayPusher& lane, const PushOutcome& outcome) {
  const auto& table = lane.links().push_status;
  if (!table) return;
  table->set(lane.project(), "[" + lane.project() + "] " + outcome.display());
}

awaitable<Result<PushReport>> push_now(OverlayPusher& lane, PushEnv env, bool skip_resolve,
                                       bool always_announce) {
  auto locking = lane.push_lock.lock();
  runtime::LockGuard pushing = co_await std::move(locking);

  auto clearing = clear_observed(lane);
  co_await std::move(clearing);
  auto cycling = cycle_in_held_root(lane, env, skip_resolve, always_announce);
  PushOutcome outcome = co_await std::move(cycling);
  auto copying = copy_observed(lane);
  std::optional<std::string> observed = co_await std::move(copying);
  record_push_status(lane, outcome);
  pushing.unlock();

  if (auto* failed = std::get_if<PushOutcome::Failed>(&outcome.value)) {
    co_return Error(PushErrc::Failed, std::move(failed->text));
  }
  co_return PushReport{std::move(outcome), std::move(observed)};
}

awaitable<void> push_task(std::shared_ptr<OverlayPusher> lane, PushEnv env, std::uint64_t generation) {
  try {
    auto sleeping = env.sleeper.sleep_for(lane->debounce());
    co_await std::move(sleeping);
  } catch (const boost::system::system_error&) {
    co_return;  // the runtime is stopping
  }
  if (lane->doorbell_generation() != generation) co_return;
  auto pushing = push_now(*lane, env, false, false);
  Result<PushReport> result = co_await std::move(pushing);
  log_outcome(*lane, result);
}

void ring_and_push(const std::shared_ptr<OverlayPusher>& lane, const PushEnv& env,
                   const boost::asio::any_io_executor& executor) {
  const std::uint64_t generation = lane->ring_doorbell();
  boost::asio::co_spawn(executor, push_task(lane, env, generation), boost::asio::detached);
}

}  // namespace vesk::dev_light::lane
