#include "client-core/client-runtime/health_refresh.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/digest/digest.h"
#include "client-core/health/health_file.h"
#include "client-core/outbox/event_outbox.h"
#include "client-core/password-consent/password_consent.h"
#include "client-core/client-runtime/tests/runtime_fixture.h"

namespace vesk::client_runtime {
namespace {

using testing::RuntimeFixture;

records::DevicePolicy policy_with_modes(std::map<std::string, std::string> modes) {
  records::DevicePolicy p;
  for (auto& [capability, mode] : modes) {
    records::CapabilityPolicy c;
    c.consent_mode = std::move(mode);
    p.capabilities.emplace(capability, std::move(c));
  }
  return p;
}

class HealthRefreshTest : public ::testing::Test {
 protected:
  std::shared_ptr<ClientRuntime> build(bool tray, bool password) {
    if (tray) fx_.settings.tray_ipc_socket = fx_.dir / "tray.sock";
    auto rt = fx_.build();
    if (password) rt->password = std::make_shared<password_consent::PasswordSubsystem>();
    DevicePolicyState state;
    state.home_project = "home";
    state.policy_by_project.emplace(
        "p1", policy_with_modes({{"print_agent", "unattended_with_password"}, {"agent_inspect", "always_prompt"}}));
    state.policy_by_project.emplace(
        "p2", policy_with_modes({{"print_agent", "unattended_with_password"}, {"file_ops", "unattended"}}));
    state.missing_projects = {"p2", "p3"};
    fx_.run(rt->policy_state->replace(std::move(state)));
    return rt;
  }
  health::HealthSnapshot refresh(const ClientRuntime& rt, health::HealthSnapshot snapshot = {}) {
    fx_.run(refresh_health_from_session(rt, snapshot));
    return snapshot;
  }

