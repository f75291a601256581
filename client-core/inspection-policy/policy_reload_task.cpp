/*
 * Moves the policy from the file into the shared handle. The start and the periodic step both go
 * through one load, which reads the file, compares deny patterns with those in force, replaces the
 * policy and then reports any failure; they differ in what they log. The periodic task awaits each
 * reload before it sleeps again. Handles passed by reference must outlive the coroutine that uses
 * them.
 */
#include "client-core/inspection-policy/policy_reload_task.h"

#include <sys/stat.h>

#include "base/log/log.h"
#include "client-core/inspection-policy/log_target.h"
#include "client-core/inspection-policy/policy_loader.h"

namespace vesk::inspection_policy {
namespace {

}  // namespace

// Each call below makes its awaitable first and then awaits it: GCC 12
// mishandles temporaries (argument copies included) inside a co_await
// expression.

boost::asio::awaitable<Result<void>> load_inspection_policy(std::filesystem::path config_path,
                                                            InspectionPolicyHandle& handle, EnvLookup env) {
  PolicyRead read = read_policy_file(config_path, env);
  if (!read.failure) {
    // Warn about generic deny patterns once per change of the set, not at
    // every reload of an unchanged file.
    auto patterns_in_force = [](const InspectionPolicy& p) { return p.arg_deny_patterns; };
    // Has to come before the replacement: afterwards the new patterns would be compared with
    // themselves and the warning would never appear.
    const std::vector<std::string> in_force = co_await handle.read(patterns_in_force);
    warn_generic_patterns(read.policy.arg_deny_patterns, in_force);
  }
  // Runs after a failed read too, when read.policy is the disabled one. Returning the failure
  // before this point would leave the earlier policy in force.
  auto replacing = handle.replace(std::move(read.policy));
  co_await std::move(replacing);
  if (read.failure) co_return std::move(*read.failure);
  co_return ok();
}

boost::asio::awaitable<void> load_inspection_policy_at_start(std::filesystem::path config_path,
                                                             InspectionPolicyHandle& handle, EnvLookup env) {
  // The path is copied, not moved, because it is needed again below for the existence check and
  // the log line.
  auto loading = load_inspection_policy(config_path, handle, std::move(env));
  Result<void> loaded = co_await std::move(loading);
  if (!loaded.ok()) {
    log::warn(kLogTarget,
              "initial policy reload failed: " + loaded.error().message() + " — defaulting to enabled=false");
  }
  struct stat st {};
  // A second look at the name itself, so a dangling link counts as existing. It is for the log
  // alone and does not affect the policy.
  const bool exists = ::lstat(config_path.c_str(), &st) == 0;
  auto enabled = [](const InspectionPolicy& p) { return p.enabled; };
  const bool inspection_enabled = co_await handle.read(enabled);
  log::info(kLogTarget, "policy di ispezione caricata",
            {{"config_path", config_path.string()}, {"esiste", exists}, {"inspection_enabled", inspection_enabled}});
}

boost::asio::awaitable<void> reload_inspection_policy(std::filesystem::path config_path,
                                                      InspectionPolicyHandle& handle, EnvLookup env) {
  auto loading = load_inspection_policy(std::move(config_path), handle, std::move(env));
  Result<void> loaded = co_await std::move(loading);
  if (!loaded.ok()) log::warn(kLogTarget, "policy reload failed: " + loaded.error().message());
}

boost::asio::awaitable<void> inspection_policy_reload_task(std::filesystem::path config_path,
                                                           SharedInspectionPolicy handle,
                                                           runtime::Sleeper& sleeper,
                                                           runtime::StopRequest& stop, EnvLookup env) {
  // The shared pointer held by this coroutine keeps the cell alive across the waits, while sleeper
  // and stop are the caller's to keep. Path and lookup are copied on each round, since the next
  // one needs them again.
  while (co_await runtime::sleep_or_stop(sleeper, kReloadInterval, stop)) {
    auto reload = reload_inspection_policy(config_path, *handle, env);
    co_await std::move(reload);
  }
}

}  // namespace vesk::inspection_policy
