#include "host-agent/agentic-turn/plan.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>

#include "base/text/quote.h"
#include "base/text/unicode_case.h"
#include "base/text/utf8.h"
#include "host-agent/agentic-turn/folder_walk.h"
#include "json/core/writer.h"
#include "platform/fs/own_places.h"
#include "platform/fs/trusted_walk.h"

namespace vesk::llm_agentic {
namespace {

constexpr std::uint32_t kMaxTurnsCap = 100;
constexpr double kBudgetCapUsd = 50.0;

Error refused(std::string text) { return Error(TurnErrc::Refused, "llm.agentic_turn: " + std::move(text)); }
// A project folder judged and held.
struct HeldProject {
  std::filesystem::path path;
  std::shared_ptr<const platform::fd::UniqueFd> folder;
};

// Whether `candidate` is `base` or lies below it, component by component.
bool within(const std::filesystem::path& candidate, const std::filesystem::path& base) {
  auto c = candidate.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++c) {
    if (c == candidate.end() || *c != *b) return false;
  }
  return true;
}

// Characters that have no place in a folder name: C0 and C1 controls and
// DEL (a NUL would cut the folder and the argument that name the project
// short at the start, and the tool would run in the projects folder
// itself), and the invisible ones: format characters (a right-to-left
// override or a zero-width space disguises the folder in logs) and line,
// paragraph and space separators other than the plain space.
bool has_unfit_character(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (c < 0) continue;  // not UTF-8: the payload reader let none through
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    // Characters a display leaves out or draws as nothing: the default
    // ignorable ones (joiners, variation selectors, the combining grapheme
    // joiner, Khmer inherent vowels) and the Hangul fillers and the braille
    // blank, which are letters and symbols by class but show as blank.
    if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return true;
    if (c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0 || c == 0x2800) return true;
    switch (u_charType(c)) {
      case U_FORMAT_CHAR:
      case U_LINE_SEPARATOR:
      case U_PARAGRAPH_SEPARATOR:
        return true;
      case U_SPACE_SEPARATOR:
        if (c != ' ') return true;
        break;
      default:
        break;
    }
  }
  return false;
}

// Where `path` leads now, resolved as the trusted walk resolves it (links
// followed where they stand, a ".." after a link climbing from where it
// led), no step judged: nothing when no folder is there (a link to
// nothing, a plain file, a step that cannot be examined).
std::optional<std::filesystem::path> leads_to(const std::filesystem::path& path) {
  platform::fs::TrustedWalkOptions options;
  options.judge = false;
  options.allow_missing = true;
  Result<platform::fs::TrustedFolder> walked = platform::fs::walk_trusted_folder(path, options);
  if (!walked || !walked->missing.empty()) return std::nullopt;
  return std::move(walked->path);
}

Error escapes(const std::filesystem::path& resolved, const std::filesystem::path& resolved_projects) {
  return refused("projectDir escapes workspaceRoot — candidate=" + resolved.string() +
                 " root=" + resolved_projects.string());
}

// The project folder must lie below the projects folder, both as the walk
// resolves them, or a link in the projects folder would move the tool
// anywhere (and out of sight of the grant checks).
bool inside_projects(const std::filesystem::path& resolved, const std::filesystem::path& resolved_projects) {
  return resolved != resolved_projects && within(resolved, resolved_projects);
}

