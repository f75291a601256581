#pragma once
// The settings of the coding-agent feature (turns of the outside `claude`
// tool inside a workspace's projects), read once at start from the command
// line and the environment. The feature exists only when a workspace root
// is configured; the record is then built once, never changed, and shared
// by every turn without locking. A value that does not read falls back to
// its default silently: reading cannot fail.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret/secret_text.h"

namespace vesk::coding_agent {

inline constexpr std::string_view kDefaultTools = "Edit Read Write Glob Grep TodoWrite";
inline constexpr std::string_view kDefaultPermissionMode = "plan";
inline constexpr std::uint32_t kDefaultMaxTurns = 20;
inline constexpr double kDefaultMaxBudgetUsd = 5.0;
inline constexpr std::chrono::milliseconds kDefaultTurnTimeout{600000};

// An environment variable's value when it is set and valid UTF-8 (an empty
// value is set); production passes platform::env::get_unicode.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct AgenticTurnConfig {
  std::filesystem::path workspace_root;
  // Further folders a turn may reach, as configured (empty: none).
  std::vector<std::string> allowed_dirs;
  // The tool to run: a name looked up on PATH or a path. CLAUDE_BIN, used
  // unchanged even when empty; else "claude".
  std::string claude_bin;
  std::string default_tools{kDefaultTools};
  std::string default_permission_mode{kDefaultPermissionMode};
  // Tools a turn may grant at most.
  std::vector<std::string> tool_ceiling;
  std::vector<std::string> allowed_permission_modes;
  // Absolute folders a turn must never reach; the agent's own folder last.
  std::vector<std::string> protected_dirs;
  // Empty: turns have no time limit.
  std::optional<std::chrono::milliseconds> turn_timeout = kDefaultTurnTimeout;
  // Not range-checked here; a turn cuts it.
  double max_budget_usd = kDefaultMaxBudgetUsd;
  // The coding-agent token taken from the environment at start; handed only
  // to the tool's environment, never logged. Null when none.
  SharedSecretText oauth_token;
  // Not range-checked here; a turn clamps it.
  std::uint32_t max_turns = kDefaultMaxTurns;
};

// Builds the record from the command-line values and the environment, read
// in this order: VESK_VLLM_MAX_TURNS, VESK_VLLM_MAX_BUDGET_USD, CLAUDE_BIN,
// VESK_VLLM_TOOL_CEILING, VESK_VLLM_ALLOWED_PERMISSION_MODES,
// VESK_VLLM_PROTECTED_DIRS, VESK_VLLM_TURN_TIMEOUT_MS. The folder of the
// running program is appended to the protected folders when it can be found.
AgenticTurnConfig read_config(std::filesystem::path workspace_root, std::vector<std::string> allowed_dirs,
                              SharedSecretText oauth_token, const EnvLookup& env);

// Tool names separated by white space (any Unicode white space), except
// inside parentheses: "Bash(git status) Read" gives "Bash(git status)" and
// "Read"; an unclosed "(" keeps the rest of the text in one name.
std::vector<std::string> parse_tool_list(std::string_view text);

// Pieces split at ',', ' ' and TAB, each trimmed of white space; empty
// pieces dropped.
std::vector<std::string> parse_permission_modes(std::string_view text);

// Pieces split at ':', each trimmed; only those that then start with '/'
// are kept (a drive path falls apart into pieces that do not).
std::vector<std::string> parse_protected_dirs(std::string_view text);

// The variable that carries the coding-agent token to the tool.
inline constexpr std::string_view kTokenVariable = "CLAUDE_CODE_OAUTH_TOKEN";
// Where the tool keeps its login when not in its home: handed to the tool,
// and one of the agent's own places.
inline constexpr std::string_view kLoginFolderVariable = "CLAUDE_CONFIG_DIR";

// Wipes every kTokenVariable entry of a child's environment ("NAME=value"
// entries): for the copy made for a start, once the child has it.
void wipe_token_entries(std::vector<std::string>& environment) noexcept;

// The first `count` characters (Unicode scalar values) of `text`, never cut
// inside a character, without any mark. Ill-formed bytes count as one
// character each.
std::string truncate_chars(std::string_view text, std::size_t count);

// The number rules of the settings above: decimal digits with one optional
// leading '+'; nothing for anything else or a value out of range.
std::optional<std::uint32_t> parse_max_turns(std::string_view text);
// The usual text of a 64-bit float ("5", "+2.5", "-1", "1e1", "inf").
std::optional<double> parse_budget(std::string_view text);
// Milliseconds; "0" gives no limit, anything unreadable the default.
std::optional<std::chrono::milliseconds> parse_turn_timeout(const std::optional<std::string>& text);

}  // namespace vesk::coding_agent
