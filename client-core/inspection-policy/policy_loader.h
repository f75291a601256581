#pragma once
// Reading the "inspection" section of the configuration file. Fail-closed:
// whenever the file exists but cannot be used, the disabled policy is what
// goes in force until the file is valid again; no earlier good policy is
// kept. The asynchronous load that puts the result in force is in
// policy_reload_task.h.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "client-core/inspection-policy/inspection_policy.h"
#include "client-core/inspection-policy/policy_lists.h"

namespace vesk::inspection_policy {

// Largest configuration file read. The operator edits it by hand; anything
// near this size is not a configuration.
inline constexpr std::uint64_t kConfigFileMaxBytes = 1024 * 1024;

// What one read of the configuration file yields: the policy to put in force
// and, when the file could not be used, why.
struct PolicyRead {
  InspectionPolicy policy = InspectionPolicy::disabled();
  std::optional<Error> failure;
};

// Reads the file (small and local) and never waits on it. The policy is
// - the disabled policy with no failure when the file is missing;
// - the file's policy when it was read;
// - the disabled policy with an I/O core error when the file cannot be read
//   or is not UTF-8, and when the name holds a symbolic link (not followed),
//   a named pipe or anything else that is not a regular file, or a file over
//   kConfigFileMaxBytes;
// - the disabled policy with an unknown-kind core error "config d'ispezione
//   non applicabile (<reason>): ispezione DISABILITATA ... finche' il file
//   non torna valido" when it is not JSON, has no "inspection" member, or the
//   section does not read.
PolicyRead read_policy_file(const std::filesystem::path& config_path, const EnvLookup& env);

// Logs the warning about generic deny patterns when `incoming` has some and
// their set differs from that of `in_force`, so an unchanged file does not
// repeat it at every reload.
void warn_generic_patterns(const std::vector<std::string>& incoming, const std::vector<std::string>& in_force);

}  // namespace vesk::inspection_policy
