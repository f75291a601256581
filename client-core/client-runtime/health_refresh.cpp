#include "client-core/client-runtime/health_refresh.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client-core/health/health_snapshot.h"
#include "client-core/outbox/event_outbox.h"

namespace vesk::client_runtime {
namespace {

// What the device-policy state says, computed under its read lock.
struct PolicyView {
  std::optional<std::string> home_project_id;
  std::vector<std::string> allowed_project_ids;
  std::map<std::string, std::string> policy_status_by_project;
  std::vector<std::string> unsatisfiable_password;
  std::vector<std::string> unsatisfiable_consent;
};

// The connect reply (up to 4 MiB) sizes the projects and their capability
// names: the health file, rewritten at every cycle, shows a bounded share of
// them (kShownListEntries each, every name cut), found without going
// through every project.

// Names as shown (`show`), in byte order, each once (two names alike in
// what is shown of them are one entry).
std::vector<std::string> shown_names(const std::set<std::string_view>& names,
                                     std::string (*show)(std::string_view) = health::shown_text) {
  std::vector<std::string> shown;
  shown.reserve(names.size());
  for (std::string_view name : names) shown.push_back(show(name));
  std::sort(shown.begin(), shown.end());
  shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
  return shown;
}

// The kShownListEntries smallest names of capabilities in `mode`, by bytes.
std::vector<std::string> capabilities_in_mode(const DevicePolicyState& state, std::string_view mode) {
  std::set<std::string_view> names;
  for (const auto& [project, policy] : state.policy_by_project) {
    (void)project;
    for (const auto& [name, capability] : policy.capabilities) {
      if (capability.consent_mode != mode) continue;
      if (names.size() == health::kShownListEntries && name >= *names.rbegin()) continue;
      names.insert(name);
      if (names.size() > health::kShownListEntries) names.erase(std::prev(names.end()));
    }
  }
  return shown_names(names);
}

// The projects shown: the home project, then the smallest of those with a
// policy or reported missing, merged in byte order, kShownListEntries in all.
std::set<std::string_view> shown_projects(const DevicePolicyState& state) {
  std::set<std::string_view> shown;
  if (state.home_project) shown.insert(*state.home_project);
  auto with_policy = state.policy_by_project.begin();
  auto missing = state.missing_projects.begin();
  while (shown.size() < health::kShownListEntries &&
         (with_policy != state.policy_by_project.end() || missing != state.missing_projects.end())) {
    const bool take_missing = with_policy == state.policy_by_project.end() ||
                              (missing != state.missing_projects.end() && *missing <= with_policy->first);
    if (take_missing) {
      if (with_policy != state.policy_by_project.end() && *missing == with_policy->first) ++with_policy;
      shown.insert(*missing++);
    } else {
      shown.insert((with_policy++)->first);
    }
  }
  return shown;
}

PolicyView view_policy(const DevicePolicyState& state, bool has_password, bool has_tray) {
  PolicyView view;
  if (state.home_project) view.home_project_id = health::shown_project_id(*state.home_project);

  const std::set<std::string_view> projects = shown_projects(state);
  for (std::string_view project : projects) {
    // A project the reply did not report "ok" is missing its policy, even
    // when an older policy for it is still held.
    const std::string key(project);
    const char* status = state.missing_projects.contains(key)   ? "missing_deployment_policy"
                         : state.policy_by_project.contains(key) ? "ok"
                                                                 : "unknown";
    view.policy_status_by_project.emplace(health::shown_project_id(project), status);
  }
  view.allowed_project_ids = shown_names(projects, health::shown_project_id);

  if (!has_password || !has_tray) view.unsatisfiable_password = capabilities_in_mode(state, kPasswordConsentMode);
  if (!has_tray) view.unsatisfiable_consent = capabilities_in_mode(state, kPromptConsentMode);
  return view;
}

// The modules shown: kShownListEntries of the supervisor's map, copied under
// its read lock, those not running first (each group in key order), so that a
// reader judging whether every module runs still finds one that does not.
// The gateway's desired set sizes the map (as many modules as a 4 MiB reply
// names, ids of any length), and a module's detail may quote what a server or
// the module said: every text a peer chose is cut.
ModuleHealthMap shown_modules(const ModuleHealthMap& modules) {
  const auto cut = [](const std::optional<std::string>& text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    return health::shown_detail(*text);
  };
  ModuleHealthMap shown;
  for (const bool running : {false, true}) {
    for (const auto& [key, entry] : modules) {
      if (shown.size() == health::kShownListEntries) return shown;
      if ((entry.status == "running") != running) continue;
      health::ModuleHealthEntry line;
      line.status = health::shown_text(entry.status);
      line.version = health::shown_text(entry.version);
      line.detail = cut(entry.detail);
      line.since = cut(entry.since);
      line.is_signed = entry.is_signed;
      line.proposals_admitted = entry.proposals_admitted;
      line.proposals_dropped = entry.proposals_dropped;
      line.module_id = cut(entry.module_id);
      line.project = cut(entry.project);
      shown.emplace(health::shown_text(key), std::move(line));
    }
  }
  return shown;
}

}  // namespace

boost::asio::awaitable<void> refresh_health_from_session(const ClientRuntime& rt, health::HealthSnapshot& health) {
  const bool has_password = rt.password != nullptr;
  const bool has_tray = rt.tray_socket.has_value();
  auto viewing = rt.policy_state->read(
      [has_password, has_tray](const DevicePolicyState& state) { return view_policy(state, has_password, has_tray); });
  PolicyView view = co_await std::move(viewing);
  health.home_project_id = std::move(view.home_project_id);
  health.allowed_project_ids = std::move(view.allowed_project_ids);
  health.policy_status_by_project = std::move(view.policy_status_by_project);
  health.unsatisfiable_password_capabilities = std::move(view.unsatisfiable_password);
  health.unsatisfiable_consent_capabilities = std::move(view.unsatisfiable_consent);

  auto modules = rt.module_health->read(shown_modules);
  health.module_health_by_id = co_await std::move(modules);

  // Before the session built its outbox both counters keep what they had
  // (absent on a fresh snapshot).
  if (const std::shared_ptr<vesk::outbox::EventOutbox> outbox = rt.outbox->get()) {
    health.outbox_overflow_dropped_total = outbox->evicted_total();
    health.outbox_pending_len = static_cast<std::uint64_t>(outbox->pending_len());
  }

  snapshot_push_status(*rt.push_status, health);
}

}  // namespace vesk::client_runtime
