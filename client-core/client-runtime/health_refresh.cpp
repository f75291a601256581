#include "client-core/client-runtime/health_refresh.h"

#include <set>
#include <string>
#include <vector>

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

std::vector<std::string> capabilities_in_mode(const DevicePolicyState& state, std::string_view mode) {
  std::set<std::string> names;  // sorted by bytes, each name once
  for (const auto& [project, policy] : state.policy_by_project) {
    (void)project;
    for (const auto& [name, capability] : policy.capabilities) {
      if (capability.consent_mode == mode) names.insert(name);
    }
  }
  return {names.begin(), names.end()};
}

PolicyView view_policy(const DevicePolicyState& state, bool has_password, bool has_tray) {
  PolicyView view;
  view.home_project_id = state.home_project;

  std::set<std::string> allowed(state.missing_projects.begin(), state.missing_projects.end());
  if (state.home_project) allowed.insert(*state.home_project);
  for (const auto& [project, policy] : state.policy_by_project) {
    (void)policy;
    allowed.insert(project);
  }
  for (const std::string& project : allowed) {
    // A project the reply did not report "ok" is missing its policy, even
    // when an older policy for it is still held.
    const char* status = state.missing_projects.contains(project)   ? "missing_deployment_policy"
                         : state.policy_by_project.contains(project) ? "ok"
                                                                     : "unknown";
    view.policy_status_by_project.emplace(project, status);
  }
  view.allowed_project_ids.assign(allowed.begin(), allowed.end());

  if (!has_password || !has_tray) view.unsatisfiable_password = capabilities_in_mode(state, kPasswordConsentMode);
  if (!has_tray) view.unsatisfiable_consent = capabilities_in_mode(state, kPromptConsentMode);
  return view;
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

  auto modules = rt.module_health->snapshot();
  health.module_health_by_id = co_await std::move(modules);
  // A module's detail may quote what a server or the module said.
  for (auto& [key, entry] : health.module_health_by_id) {
    (void)key;
    if (entry.detail) entry.detail = health::shown_text(*entry.detail);
  }

  // Before the session built its outbox both counters keep what they had
  // (absent on a fresh snapshot).
  if (const std::shared_ptr<vesk::outbox::EventOutbox> outbox = rt.outbox->get()) {
    health.outbox_overflow_dropped_total = outbox->evicted_total();
    health.outbox_pending_len = static_cast<std::uint64_t>(outbox->pending_len());
  }

  snapshot_push_status(*rt.push_status, health);
}

}  // namespace vesk::client_runtime
