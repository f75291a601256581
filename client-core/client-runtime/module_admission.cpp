/*
 * Splits a desired module set into modules the device may run and modules waiting for consent,
 * then publishes both. The split is made against the previously admitted list and replaces it
 * within one policy-state update. Held-back modules are then written to the health map and logged,
 * working from a local copy of the result. The supervisor is notified last, so it wakes to state
 * that is already installed.
 */
#include "client-core/client-runtime/module_admission.h"

#include <map>
#include <set>
#include <utility>

#include "base/log/log.h"
#include "base/rfc3339/rfc3339.h"
#include "client-core/client-runtime/client_runtime.h"
#include "client-core/client-runtime/log_targets.h"

namespace vesk::client_runtime {
namespace {

constexpr std::string_view kConsentRequiredDetail =
    "nuovo modulo prompt-gated (consentMode=always_prompt): applicazione negata fail-closed \u2014 registrare il "
    "grant lato server, verr\u00E0 applicato al prossimo connect/doorbell";

// Matches the exact, case-sensitive text; a policy that is no object, or whose mode is missing or
// not a string, makes no demand and so holds nothing back.
bool is_live_prompt_policy(const json::Value& policy) {
  const json::Object* object = policy.if_object();
  if (object == nullptr) return false;
  const json::Value* mode = object->find("consentMode");
  return mode != nullptr && mode->is_string() && mode->as_string() == "always_prompt";
}

// Result of one pass, kept outside the policy state so that the health, log and count steps need
// not read that state again.
struct Filtered {
  std::vector<records::DesiredModule> admitted;
  std::map<std::string, ConsentExcludedModule> excluded;
};

}  // namespace

std::string fmt_module_ref(const records::DesiredModule& module) { return module.module_id + "@" + module.version; }

bool demands_live_prompt(const json::Value& capability_policies) {
  if (const json::Object* object = capability_policies.if_object()) {
    for (const auto& member : *object) {
      if (is_live_prompt_policy(member.value)) return true;
    }
  } else if (const json::Array* array = capability_policies.if_array()) {
    for (const json::Value& item : *array) {
      if (is_live_prompt_policy(item)) return true;
    }
  }
  return false;
}

boost::asio::awaitable<std::size_t> admit_desired_modules(std::vector<records::DesiredModule> modules,
                                                          std::optional<std::string> digest, const ClientRuntime& rt,
                                                          std::int64_t revision, bool wake_supervisor) {
  Filtered pass;
  // Steps 2 to 5 under one hold of the write lock: the filter compares with
  // the admitted list it then replaces, so no other writer may come between.
  auto filter_and_install = [&](DevicePolicyState& state) {
    std::set<std::string> admitted_before;
    for (const records::DesiredModule& m : state.admitted_modules) admitted_before.insert(fmt_module_ref(m));
    for (records::DesiredModule& m : modules) {
      // Taken before the module may be moved from below; the reference is built from its fields.
      std::string ref = fmt_module_ref(m);
      // With a@1 admitted and a@1 and a@2 both desired, prompting and without a grant, a@1 stays
      // and a@2 is held back. A module dropped from one desired set counts as new when it returns.
      const bool held_back = !admitted_before.contains(ref) && demands_live_prompt(m.capability_policies) &&
                             !m.admission_grant.has_value();
      if (held_back) {
        pass.excluded.insert_or_assign(std::move(ref), ConsentExcludedModule{m.module_id, m.project_id, m.version});
      } else {
        pass.admitted.push_back(std::move(m));
      }
    }
    // Copied, not moved: the exclusions and the admitted count are still needed after the update.
    state.admitted_modules = pass.admitted;
    state.consent_excluded = pass.excluded;
    // The revision never goes down: holding 7, a call with 5 leaves 7.
    state.set_revision = std::max(state.set_revision, revision);
    if (digest) state.set_digest = std::move(digest);
  };
  auto installing = rt.policy_state->update(std::move(filter_and_install));
  co_await std::move(installing);

  if (!pass.excluded.empty()) {
    // Taken anew on each call, so a module still held back gets a later time.
    const std::string since = now_rfc3339(rt.clock());
    auto mark = [&](ModuleHealthMap& health) {
      for (const auto& [ref, module] : pass.excluded) {
        health::ModuleHealthEntry entry;
        entry.status = "consent_required";
        entry.version = module.version;
        entry.detail = std::string(kConsentRequiredDetail);
        entry.since = since;
        entry.is_signed = false;
        entry.module_id = module.module_id;
        entry.project = module.project_id;
        health.insert_or_assign(ref, std::move(entry));
      }
    };
    auto marking = rt.module_health->update(std::move(mark));
    co_await std::move(marking);
    for (const auto& [ref, module] : pass.excluded) {
      log::warn(kSessionLogTarget, "NEW always_prompt module excluded fail-closed \u2014 consent_required",
                {{"module", module.module_id}, {"project", module.project_id}, {"version", module.version}});
    }
  }

  if (wake_supervisor) rt.supervisor_wake->notify();
  co_return pass.admitted.size();
}

}  // namespace vesk::client_runtime