  RuntimeFixture fx_;
};

TEST_F(HealthRefreshTest, ProjectsAndTheirPolicyStatus) {
  const auto h = refresh(*build(true, true));
  EXPECT_EQ(h.home_project_id, "home");
  EXPECT_EQ(h.allowed_project_ids, (std::vector<std::string>{"home", "p1", "p2", "p3"}));
  // A project the reply did not report "ok" is missing its policy even when
  // an older one for it is held; a home project without policy is unknown.
  EXPECT_EQ(h.policy_status_by_project, (std::map<std::string, std::string>{{"home", "unknown"},
                                                                            {"p1", "ok"},
                                                                            {"p2", "missing_deployment_policy"},
                                                                            {"p3", "missing_deployment_policy"}}));
}

TEST_F(HealthRefreshTest, UnsatisfiableConsentByInstallation) {
  const struct {
    bool tray;
    bool password;
    std::vector<std::string> password_caps;
    std::vector<std::string> prompt_caps;
  } cases[] = {
      {true, true, {}, {}},
      {false, true, {"print_agent"}, {"agent_inspect"}},
      {true, false, {"print_agent"}, {}},
      {false, false, {"print_agent"}, {"agent_inspect"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tray ? "tray" : "headless") + (c.password ? " with password" : " without password"));
    fx_.settings.tray_ipc_socket.reset();
    const auto h = refresh(*build(c.tray, c.password));
    // The same capability in two projects appears once.
    EXPECT_EQ(h.unsatisfiable_password_capabilities, c.password_caps);
    EXPECT_EQ(h.unsatisfiable_consent_capabilities, c.prompt_caps);
  }
}

TEST_F(HealthRefreshTest, OutboxCountersOnlyOnceTheOutboxExists) {
  auto rt = build(true, true);
  health::HealthSnapshot before = refresh(*rt);
  EXPECT_EQ(before.outbox_pending_len, std::nullopt);
  EXPECT_EQ(before.outbox_overflow_dropped_total, std::nullopt);

  auto outbox = vesk::outbox::new_outbox(nullptr, rt->session);
  rt->outbox->set(outbox);
  auto empty = refresh(*rt);
  EXPECT_EQ(empty.outbox_pending_len, 0u);
  EXPECT_EQ(empty.outbox_overflow_dropped_total, 0u);
  (void)outbox->push("k", "scan.event.captured", json::Value(), 1);
  EXPECT_EQ(refresh(*rt).outbox_pending_len, 1u);
}

TEST_F(HealthRefreshTest, ModulesAndPushStatusAreCopiedOtherFieldsKept) {
  auto rt = build(true, true);
  health::ModuleHealthEntry entry;
  entry.status = "running";
  entry.version = "2";
  fx_.run(rt->module_health->replace({{"m@2", entry}}));
  rt->push_status->set("b", "late");
  rt->push_status->set("a", "ok");

  health::HealthSnapshot snapshot;
  snapshot.consecutive_poll_failures = 3;
  snapshot.last_error_msg = "pull: x";
  snapshot.allowed_project_ids = {"stale"};
  const auto h = refresh(*rt, snapshot);
  EXPECT_EQ(h.module_health_by_id, (std::map<std::string, health::ModuleHealthEntry>{{"m@2", entry}}));
  EXPECT_EQ(h.dev_light_push_status, "ok \u00B7 late");
  EXPECT_EQ(h.dev_light_push_status_by_project.size(), 2u);
  EXPECT_EQ(h.consecutive_poll_failures, 3u);
  EXPECT_EQ(h.last_error_msg, "pull: x");
  EXPECT_EQ(h.allowed_project_ids, (std::vector<std::string>{"home", "p1", "p2", "p3"}));
}

// A module's detail and a push's status may quote what a server answered
// (an artifact download's error body, a sandbox's refusal): the health file
// shows each cut (a push's status past its fixed texts), valid UTF-8.
TEST_F(HealthRefreshTest, ModuleDetailsAndPushStatusesAreShownCut) {
  auto rt = build(true, true);
  std::string body = "install_failed: artifact 502 Bad Gateway: ";
  for (std::size_t i = 0; i < 64 * 1024; ++i) body += static_cast<char>(0xC0 + i % 0x20);
  health::ModuleHealthEntry entry;
  entry.status = "install_failed";
  entry.version = "2";
  entry.detail = body;
  fx_.run(rt->module_health->replace({{"m@2", entry}}));
  rt->push_status->set("a", "[a] push failed: " + body);

  const auto h = refresh(*rt);
  const std::string& detail = *h.module_health_by_id.at("m@2").detail;
  EXPECT_EQ(detail, health::shown_detail(body));
  EXPECT_LE(detail.size(), 1024u);
  // A push's status is cut only past every fixed text it can hold.
  EXPECT_EQ(h.dev_light_push_status_by_project.at("a"), health::shown_status("[a] push failed: " + body));
  EXPECT_LE(h.dev_light_push_status->size(), 3 * health::kShownStatusChars + 3);
  EXPECT_LT(health::render_snapshot(h).size(), 8 * health::kShownStatusChars);
}

// Two lanes of projects whose ids differ only past their first thousand
// characters, one refused: each keeps its status, shown by its project's id
// cut with that id's digest beside it, as the projects' policies are. The
// table keeps no more of a peer's status text than the file shows of it.
TEST_F(HealthRefreshTest, LongProjectIdsAlikeInTheirStartAreShownApart) {
  auto rt = fx_.build();
  const std::string alike(1000, 'p');
  const std::string one = alike + "-one";
  const std::string two = alike + "-two";
  DevicePolicyState state;
  state.policy_by_project.emplace(one, records::DevicePolicy{});
  state.missing_projects.insert(two);
  fx_.run(rt->policy_state->replace(std::move(state)));
  const std::string answer(8ull << 20, 'x');
  rt->push_status->set(one, "[" + health::shown_project_id(one) + "] push failed: " + answer);
  rt->push_status->refuse(two, "workspace root refused");

  const std::map<std::string, std::string> kept = rt->push_status->copy();
  ASSERT_EQ(kept.size(), 2u);
  for (const auto& [project, status] : kept) EXPECT_LE(status.size(), 4 * health::kShownStatusChars) << project;

  const auto h = refresh(*rt);
  const std::string shown_one = health::shown_project_id(one);
  const std::string shown_two = health::shown_project_id(two);
  EXPECT_NE(shown_one, shown_two);
  EXPECT_NE(shown_one.find(" (sha256 " + sha256_hex(one) + ")"), std::string::npos) << shown_one;
  EXPECT_EQ(h.dev_light_push_status_by_project.size(), 2u);
  EXPECT_EQ(h.dev_light_push_status_by_project.at(shown_one),
            health::shown_status("[" + shown_one + "] push failed: " + answer));
  EXPECT_EQ(h.dev_light_push_status_by_project.at(shown_two),
            "[" + shown_two + "] REJECTED: workspace root refused");
  EXPECT_EQ(h.policy_status_by_project,
            (std::map<std::string, std::string>{{shown_one, "ok"}, {shown_two, "missing_deployment_policy"}}));
  EXPECT_EQ(h.allowed_project_ids, (std::vector<std::string>{std::min(shown_one, shown_two),
                                                             std::max(shown_one, shown_two)}));
}

// The connect reply (up to 4 MiB) names the projects and their capabilities:
// 300,000 projects of short names made a health file of 16 MB, rewritten at
// every cycle. The file shows at most kShownListEntries of each list, the
// home project always among them, each name cut, and finds them without
// going through every project.
TEST_F(HealthRefreshTest, ManyOrLongProjectAndCapabilityNamesAreShownBounded) {
  auto rt = fx_.build();  // no tray, no password: every capability is listed
  const std::string long_name(100'000, 'n');
  DevicePolicyState state;
  state.home_project = "zz-home";
  std::map<std::string, std::string> modes;
  for (int i = 0; i < 2'000; ++i) {
    modes.emplace("cap-" + std::to_string(100'000 + i), i % 2 ? "always_prompt" : "unattended_with_password");
  }
  modes.emplace("a" + long_name, "always_prompt");
  state.policy_by_project.emplace("a-" + long_name, policy_with_modes(modes));
  for (int i = 0; i < 200'000; ++i) {
    const std::string project = "p" + std::to_string(100'000 + i);
    if (i % 2) {
      state.policy_by_project.emplace(project, records::DevicePolicy{});
    } else {
      state.missing_projects.insert(project);
    }
  }
  fx_.run(rt->policy_state->replace(std::move(state)));

  const auto h = refresh(*rt);
  ASSERT_EQ(h.allowed_project_ids.size(), health::kShownListEntries);
  EXPECT_EQ(h.allowed_project_ids.front(), health::shown_project_id("a-" + long_name));
  EXPECT_EQ(h.allowed_project_ids[1], "p100000");
  EXPECT_EQ(h.allowed_project_ids.back(), "zz-home");
  EXPECT_TRUE(std::is_sorted(h.allowed_project_ids.begin(), h.allowed_project_ids.end()));
  ASSERT_EQ(h.policy_status_by_project.size(), health::kShownListEntries);
  EXPECT_EQ(h.policy_status_by_project.at("p100000"), "missing_deployment_policy");
  EXPECT_EQ(h.policy_status_by_project.at("p100001"), "ok");
  EXPECT_EQ(h.policy_status_by_project.at("zz-home"), "unknown");
  EXPECT_EQ(h.policy_status_by_project.at(health::shown_project_id("a-" + long_name)), "ok");
  ASSERT_EQ(h.unsatisfiable_consent_capabilities.size(), health::kShownListEntries);
  EXPECT_EQ(h.unsatisfiable_consent_capabilities.front(), health::shown_text("a" + long_name));
  EXPECT_EQ(h.unsatisfiable_consent_capabilities.back(), "cap-100125");
  ASSERT_EQ(h.unsatisfiable_password_capabilities.size(), health::kShownListEntries);
  EXPECT_EQ(h.unsatisfiable_password_capabilities.front(), "cap-100000");
  EXPECT_LT(health::render_snapshot(h).size(), 32u * 1024);
}

// The connect reply's desired set sizes the supervisor's health map, in
// modules and in the length of their ids. The file shows kShownListEntries
// modules, those not running first, every text of theirs cut.
TEST_F(HealthRefreshTest, ManyModulesWithLongIdsAreShownBounded) {
  auto rt = build(true, true);
  const std::string long_text(100'000, 'm');
  ModuleHealthMap modules;
  for (int i = 0; i < 2'000; ++i) {
    // The first two have every text long; one far down the map has exited.
    const std::string tail = i < 2 ? long_text : "";
    health::ModuleHealthEntry entry;
    entry.status = i == 1'990 ? "exited" : "running";
    entry.version = "1.0." + tail;
    entry.detail = "up: " + tail;
    entry.module_id = "m" + std::to_string(100'000 + i) + tail;
    entry.project = "p-" + tail;
    entry.proposals_admitted = static_cast<std::uint64_t>(i);
    modules.emplace(*entry.module_id + "@" + entry.version, std::move(entry));
  }
  fx_.run(rt->module_health->replace(std::move(modules)));

  const auto h = refresh(*rt);
  ASSERT_EQ(h.module_health_by_id.size(), health::kShownListEntries);
  const auto& [first_key, first] = *h.module_health_by_id.begin();
  EXPECT_EQ(first_key, health::shown_text("m100000" + long_text + "@1.0." + long_text));
  EXPECT_EQ(first.module_id, health::shown_detail("m100000" + long_text));
  EXPECT_EQ(first.project, health::shown_detail("p-" + long_text));
  EXPECT_EQ(first.version, health::shown_text("1.0." + long_text));
  EXPECT_EQ(first.detail, health::shown_detail("up: " + long_text));
  EXPECT_EQ(first.status, "running");
  // The one that does not run is among those shown, then the first others.
  EXPECT_EQ(h.module_health_by_id.at("m101990@1.0.").status, "exited");
  EXPECT_EQ(h.module_health_by_id.at("m100062@1.0.").proposals_admitted, 62u);
  EXPECT_FALSE(h.module_health_by_id.contains("m100063@1.0."));
  EXPECT_LT(health::render_snapshot(h).size(), 32u * 1024);
}

}  // namespace
}  // namespace vesk::client_runtime
