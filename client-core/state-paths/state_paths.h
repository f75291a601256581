#pragma once
// Where the agent keeps its state. Everything lives in one tree,
// <root>/Vesk/HostAgent, the root being the `ProgramData` variable when it is
// an absolute path (and valid UTF-8), else /var/lib. Installations of the earlier
// generation kept their state in <root>/Vesk/PrintAgent; when only that tree
// has a configuration file, the agent keeps using it for every state file
// for the life of the process. The two trees are never merged or migrated
// here: a mixture is only reported.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::state_paths {

// The entries that the layout scan and report look at, in report order.
inline constexpr std::string_view kScannedEntries[] = {
    "config.json",    "health.json",          "modules",
    "logs/agent.log", "logs/inspection-audit.log", "drovane-policy-cache.json",
};

// Outcomes of commands the gateway has not taken yet, kept across restarts
// (the client runtime's UnreportedOutcomes).
inline constexpr std::string_view kUnreportedOutcomesFile = "unreported-outcomes.json";

// The ids of the commands that ran on this device, appended before each runs
// (the run journal).
inline constexpr std::string_view kRunJournalFile = "run-journal.jsonl";

struct StateFilePaths {
  std::filesystem::path current;
  std::filesystem::path legacy;
};

// The root folder under which "Vesk" lives.
std::filesystem::path state_root();

// The current and legacy path of a state file name ("logs/agent.log" may name
// a subfolder; the empty name yields the tree folder itself).
StateFilePaths state_file_paths(std::string_view name);

// The current path when `exists` says it exists, else the legacy path when
// that exists, else the current path.
std::filesystem::path program_data_path(std::string_view name,
                                        const std::function<bool(const std::filesystem::path&)>& exists);

// The process-wide legacy decision, computed once on first use: true only
// when the current config.json is not known to exist and the legacy one is.
bool is_legacy_layout();

// The path the agent uses for a state file name. Never fails; touches the
// disk only for the one-time legacy decision.
std::filesystem::path resolve(std::string_view name);

// Result of the layout scan.
struct StateLayout {
  enum class Kind { None, AllCurrent, AllLegacy, Split };
  Kind kind = Kind::None;
  // Only for Split: the entries found in the current tree and in the
  // legacy tree, in table order.
  std::vector<std::string> current;
  std::vector<std::string> legacy;

  // "Nessuno", "TuttoNuovo", "TuttoVecchio", or
  // Spezzato { nuovo: ["config.json"], vecchio: ["health.json"] }.
  std::string debug_text() const;
  bool operator==(const StateLayout&) const = default;
};

// ["a", "b"]: a list of names as the layout log lines print it.
std::string debug_list(const std::vector<std::string>& names);

// Looks at each scanned entry by itself (not at the cached decision) and
// tells in which tree each was found.
StateLayout scan_layout();

struct StateFileLocation {
  std::filesystem::path path;  // the path in use, by the cached legacy decision
  std::string name;
  bool in_current_tree = false;
  bool in_legacy_tree = false;
};

// One row per scanned entry, in table order.
std::vector<StateFileLocation> layout_report();

struct PolicyCache {
  std::filesystem::path path;
  std::uint32_t grace_hours = 24;
};

// `VESK_POLICY_CACHE_PATH` unchanged when set, else the resolved
// "drovane-policy-cache.json"; the grace period is always 24 hours.
PolicyCache policy_cache_path();

// Forgets the cached legacy decision so a test can start a fresh "process".
void reset_legacy_decision_for_test();

}  // namespace vesk::state_paths