// The project folder, reached once by the trusted walk for the agent's own
// user and held: the tool is started in the folder held, never by its name
// again, so a folder renamed aside and a link put in its place after the
// judgement cannot move the turn. Whoever can write the projects folder (or
// a folder above it) could do that while the turn runs, and whoever can
// write the project folder could change what the tool works on: so the
// project folder, the projects folder and every folder above them must be
// ones that only the agent's own user (or root) can change, as for a
// module's entry point; folders above the projects folder may be sticky
// (/tmp). It must lie below the projects folder, and be, hold and lie in
// none of the agent's own places. Nothing when no folder is there: the turn
// then fails as for a missing folder.
Result<std::optional<HeldProject>> hold_project_dir(const std::filesystem::path& project_dir,
                                                    const std::filesystem::path& projects) {
  const std::filesystem::path resolved_projects = leads_to(projects).value_or(projects);
  const FolderRoles roles = [&resolved_projects](const std::filesystem::path& folder, bool last) {
    if (last) return FolderRole{"project folder", false};
    if (folder == resolved_projects) return FolderRole{"projects folder", false};
    return FolderRole{"folder", within(resolved_projects, folder)};  // sticky only above the projects folder
  };
  Result<platform::fs::TrustedFolder> walked = walk_owned_folder(project_dir, roles, true);
  if (!walked.ok()) {
    // A name that leads nowhere, or out of the projects folder, is told as
    // such before who may change its way.
    const std::optional<std::filesystem::path> resolved = leads_to(project_dir);
    if (!resolved) return std::optional<HeldProject>();
    if (!inside_projects(*resolved, resolved_projects)) return escapes(*resolved, resolved_projects);
    return refused(walked.error().message());
  }
  if (!walked->missing.empty()) return std::optional<HeldProject>();
  if (!inside_projects(walked->path, resolved_projects)) return escapes(walked->path, resolved_projects);
  if (const platform::fs::SharedOwnPlaces own = platform::fs::installed_own_places()) {
    if (Result<void> checked = own->check(walked->folder.get(), walked->path); !checked.ok()) {
      return refused(checked.error().message());
    }
  }
  return std::optional<HeldProject>(
      HeldProject{std::move(walked->path), std::make_shared<const platform::fd::UniqueFd>(std::move(walked->folder))});
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += sep;
    out += items[i];
  }
  return out;
}

Result<std::vector<GrantedFolder>> check_grants(const coding_agent::AgenticTurnConfig& config,
                                                const std::vector<std::string>& dirs) {
  std::vector<GrantedFolder> grants;
  if (dirs.empty()) return grants;
  for (const auto& d : dirs) {
    if (d.empty() || d.front() != '/') return grant_refused("not-absolute: " + d);
  }
  if (config.allowed_dirs.empty()) return grant_refused("empty-acl-with-request: " + dirs.front());
  for (const auto& d : dirs) {
    if (std::find(config.allowed_dirs.begin(), config.allowed_dirs.end(), d) == config.allowed_dirs.end()) {
      return grant_refused("not-in-acl: " + d);
    }
  }
  for (const auto& d : dirs) {
    VESK_ASSIGN_OR_RETURN(GrantedFolder grant, GrantedFolder::judge(config, d));
    grants.push_back(std::move(grant));
  }
  return grants;
}

}  // namespace

std::string normalize_path(std::string_view path) {
  std::string s(path);
  std::replace(s.begin(), s.end(), '\\', '/');
  return text::to_lower_unicode(s);
}

