/*
 * Checks how a list of desired modules is sorted into admitted modules and modules held back for
 * consent. The pure predicate demands_live_prompt is tested on its own, the rest through a runtime
 * whose policy state, health map, log and supervisor wake are read after the call. A module whose
 * policies ask for a live prompt gets in with a grant, or when the same id and version is already
 * admitted. State carries over between calls within a test, so the order of the calls is part of
 * what is tested. The last test takes the same path from a gateway reply through connect instead
 * of calling the admission directly.
 */
#include "client-core/client-runtime/module_admission.h"

#include <gtest/gtest.h>

#include "client-core/client-runtime/client_runtime.h"
#include "client-core/client-runtime/connect.h"
#include "client-core/client-runtime/tests/runtime_fixture.h"
#include "json/core/writer.h"
#include "tests/support/log_capture.h"

namespace vesk::client_runtime {
namespace {

using testing::RuntimeFixture;
using vesk::testing::FakeReply;
using vesk::testing::LogCapture;

// Matched by count against the captured log, so it has to equal the logged wording exactly, dash
// included.
constexpr const char* kExcludedWarning = "NEW always_prompt module excluded fail-closed \u2014 consent_required";

// The smallest policy set that demands a prompt: one capability whose policy object carries the
// exact mode. Combined with no grant and no earlier admission, it gets a module held back.
json::Value prompt_policies() { return json::Object{{"print_agent", json::Object{{"consentMode", "always_prompt"}}}}; }

// By default the policies are null and there is no grant, which admits the module without
// question. Origin and project are the same for all modules built here, so in these tests they
// differ by id, version, policies and grant.
records::DesiredModule desired_module(std::string id, std::string version, json::Value policies = nullptr,
                              std::optional<json::Value> grant = std::nullopt) {
  records::DesiredModule m;
  m.module_id = std::move(id);
  m.version = std::move(version);
  m.origin = "project";
  m.project_id = "proj-a";
  m.capability_policies = std::move(policies);
  m.admission_grant = std::move(grant);
  return m;
}

// The module as a connect reply carries it. The admissionGrant key is left out when there is no
// grant, rather than sent as null, so the parser meets a truly absent field.
json::Value module_json(const records::DesiredModule& m) {
  json::Object o{{"moduleId", m.module_id},
                 {"version", m.version},
                 {"origin", m.origin},
                 {"projectId", m.project_id},
                 {"capabilityPolicies", m.capability_policies}};
  if (m.admission_grant) o.set("admissionGrant", *m.admission_grant);
  return json::Value(std::move(o));
}

// Reduces modules to "id@version" strings and keeps their order, so a comparison also fails when
// the admitted list is reordered.
std::vector<std::string> refs(const std::vector<records::DesiredModule>& modules) {
  std::vector<std::string> out;
  for (const auto& m : modules) out.push_back(fmt_module_ref(m));
  return out;
}

// Each test gets its own runtime, which starts with nothing admitted. Calls to admit within one
// test build on each other, and the stickiness tests depend on that.
class ModuleAdmissionTest : public ::testing::Test {
 protected:
  // Returns the number of modules admitted, not the number passed in. Without a digest and with
  // revision 0 a call leaves the stored digest and any higher revision as they are, so tests about
  // neither can omit both.
  std::size_t admit(std::vector<records::DesiredModule> modules, std::optional<std::string> digest = std::nullopt,
                    std::int64_t revision = 0) {
    return fx_.run(admit_desired_modules(std::move(modules), std::move(digest), *rt_, revision));
  }
  DevicePolicyState state() { return fx_.run(rt_->policy_state->snapshot()); }
  ModuleHealthMap health() { return fx_.run(rt_->module_health->snapshot()); }

