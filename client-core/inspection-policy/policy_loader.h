#pragma once
// Loading the inspection policy from the "inspection" section of the
// configuration file into the shared handle. Fail-closed: whenever the file
// exists but cannot be used, the disabled policy goes in force until the file
// is valid again; no earlier good policy is kept.

#include <cstdint>
#include <filesystem>

#include "base/error/result.h"
#include "client-core/inspection-policy/policy_handle.h"
#include "client-core/inspection-policy/policy_lists.h"

namespace vesk::inspect {

// Largest configuration file read. The operator edits it by hand; anything
// near this size is not a configuration.
inline constexpr std::uint64_t kConfigFileMaxBytes = 1024 * 1024;

// Blocking (reads the file; run it on the blocking pool), but never waits on
// the file itself. Replaces the policy in force and returns:
// - success when the file is missing (disabled policy, nothing logged) or was
//   read (its policy; a warning when its set of generic deny patterns is new);
// - an I/O core error when the file cannot be read or is not UTF-8, and when
//   the name holds a symbolic link (not followed), a named pipe or anything
//   else that is not a regular file, or a file over kConfigFileMaxBytes;
// - an unknown-kind core error "config d'ispezione non applicabile (<reason>):
//   ispezione DISABILITATA ... finche' il file non torna valido" when it is not
//   JSON, has no "inspection" member, or the section does not read.
Result<void> load_inspection_policy(const std::filesystem::path& config_path,
                                    InspectionPolicyHandle& handle,
                                    const EnvLookup& env = process_env);

// The session's first load: logs a failure as "initial policy reload failed:
// ... — defaulting to enabled=false", then "policy di ispezione caricata" with
// the path, whether the file exists and the flag now in force.
void load_inspection_policy_at_start(const std::filesystem::path& config_path,
                                     InspectionPolicyHandle& handle,
                                     const EnvLookup& env = process_env);

// One step of the periodic reload: loads, and logs a failure as "policy reload
// failed: ..." (every time: a file that stays broken keeps saying so).
void reload_inspection_policy(const std::filesystem::path& config_path,
                              InspectionPolicyHandle& handle, const EnvLookup& env = process_env);

}  // namespace vesk::inspect