Result<TurnPlan> plan_turn(const coding_agent::AgenticTurnConfig& config, const LlmAgenticTurnPayload& payload) {
  const auto& root = config.workspace_root;
  if (!root.is_absolute()) {
    return refused("workspaceRoot must be absolute, got " + text::debug_quote(root.string()));
  }
  const std::string& id = payload.project_id;
  if (id.empty() || id.find_first_of("./\\") != std::string::npos || has_unfit_character(id)) {
    return refused("projectId invalid (path traversal hardening): " + text::debug_quote(id));
  }
  TurnPlan plan;
  const std::filesystem::path projects = root / "projects";
  plan.project_dir = projects / id;
  if (!within(plan.project_dir, projects)) {
    return refused("projectDir escapes workspaceRoot — candidate=" + plan.project_dir.string() +
                   " root=" + projects.string());
  }
  VESK_ASSIGN_OR_RETURN(std::optional<HeldProject> held, hold_project_dir(plan.project_dir, projects));
  if (held) {
    plan.working_dir = std::move(held->path);
    plan.working_folder = std::move(held->folder);
  }

  VESK_ASSIGN_OR_RETURN(plan.grants,
                        check_grants(config, payload.additional_allowed_dirs.value_or(std::vector<std::string>{})));

  plan.permission_mode = payload.permission_mode.value_or(std::string(coding_agent::kDefaultPermissionMode));
  const auto& modes = config.allowed_permission_modes;
  if (std::find(modes.begin(), modes.end(), plan.permission_mode) == modes.end()) {
    std::string text = "permission-mode-not-allowed: " + plan.permission_mode + " (allowed: " + join(modes, "|") + ")";
    return Error(TurnErrc::AuthorityDenied, "llm.agentic_turn authority: " + text).with_detail(std::move(text));
  }

  // The model name follows "--model" as its value; one that begins with "-"
  // could be taken by the tool as an option of its own.
  if (!payload.model.empty() && payload.model.front() == '-') {
    return refused("model invalid: " + text::debug_quote(payload.model));
  }

  const auto requested = coding_agent::parse_tool_list(
      payload.allowed_tools ? std::string_view(*payload.allowed_tools) : coding_agent::kDefaultTools);
  for (const auto& tool : requested) {
    const bool allowed =
        std::find(config.tool_ceiling.begin(), config.tool_ceiling.end(), tool) != config.tool_ceiling.end();
    (allowed ? plan.kept_tools : plan.dropped_tools).push_back(tool);
  }
  return plan;
}

std::vector<std::string> build_argv(const LlmAgenticTurnPayload& payload, const std::filesystem::path& project_dir,
                                    const std::vector<GrantedFolder>& grants, double default_budget_usd,
                                    std::uint32_t default_max_turns, std::string_view kept_tools,
                                    std::string_view permission_mode) {
  const std::uint32_t turns = std::clamp<std::uint32_t>(payload.max_turns.value_or(default_max_turns), 1, kMaxTurnsCap);
  double budget = payload.max_budget_usd && *payload.max_budget_usd > 0 ? *payload.max_budget_usd : default_budget_usd;
  if (std::isnan(budget) || budget > kBudgetCapUsd) budget = kBudgetCapUsd;
  // The shortest digits that read back as the same double, written out in
  // plain decimal ("0.0001", never "1e-04"). Every double's form fits: the
  // longest, of the smallest ones, takes about 330 characters.
  char buf[400];
  const auto end = std::to_chars(buf, buf + sizeof buf, budget, std::chars_format::fixed).ptr;

  std::vector<std::string> argv = {"--print",          "--verbose",    "--model",
                                   payload.model,      "--input-format", "stream-json",
                                   "--output-format",  "stream-json",  "--include-partial-messages",
                                   "--max-turns",      std::to_string(turns),
                                   "--max-budget-usd", std::string(buf, end),
                                   "--allowed-tools",  std::string(kept_tools),
                                   "--add-dir",        text::to_utf8_lossy(project_dir.string())};
  for (const GrantedFolder& grant : grants) {
    argv.emplace_back("--add-dir");
    argv.push_back(text::to_utf8_lossy(grant.path().string()));
  }
  argv.emplace_back("--permission-mode");
  argv.emplace_back(permission_mode);
  argv.emplace_back("--no-session-persistence");
  if (payload.system_prompt && !payload.system_prompt->empty()) {
    argv.emplace_back("--append-system-prompt");
    argv.push_back(*payload.system_prompt);
  }
  return argv;
}

std::string build_input_line(std::string_view user_message) {
  json::Writer w;
  w.begin_object();
  w.key("message");
  w.begin_object();
  w.key("content");
  w.string(user_message);
  w.key("role");
  w.string("user");
  w.end_object();
  w.key("type");
  w.string("user");
  w.end_object();
  return w.take() + "\n";
}

}  // namespace vesk::llm_agentic
