#pragma once
// Everything a turn decides before the tool runs: where it works, which
// further folders, permission mode and tools it gets, and its exact argument
// list and input line. Nothing in the payload is relied on; every path and
// grant is tested against the start-up settings, and the first failed test
// refuses the command before any process exists.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "host-agent/agentic-turn/granted_folder.h"
#include "host-agent/agentic-turn/payload.h"
#include "host-agent/coding-agent/config.h"
#include "platform/fd/unique_fd.h"

namespace vesk::llm_agentic {

enum class TurnErrc {
  Refused,          // a path, grant or model test failed
  AuthorityDenied,  // permission mode outside the allowed ones (logged at WARN)
};
constexpr std::string_view error_domain(TurnErrc) { return "llm_agentic"; }

struct TurnPlan {
  // The projects folder joined with the id, as the turn names it in logs.
  std::filesystem::path project_dir;
  // The project folder with its links resolved by the trusted walk, as
  // checked to lie below the projects folder: the folder the tool's
  // arguments grant. Nothing when no folder is there (a link to nothing included):
  // the turn then fails as a folder that is missing, and nothing starts.
  std::optional<std::filesystem::path> working_dir;
  // That folder as judged, held open (O_PATH) from the judgement to the
  // start: the tool starts in it, not at its name. Set with working_dir.
  std::shared_ptr<const platform::fd::UniqueFd> working_folder;
  // The further folders asked for, each judged and resolved, in order.
  std::vector<GrantedFolder> grants;
  std::string permission_mode;
  std::vector<std::string> kept_tools;
  std::vector<std::string> dropped_tools;  // logged at WARN when not empty
};

// The tests in order; the error's message is the command's whole failure
// message. For AuthorityDenied the detail (a std::string) is the text that
// the WARN line carries.
Result<TurnPlan> plan_turn(const coding_agent::AgenticTurnConfig& config, const LlmAgenticTurnPayload& payload);

// Backslashes to "/", then Unicode lower case; only for comparing folders.
std::string normalize_path(std::string_view path);

// The tool's arguments, in the order the tool is driven by. Each granted
// folder is passed as the folder it was judged to be.
std::vector<std::string> build_argv(const LlmAgenticTurnPayload& payload, const std::filesystem::path& project_dir,
                                    const std::vector<GrantedFolder>& grants, double default_budget_usd,
                                    std::uint32_t default_max_turns, std::string_view kept_tools,
                                    std::string_view permission_mode);

// The one line the tool reads on standard input, with its line feed.
std::string build_input_line(std::string_view user_message);

}  // namespace vesk::llm_agentic
