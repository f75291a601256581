#pragma once
// The local, administrator-edited rules of the remote inspection commands,
// read from the "inspection" section of the agent's configuration file.

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::inspection_policy {

struct InspectionPolicy {
  // Master switch: while false every inspection command is refused.
  bool enabled = false;
  // Programs exec may run: a name, a full path, or a name with fixed leading arguments.
  std::vector<std::string> allowed_commands;
  // Root folders for exec, fs-read and fs-write, %NAME% references already expanded.
  std::vector<std::string> allowed_paths;
  std::vector<std::string> allowed_probe_targets;
  // Inspection commands admitted per 60-second window, all kinds together.
  std::uint32_t max_per_minute = 30;
  // Substrings refused in any exec argument (case-sensitive).
  std::vector<std::string> arg_deny_patterns;
  std::uint64_t max_read_bytes = 10000000;

  // What a section read from the file starts from: the key defaults.
  static InspectionPolicy section_defaults() { return InspectionPolicy{}; }

  // In force before the first load and after every failed one. Its numbers are
  // zero, not the key defaults: nothing was read, so nothing is granted.
  static InspectionPolicy disabled() {
    InspectionPolicy p;
    p.max_per_minute = 0;
    p.max_read_bytes = 0;
    return p;
  }

  friend bool operator==(const InspectionPolicy&, const InspectionPolicy&) = default;
};

}  // namespace vesk::inspection_policy
