#pragma once
// Loading the inspection policy into the shared handle: once at the
// session's start and then every 10 s, so that an edited configuration file
// takes effect without a restart. The file (at most 1 MiB, refused when it is
// not a regular file, so a read never waits on a pipe or device) is read on
// the calling task's own thread: a trip to the blocking pool would cost two
// thread wake-ups every 10 s for a read of a few hundred bytes. The handle's
// lock is taken only to compare and to swap. Include only from async code.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>

#include "base/error/result.h"
#include "base/runtime/sleep.h"
#include "base/runtime/sync.h"
#include "client-core/inspection-policy/policy_handle.h"
#include "client-core/inspection-policy/policy_lists.h"

namespace vesk::inspection_policy {

inline constexpr std::chrono::seconds kReloadInterval{10};

// Reads the file (read_policy_file) and puts what it
// yields in force, warning first about new generic deny patterns. Returns
// the read's failure, if any: the policy in force is then the disabled one.
boost::asio::awaitable<Result<void>> load_inspection_policy(std::filesystem::path config_path,
                                                            InspectionPolicyHandle& handle, EnvLookup env = process_env);

// The session's first load: logs a failure as "initial policy reload failed:
// ... — defaulting to enabled=false", then "policy di ispezione caricata" with
// the path, whether the file exists and the flag now in force.
boost::asio::awaitable<void> load_inspection_policy_at_start(std::filesystem::path config_path,
                                                             InspectionPolicyHandle& handle, EnvLookup env = process_env);

// One step of the periodic reload: loads, and logs a failure as "policy
// reload failed: ..." (every time: a file that stays broken keeps saying so).
boost::asio::awaitable<void> reload_inspection_policy(std::filesystem::path config_path,
                                                      InspectionPolicyHandle& handle, EnvLookup env = process_env);

// Forever, until `stop` is set: waits 10 s, then reloads. The first reload
// comes 10 s after the start; loads never overlap. Ends quietly on stop.
boost::asio::awaitable<void> inspection_policy_reload_task(std::filesystem::path config_path,
                                                           SharedInspectionPolicy handle,
                                                           runtime::Sleeper& sleeper,
                                                           runtime::StopRequest& stop, EnvLookup env = process_env);

}  // namespace vesk::inspection_policy