  // Has to stay declared before rt_: members are initialized in declaration order, and rt_ is
  // built by calling this fixture.
  RuntimeFixture fx_;
  std::shared_ptr<ClientRuntime> rt_ = fx_.build();
};

// The predicate looks at the direct children of an object or array and needs one whose consentMode
// is exactly "always_prompt". One match is enough, as in the array whose first element is
// auto_accept. Another letter case, another key name, or the mode one level deeper does not count,
// and scalars and null give false.
TEST(DemandsLivePrompt, OnlyAPolicyObjectOneLevelDownWithTheExactMode) {
  const std::pair<json::Value, bool> cases[] = {
      {prompt_policies(), true},
      {json::Array{json::Object{{"consentMode", "auto_accept"}}, json::Object{{"consentMode", "always_prompt"}}},
       true},
      {json::Object{{"a", json::Object{{"consentMode", "role_gated"}}},
                    {"b", json::Object{{"consentMode", "unattended_with_password"}}},
                    {"c", json::Object{{"consentMode", "disabled"}}}},
       false},
      {json::Object{{"a", json::Object{{"consentMode", "ALWAYS_PROMPT"}}}}, false},
      {json::Object{{"a", json::Object{{"mode", "always_prompt"}}}}, false},
      {json::Object{{"a", json::Object{{"nested", json::Object{{"consentMode", "always_prompt"}}}}}}, false},
      {json::Object{{"consentMode", "always_prompt"}}, false},  // the container itself is not examined
      {json::Value("always_prompt"), false},
      {json::Value(7), false},
      {json::Value(nullptr), false},
  };
  for (const auto& [policies, demand] : cases) {
    EXPECT_EQ(demands_live_prompt(policies), demand) << json::write_compact(policies);
  }
}

// Three modules cover the three ways through: no prompt demanded, prompt without a grant, prompt
// with a grant. The first and the last are admitted in their incoming order, which makes 2, and
// the middle one goes to consent_excluded under its "id@version" key.
TEST_F(ModuleAdmissionTest, ANewPromptGatedModuleWithoutGrantIsHeldBack) {
  LogCapture log;
  const std::size_t admitted =
      admit({desired_module("vesk.a", "1.0.0"), desired_module("vesk.gated", "2.0.0", prompt_policies()),
             desired_module("vesk.granted", "1.0.0", prompt_policies(), json::Object{{"grantId", "g1"}})},
            "digest-1", 4);
  EXPECT_EQ(admitted, 2u);
  const DevicePolicyState s = state();
  EXPECT_EQ(refs(s.admitted_modules), (std::vector<std::string>{"vesk.a@1.0.0", "vesk.granted@1.0.0"}));
  ASSERT_EQ(s.consent_excluded.size(), 1u);
  const ConsentExcludedModule& held = s.consent_excluded.at("vesk.gated@2.0.0");
  EXPECT_EQ(held.module_id, "vesk.gated");
  EXPECT_EQ(held.project_id, "proj-a");
  EXPECT_EQ(held.version, "2.0.0");
  EXPECT_EQ(s.set_revision, 4);
  EXPECT_EQ(s.set_digest, "digest-1");

  const ModuleHealthMap h = health();
  // Only the held module gets a health entry here; being admitted does not by itself create one.
  ASSERT_EQ(h.size(), 1u);
  const health::ModuleHealthEntry& entry = h.at("vesk.gated@2.0.0");
  EXPECT_EQ(entry.status, "consent_required");
  EXPECT_EQ(entry.version, "2.0.0");
  EXPECT_EQ(entry.detail,
            "nuovo modulo prompt-gated (consentMode=always_prompt): applicazione negata fail-closed \u2014 "
            "registrare il grant lato server, verr\u00E0 applicato al prossimo connect/doorbell");
  // An exact time can be expected because the fixture's runtime does not stamp entries from the
  // wall clock.
  EXPECT_EQ(entry.since, "2026-03-01T10:00:00Z");
  EXPECT_FALSE(entry.is_signed);
  EXPECT_EQ(entry.module_id, "vesk.gated");
  EXPECT_EQ(entry.project, "proj-a");
  EXPECT_EQ(log.count(kExcludedWarning), 1);
  // The supervisor is left with a pending wake, so it does not have to find the changed set by
  // itself.
  EXPECT_TRUE(rt_->supervisor_wake->pending());
}

// Stickiness is judged against the list admitted by the previous call, keyed by id and version
// together. 1.0.0 without a prompt is admitted, so 1.0.0 with a prompt stays; 1.1.0 has no such
// predecessor and is held back.
TEST_F(ModuleAdmissionTest, AdmissionIsStickyPerIdAndVersion) {
  ASSERT_EQ(admit({desired_module("vesk.a", "1.0.0")}), 1u);
  // The same module now asks for a live prompt: it stays admitted.
  EXPECT_EQ(admit({desired_module("vesk.a", "1.0.0", prompt_policies())}), 1u);
  EXPECT_EQ(refs(state().admitted_modules), std::vector<std::string>{"vesk.a@1.0.0"});
  // Its new version is a new module, held back.
  EXPECT_EQ(admit({desired_module("vesk.a", "1.1.0", prompt_policies())}), 0u);
  // The new set replaces the old one. 1.0.0 is no longer desired and goes, although its successor
  // was not let in, and it is therefore judged as new when it returns below.
  EXPECT_TRUE(state().admitted_modules.empty());
  EXPECT_EQ(state().consent_excluded.count("vesk.a@1.1.0"), 1u);
  // A module that left the set and comes back is new again.
  EXPECT_EQ(admit({desired_module("vesk.a", "1.0.0", prompt_policies())}), 0u);
}

// The stored revision is the highest seen: 5, then 3 leaves 5, then -1 leaves 5. The digest
// follows its own rule: a missing one keeps "d1", while a given one replaces it even when it comes
// with a lower revision.
TEST_F(ModuleAdmissionTest, RevisionOnlyRisesAndADigestIsKeptUntilReplaced) {
  admit({}, "d1", 5);
  admit({}, std::nullopt, 3);
  EXPECT_EQ(state().set_revision, 5);
  EXPECT_EQ(state().set_digest, "d1");
  admit({}, "d2", -1);
  EXPECT_EQ(state().set_revision, 5);
  EXPECT_EQ(state().set_digest, "d2");
}

// The first call fills both lists, one module admitted and one held, so that emptying them shows.
// The log capture starts after it, otherwise that call's own warning would be counted.
TEST_F(ModuleAdmissionTest, AnEmptySetEmptiesTheAdmittedListAndExcludesNothing) {
  admit({desired_module("vesk.a", "1.0.0"), desired_module("vesk.b", "1.0.0", prompt_policies())});
  LogCapture log;
  EXPECT_EQ(admit({}), 0u);
  EXPECT_TRUE(state().admitted_modules.empty());
  EXPECT_TRUE(state().consent_excluded.empty());
  EXPECT_EQ(log.count(kExcludedWarning), 0);
}

// The same module is sent in three replies and only the last carries its grant. Being held back
// leaves no admission behind, so the second connect judges it exactly like the first.
TEST_F(ModuleAdmissionTest, ConnectsHoldAModuleBackUntilItsGrantArrives) {
  const records::DesiredModule gated = desired_module("vesk.gated", "1.0.0", prompt_policies());
  auto reply = [&](std::optional<json::Value> grant, std::int64_t revision) {
    // Works on a copy, so the grant given to one reply does not leak into the next.
    records::DesiredModule m = gated;
    m.admission_grant = std::move(grant);
    json::Object body{{"capability_token", "cap"},
                      {"desired_modules", json::Array{module_json(desired_module("vesk.a", "1.0.0")), module_json(m)}},
                      {"module_set_revision", revision},
                      {"module_set_digest", "dg-" + std::to_string(revision)}};
    return FakeReply::json(200, json::write_compact(json::Value(std::move(body))));
  };

  // Spans both rounds of the loop, since the count of 2 below is one warning per connect.
  LogCapture log;
  for (std::int64_t revision : {1, 2}) {
    fx_.gateway.serve_connect(reply(std::nullopt, revision));
    ASSERT_TRUE(fx_.run(connect(*rt_, testing::kBootstrapToken)).ok());
    EXPECT_EQ(refs(state().admitted_modules), std::vector<std::string>{"vesk.a@1.0.0"}) << revision;
    EXPECT_EQ(health().at("vesk.gated@1.0.0").status, "consent_required");
  }
  // Held back again at each connect, each time with its warning.
  EXPECT_EQ(log.count(kExcludedWarning), 2);
  // The reply lists two modules, so the count logged is that of the admitted ones.
  EXPECT_NE(log.text().find("desired_module_count=1"), std::string::npos);

  // Same id and version as before, now with a grant: the module moves to the admitted list and its
  // exclusion goes in the same step.
  fx_.gateway.serve_connect(reply(json::Object{{"grantId", "g"}}, 3));
  ASSERT_TRUE(fx_.run(connect(*rt_, testing::kBootstrapToken)).ok());
  const DevicePolicyState s = state();
  EXPECT_EQ(refs(s.admitted_modules), (std::vector<std::string>{"vesk.a@1.0.0", "vesk.gated@1.0.0"}));
  EXPECT_TRUE(s.consent_excluded.empty());
  EXPECT_EQ(s.set_revision, 3);
  EXPECT_EQ(s.set_digest, "dg-3");
}

}  // namespace
}  // namespace vesk::client_runtime
