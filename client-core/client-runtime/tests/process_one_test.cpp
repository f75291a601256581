/*
 * Sends commands through process_one and checks the report posted to the gateway, along with what
 * was recorded on the way: health, floor writes, audit lines, run journal and kept outcomes. Many
 * tests are tables whose cases change one condition and compare the post with "admitted" or with
 * the full refusal text, so those texts are pinned word for word. The groups cover choosing the
 * device policy, operator consent, the signed decision, running the handler, and the built-in
 * kinds that pass by the gates. Where a table builds its fixture inside the loop, its cases share
 * no state; where steps or cases share one, their order counts.
 */
#include "client-core/client-runtime/process_one.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/runtime/blocking_jobs.h"
#include "base/runtime/stop_request.h"
#include "client-core/client-runtime/outcome.h"
#include "client-core/client-runtime/ran_commands.h"
#include "client-core/client-runtime/tests/process_one_fixture.h"
#include "tests/fake-tray/fake_tray.h"
#include "tests/support/held_folder.h"

namespace vesk::client_runtime {
namespace {

using namespace std::chrono_literals;
using K = command::DeviceCommandKind;
using testing::AdmissionFixture;
using testing::Decision;
using testing::kServerT0;
using testing::policy_with;
using vesk::testing::FakeTray;

// The consent refusal text for a print command.
std::string consent_refusal(std::string_view outcome) {
  // Capability and kind are fixed, so this fits only PrintEscpos commands. With an empty outcome
  // it yields the prefix that LivePrompt::verdict cuts off.
  return "policy denied capability print_agent for kind print.escpos: " + std::string(outcome);
}

// ---------------------------------------------------------------------------
// Refusals

TEST(Refusals, EachIsPostedFailedWithItsTextAndTerminalFlagAndCounted) {
  // `arrange` both changes the fixture and returns the command to send, which lets a case alter
  // policy, manifest or trust first.
  struct Case {
    const char* name;
    std::function<command::DeviceCommand(AdmissionFixture&)> arrange;
    std::string error;
    bool terminal;
    bool enforce = false;
  };
  const Case cases[] = {
      {"no policy for the command's project",
       [](AdmissionFixture& f) { return f.command(K::PrintEscpos, "proj-x"); },
       "no device policy available for project=proj-x — fail-closed (capability=print_agent)", true},
      {"no project and no home project",
       [](AdmissionFixture& f) {
         // A policy exists, but for a project the command does not name: without a home project it
         // must not be picked up.
         DevicePolicyState s;
         s.policy_by_project.emplace("proj-a", policy_with("auto_accept"));
         f.set_policy_state(s);
         return f.command(K::PrintEscpos);
       },
       "no device policy available for project=<home> — fail-closed (capability=print_agent)", true},
      {"consent refused by a disabled policy",
       [](AdmissionFixture& f) {
         DevicePolicyState s;
         s.home_project = "proj-a";
         s.policy_by_project.emplace("proj-a", policy_with("disabled"));
         f.set_policy_state(s);
         return f.command(K::PrintEscpos);
       },
       consent_refusal("DisabledMode"), true},
      {"inspect kind not declared in the manifest",
       [](AdmissionFixture& f) {
         // The policy accepts the capability and a handler is registered for the kind, so the
         // manifest alone causes this refusal.
         f.rt->manifest.inspect_capabilities = {K::AgentInspectSystemInfo};
         return f.command(K::AgentInspectExec);
       },
       "inspect kind agent.inspect.exec not declared in manifest.inspect_capabilities", true},
      {"signed decision missing",
       [](AdmissionFixture& f) {
         // Trust comes first because a missing time anchor is reported before a missing decision;
         // without this line the text would be the one about trusted time.
         f.anchor_trust();
         return f.command(K::DataMutate);
       },
       "v2 admission denied for kind data.mutate: command carries no v2 policy decision", true},
      {"admission floor not persisted",
       [](AdmissionFixture& f) {
         // With enforcement on, a print command writes the floor although it needs no decision.
         // The case therefore sets `enforce`, so that the command reaches the failing store.
         f.floor->fail = true;
         return f.command(K::PrintEscpos);
       },
       "admission floor persist failed (fail-closed): disk full", true, true},
      {"no handler for the kind", [](AdmissionFixture& f) { return f.command(K::ConfigReload); },
       "no handler registered for kind config.reload", false},
  };
  for (const Case& c : cases) {
    AdmissionFixture f;
    f.rt->config.pdp_v2_enforce = c.enforce;
    command::DeviceCommand cmd = c.arrange(f);
    // A refusal that reached the gateway is a successful call, hence "ok" even though each of
    // these commands fails.
    ASSERT_EQ(f.process(cmd), "ok") << c.name;

    const auto posts = f.posts();
    ASSERT_EQ(posts.size(), 1u) << c.name;
    EXPECT_FALSE(posts[0].completed) << c.name;
    EXPECT_EQ(posts[0].command_id, "cmd-1");
    EXPECT_EQ(posts[0].error, c.error) << c.name;
    EXPECT_EQ(posts[0].terminal, c.terminal) << c.name;
    EXPECT_FALSE(posts[0].has_payload) << c.name;

    EXPECT_EQ(f.health.last_command_id, "cmd-1");
    EXPECT_EQ(f.health.last_command_kind, std::string(command::wire_name(cmd.kind)));
    // The fake clock has not moved, so the time is kServerT0 in RFC 3339 form.
    EXPECT_EQ(f.health.last_command_ts, "2026-03-01T10:00:00Z");
    EXPECT_EQ(f.health.last_command_status, "fail") << c.name;
    EXPECT_EQ(f.health.commands_failed_total, 1u) << c.name;
    // A refused command adds to the failed count only.
    EXPECT_EQ(f.health.commands_processed_total, 0u) << c.name;
    // A refusal leaves the health file to the loop, and runs no handler.
    EXPECT_FALSE(std::filesystem::exists(f.fx.settings.health_file)) << c.name;
    // The fixture has no scripted handler for ConfigReload, and looking it up would throw.
    if (cmd.kind != K::ConfigReload) {
      EXPECT_EQ(f.handler(cmd.kind).calls, 0) << c.name;
    }
    EXPECT_FALSE(f.any_handler_saw_a_pull_start()) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Device policy

TEST(DevicePolicyGate, SelectsThePolicyByProjectHomeAndCache) {
  const records::DevicePolicy allow = policy_with("auto_accept");
  const std::string r1_named = "no device policy available for project=proj-b — fail-closed (capability=print_agent)";
  const std::string r1_home = "no device policy available for project=<home> — fail-closed (capability=print_agent)";
  // The rule behind the cases: a named project needs its own policy and must not be listed
  // missing, and the cache never helps it. Without a named project the home project's policy
  // counts, and the cached policy stands in only while no project policy is known at all.
  struct Case {
    const char* name;
    std::function<void(DevicePolicyState&)> state;
    std::optional<std::string> project;
    std::string expected;  // "admitted" or the refusal
  };
  const Case cases[] = {
      {"named project with a policy", [&](DevicePolicyState& s) { s.policy_by_project.emplace("proj-b", allow); },
       "proj-b", "admitted"},
      {"named project listed missing, even with a policy",
       [&](DevicePolicyState& s) {
         // Being listed missing wins over a policy that is still in the map.
         s.policy_by_project.emplace("proj-b", allow);
         s.missing_projects.insert("proj-b");
       },
       "proj-b", r1_named},
      {"before the first connect, no project: the cached policy",
       [&](DevicePolicyState& s) { s.cached_policy = allow; }, std::nullopt, "admitted"},
      {"before the first connect, a named project", [&](DevicePolicyState& s) { s.cached_policy = allow; }, "proj-b",
       r1_named},
      {"nothing at all", [](DevicePolicyState&) {}, std::nullopt, r1_home},
      {"no home project, policies known: the cache does not count",
       [&](DevicePolicyState& s) {
         // The single entry for proj-b is enough to switch the cache off, even though it is of no
         // use to a command without a project.
         s.cached_policy = allow;
         s.policy_by_project.emplace("proj-b", allow);
       },
       std::nullopt, r1_home},
      {"home project with its policy, missing list not consulted",
       [&](DevicePolicyState& s) {
         // The same listing that refuses a named project is ignored when the project is reached as
         // home.
         s.home_project = "proj-h";
         s.policy_by_project.emplace("proj-h", allow);
         s.missing_projects.insert("proj-h");
       },
       std::nullopt, "admitted"},
      {"home project without its policy",
       [&](DevicePolicyState& s) {
         // Policies are known but home's is not among them, so neither the cache nor proj-b's
         // policy may stand in.
         s.home_project = "proj-h";
         s.cached_policy = allow;
         s.policy_by_project.emplace("proj-b", allow);
       },
       std::nullopt, r1_home},
      {"home project, no policies yet: the cached policy",
       [&](DevicePolicyState& s) {
         // The policy map is empty here, which is what still lets the cached policy answer for
         // home.
         s.home_project = "proj-h";
         s.cached_policy = allow;
       },
       std::nullopt, "admitted"},
  };
  for (const Case& c : cases) {
    AdmissionFixture f;
    // Starts from an empty state, so the fixture's own "proj-a" policy cannot admit anything by
    // accident.
    DevicePolicyState s;
    c.state(s);
    f.set_policy_state(s);
    ASSERT_EQ(f.process(f.command(K::PrintEscpos, c.project)), "ok") << c.name;
    const testing::Post post = f.last_post();
    // The print handler is scripted to complete, so a completed post means the gate let the
    // command through.
    EXPECT_EQ(post.completed ? "admitted" : post.error, c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Operator roles and consent

TEST(ConsentGate, OperatorRolesAndTheSubstituteOperator) {
  const command::OperatorRef cashier{"op-1", {"cashier"}};
  // Holds one role besides the wanted one: a single match is enough for a role gate.
  const command::OperatorRef manager{"op-2", {"clerk", "manager"}};
  // The operator is the command's own block if it has one, else the correlation id, else the
  // runtime's own id. A substitute brings an id but no roles: it passes when that id is in the
  // trusted list and is otherwise refused as MissingOperatorRoles, not RoleMismatch.
  struct Case {
    const char* name;
    records::DevicePolicy policy;
    std::optional<command::OperatorRef> op;
    std::optional<std::string> correlation;
    std::string expected;
  };
  const Case cases[] = {
      {"matching role", policy_with("role_gated", {"manager"}), manager, std::nullopt, "admitted"},
      {"roles that do not match", policy_with("role_gated", {"manager"}), cashier, "corr-9",
       consent_refusal("RoleMismatch")},
      {"no operator block", policy_with("role_gated", {"manager"}), std::nullopt, "corr-9",
       consent_refusal("MissingOperatorRoles")},
      {"the correlation id stands in for the operator", policy_with("role_gated", {}, {"corr-9"}), std::nullopt,
       "corr-9", "admitted"},
      {"the correlation id stands in before the runtime",
       policy_with("role_gated", {}, {"drovane-runtime"}), std::nullopt, "corr-9",
       consent_refusal("MissingOperatorRoles")},
      {"without a correlation id the runtime itself", policy_with("role_gated", {}, {"drovane-runtime"}),
       std::nullopt, std::nullopt, "admitted"},
      {"a live prompt without a tray", policy_with("always_prompt"), cashier, std::nullopt,
       consent_refusal("HeadlessConsentUnsupported")},
      {"a password prompt without a password component", policy_with("unattended_with_password"), cashier,
       std::nullopt, consent_refusal("NoPasswordSubsystem")},
      {"kill switch", [] {
         // Built on the mode that accepts everything, to show that the kill switch overrides it.
         auto p = policy_with("auto_accept");
         p.kill_switch = true;
         return p;
       }(),
       cashier, std::nullopt, consent_refusal("KillSwitchActive")},
  };
  for (const Case& c : cases) {
    AdmissionFixture f;
    DevicePolicyState s;
    s.home_project = "proj-a";
    s.policy_by_project.emplace("proj-a", c.policy);
    f.set_policy_state(s);
    command::DeviceCommand cmd = f.command(K::PrintEscpos);
    cmd.operator_ref = c.op;
    cmd.correlation_id = c.correlation;
    ASSERT_EQ(f.process(cmd), "ok") << c.name;
    const testing::Post post = f.last_post();
    EXPECT_EQ(post.completed ? "admitted" : post.error, c.expected) << c.name;
    // Admitted means the handler ran exactly once; refused means it did not run at all.
    EXPECT_EQ(f.handler(K::PrintEscpos).calls, c.expected == "admitted" ? 1 : 0) << c.name;
  }
}

// This refusal leaves an audit line besides the failure report. The command has neither operator
// nor correlation id, so the line names the runtime's own id as operator.
TEST(ConsentGate, PasswordFlowWritesItsOwnAuditLine) {
  AdmissionFixture f;
  DevicePolicyState s;
  s.home_project = "proj-a";
  s.policy_by_project.emplace("proj-a", policy_with("unattended_with_password"));
  f.set_policy_state(s);
  ASSERT_EQ(f.process(f.command(K::PrintEscpos)), "ok");
  const auto lines = f.audit_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("kind")->as_string(), "consent.denied::print.escpos");
  EXPECT_EQ(lines[0].find("error")->as_string(),
            "consent.denied capability=print_agent operator=drovane-runtime reason=no_password_subsystem");
}

// A runtime whose policy asks a person for each command, with a tray socket path in the fixture's
// folder. Nobody listens there until a test starts a FakeTray on that path.
class LivePrompt : public ::testing::Test {
 protected:
  LivePrompt() {
    DevicePolicyState s;
    s.home_project = "proj-a";
    s.policy_by_project.emplace("proj-a", policy_with("always_prompt"));
    f.set_policy_state(s);
    // With no socket configured the refusal would be HeadlessConsentUnsupported, before any
    // exchange with a tray.
    f.rt->tray_socket = socket;
  }

  // The consent outcome the command was refused with, or "admitted".
  std::string verdict(AdmissionOptions options = {}) {
    command::DeviceCommand cmd = f.command(K::PrintEscpos);
    // With no operator block on the command, this id becomes the operator shown in the tray's
    // request.
    cmd.correlation_id = "corr-9";
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(f.process(cmd, options), "ok");
    const testing::Post post = f.last_post();
    if (post.completed) return "admitted";
    const std::string prefix = consent_refusal("");
    EXPECT_TRUE(post.error.starts_with(prefix)) << post.error;
    EXPECT_TRUE(post.terminal);
    // Leaves only the outcome name, for example "ExpiredConsent".
    return post.error.substr(prefix.size());
  }

  // Must stay above `socket`, whose initializer reads the folder from it.
  AdmissionFixture f;
  std::filesystem::path socket = f.fx.dir / "tray.sock";
};

// Compares the whole request payload, so a field added, dropped or renamed in the message to the
// tray fails here.
TEST_F(LivePrompt, AllowFromTheTrayAdmitsAndTheRequestDescribesTheCommand) {
  FakeTray tray(socket, FakeTray::answer_decision("allow"));
  EXPECT_EQ(verdict(), "admitted");
  EXPECT_EQ(f.handler(K::PrintEscpos).calls, 1);

  ASSERT_EQ(tray.requests().size(), 1u);
  auto line = json::parse(tray.requests()[0]);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line->find("kind")->as_string(), "consent.request");
  // The request id joins the command id and the clock's milliseconds. The request expires 30 s
  // after it was made, 5 s before the runtime stops waiting for a reply.
  const json::Value expected = json::Object{
      {"request_id", "wr-cmd-1-1772359200000"},
      {"device_id", "dev-1"},
      {"capability", "print_agent"},
      {"operator", json::Object{{"id", "corr-9"}, {"display_name", "corr-9"}, {"role", "unknown"}}},
      {"requested_at", "2026-03-01T10:00:00+00:00"},
      {"reason", "kind=print.escpos reason=LivePromptRequired"},
      {"expires_at", "2026-03-01T10:00:30+00:00"},
  };
  EXPECT_EQ(*line->find("payload"), expected);
}

// Three groups of outcome. A decision other than the exact text "allow", or silence, gives
// ExpiredConsent; nobody listening gives TrayUnavailable; a reply that cannot be matched to the
// request, or none before the close, gives KillSwitchActive.
TEST_F(LivePrompt, EveryOtherAnswerOrFailureOfTheTrayRefuses) {
  struct Case {
    const char* name;
    // Case matters in the answer: "Allow" is refused just like "deny".
    std::optional<FakeTray::Responder> tray;  // none: nobody listens
    std::string outcome;
    bool silent = false;  // the exchange ends only by the deadline
  };
  const Case cases[] = {
      {"deny", FakeTray::answer_decision("deny"), "ExpiredConsent"},
      {"another decision text", FakeTray::answer_decision("Allow"), "ExpiredConsent"},
      {"silence until the deadline", FakeTray::fixed(FakeTray::Action::stay_silent()), "ExpiredConsent", true},
      {"no tray", std::nullopt, "TrayUnavailable"},
      {"a reply of another kind", FakeTray::answer_password("pw"), "KillSwitchActive"},
      {"a decision for another request", FakeTray::answer_decision_for_other_request("allow"),
       "KillSwitchActive"},
      {"closed without a reply", FakeTray::fixed(FakeTray::Action::close_without_writing()), "KillSwitchActive"},
      {"not a message", FakeTray::fixed(FakeTray::Action::reply("hello\n")), "KillSwitchActive"},
  };
  // The tray's deadline waits on the runtime's sleeper: once the prompt
  // waits, the clock moves by the whole 35 s.
  const AdmissionOptions options;
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so each tray is gone before the next case uses the same
    // socket path.
    std::optional<FakeTray> tray;
    if (c.tray) tray.emplace(socket, *c.tray);
    // Its look ends with the verdict, should the prompt never wait.
    runtime::StopRequest judged;
    // verdict() blocks this thread until the command is reported, so a second thread has to move
    // the fake time. For cases that are not silent it ends at once.
    std::thread deadline([this, &options, &c, &judged] {
      while (c.silent && !judged.requested()) {
        // Advancing only once something sleeps makes sure the jump lands on the tray's wait and
        // not before it.
        if (f.fx.sleeper.sleeping() > 0) {
          f.fx.sleeper.advance(options.consent_reply_timeout);
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    // Must not be an ASSERT: returning from here with the thread still joinable would end the
    // whole process.
    EXPECT_EQ(verdict(options), c.outcome) << c.name;
    // Comes before the join, or a silent case whose prompt never slept would leave the thread
    // polling and the join waiting forever.
    judged.request();
    deadline.join();
  }
  // One fixture serves all cases, so this covers every refusal above.
  EXPECT_EQ(f.handler(K::PrintEscpos).calls, 0);
  EXPECT_EQ(AdmissionOptions{}.consent_reply_timeout, 35s);
}

// ---------------------------------------------------------------------------
// Signed policy decision

TEST(SignedDecisionGate, EnforcementSwitchGatesTheOtherKinds) {
  struct Case {
    bool enforced;
  };
  for (const Case& c : {Case{false}, Case{true}}) {
    AdmissionFixture f;
    f.rt->config.pdp_v2_enforce = c.enforced;
    f.anchor_trust();
    // The kind fits the command and only the device is wrong. That is enough to be refused if
    // anyone checks, so completing with the switch off proves that nobody did.
    Decision unverifiable;
    unverifiable.kind = "file.deliver";
    unverifiable.device = "dev-other";
    ASSERT_EQ(f.process(f.with_decision(f.command(K::FileDeliver), unverifiable)), "ok");
    const testing::Post post = f.last_post();
    const std::string label = c.enforced ? "on" : "off";
    if (c.enforced) {
      EXPECT_EQ(post.error, "v2 admission denied for kind file.deliver: deviceId mismatch") << label;
    } else {
      // Not verified, not recorded, no floor written.
      EXPECT_TRUE(post.completed) << label;
      // Reads the admission state itself, since a skipped check and a passed one would look alike
      // in the post.
      EXPECT_TRUE(f.admission_state().seen_nonces.empty()) << label;
      EXPECT_TRUE(f.floor->writes.empty()) << label;
    }
  }
}

// The enforcement switch is not turned on here: data.mutate needs a decision regardless. The steps
// of a case share a fixture, so clock, anchor and used nonces carry over from one to the next.
TEST(SignedDecisionGate, DataMutateIsAlwaysGated) {
  using std::chrono::milliseconds;
  const std::string denied = "v2 admission denied for kind data.mutate: ";
  const std::string lost = "file del floor illeggibile";
  // Must match the runtime's message to the letter, including the milliseconds left, which makes
  // the countdown itself part of the check.
  auto suspended = [&](std::int64_t remaining) {
    return denied + "memoria anti-replay perduta (" + lost + "): ammissioni protette sospese ancora per " +
           std::to_string(remaining) + " ms, finche' ogni decisione anteriore alla perdita non e' comunque scaduta";
  };
  struct Step {
    // Counted from the previous step, not from the start of the case.
    std::int64_t advance_ms;
    Decision decision;
    std::string expected;  // "ok" or the refusal
  };
  // The expiry counts from kServerT0, not from the step's time, so advancing the clock shortens
  // what is left of a decision.
  auto with_expiry = [](std::string nonce, std::int64_t expires_in_ms) {
    Decision d;
    d.nonce = std::move(nonce);
    d.expires_in_ms = expires_in_ms;
    return d;
  };
  struct Case {
    // In the replay case the second step comes 1000 ms later with 59000 ms still left on the
    // decision, so only the used nonce can refuse it.
    const char* name;
    bool floor_lost;
    std::vector<Step> steps;
  };
  // The ceiling applies to the time left, not to the span since issue: 300000 ms left passes and
  // 300001 does not, yet an expiry of 660000 passes at 600000, with 60000 left. One millisecond
  // later the anchor is over ten minutes old, and the fresh nonce "n-2" shows that replay is not
  // the cause.
  const std::vector<Case> cases = {
      {"a nonce is admitted once", false,
       {{0, Decision{}, "ok"}, {1000, Decision{}, denied + "replayed commandNonce"}}},
      {"lifetime at and beyond the ceiling", false,
       {{0, with_expiry("n-1", 300000), "ok"},
        {0, with_expiry("n-2", 300001),
         denied + "decision lifetime 300001ms exceeds the 300000ms ceiling (expiresAt too far out)"}}},
      {"anchor age at and beyond ten minutes", false,
       {{600000, with_expiry("n-1", 660000), "ok"},
        {1, with_expiry("n-2", 660000), denied + "trusted time stale (>10m since last connect)"}}},
      {"a lost floor suspends for five minutes of trusted time", true,
       {{0, with_expiry("n-1", 400000), suspended(300000)},
        {299999, with_expiry("n-1", 400000), suspended(1)},
        {1, with_expiry("n-1", 400000), "ok"}}},
  };
  for (const Case& c : cases) {
    AdmissionFixture f;
    f.anchor_trust();
    if (c.floor_lost) {
      // Sets the loss directly in the state after trust is anchored. The wait then runs from
      // 300000 ms down to 1 and is over at 300000. The same nonce is used in all three steps: a
      // suspended refusal does not use it up.
      f.rt->admission->exclusive([&](decision_gate::AdmissionState& s) { s.floor_lost_reason = lost; });
    }
    for (const Step& step : c.steps) {
      // Moves time before the command is sent; a step with 0 runs at the moment of the previous
      // one.
      f.fx.clock.advance(milliseconds(step.advance_ms));
      // Signs anew in each step, but an equal Decision gives an equal nonce, and that is what
      // makes a replay.
      ASSERT_EQ(f.process(f.with_decision(f.command(K::DataMutate), step.decision)), "ok") << c.name;
      const testing::Post post = f.last_post();
      EXPECT_EQ(post.completed ? "ok" : post.error, step.expected) << c.name;
      if (!post.completed) {
        // Each refusal by this gate is terminal, the suspension included, although a later command
        // may pass.
        EXPECT_TRUE(post.terminal) << c.name;
      }
    }
  }
}

// The floor is written once per admitted decision and carries the nonces used so far.
TEST(SignedDecisionGate, AnAdmittedDecisionRecordsItsNonceAndWritesTheFloor) {
  AdmissionFixture f;
  f.anchor_trust();
  ASSERT_EQ(f.process(f.with_decision(f.command(K::DataMutate), Decision{})), "ok");
  EXPECT_TRUE(f.last_post().completed);
  ASSERT_EQ(f.floor->writes.size(), 1u);
  // A nonce is stored with its decision's expiry: the default 60000 ms after kServerT0, which is
  // 10:01:00.
  EXPECT_EQ(f.floor->writes[0].seen_nonces, (std::map<std::string, std::int64_t>{{"n-1", kServerT0 + 60000}}));
}

// Trust is never anchored and no command carries a decision, so the print kinds pass because of
// their kind alone.
TEST(SignedDecisionGate, PrintKindsPassWithoutTrustAndStillWriteTheFloor) {
  AdmissionFixture f;
  f.rt->config.pdp_v2_enforce = true;
  ASSERT_EQ(f.process(f.command(K::PrintEscpos)), "ok");
  ASSERT_EQ(f.process(f.command(K::PrintZpl)), "ok");
  EXPECT_EQ(f.posts().size(), 2u);
  for (const auto& post : f.posts()) EXPECT_TRUE(post.completed);
  EXPECT_EQ(f.floor->writes.size(), 2u);
  // Any other kind now needs trust.
  ASSERT_EQ(f.process(f.command(K::FileDeliver)), "ok");
  // This command lacks a decision too, but the missing anchor is reported first.
  EXPECT_EQ(f.last_post().error, "v2 admission denied for kind file.deliver: no trusted time anchored (connect first)");
}

// ---------------------------------------------------------------------------
// Dispatch

TEST(Dispatch, TheHandlerFindsThePollStartAsTimeAnchor) {
  AdmissionFixture f;
  ASSERT_EQ(f.process(f.command(K::PrintEscpos)), "ok");
  const testing::ScriptedHandler& h = f.handler(K::PrintEscpos);
  EXPECT_EQ(h.calls, 1);
  ASSERT_TRUE(h.anchor_seen.has_value());
  // The pull started one second before kServerT0, so an anchor taken from the clock at dispatch
  // would fail here.
  EXPECT_EQ(h.anchor_seen->wall_ms, f.poll_start.wall_ms);
  EXPECT_EQ(h.anchor_seen->taken_at, f.poll_start.taken_at);
}

// An exception from a handler must not escape process_one: its text ends up in the failure report,
// and the failure stays retryable.
TEST(Dispatch, AHandlerThatThrowsIsReportedAsACoreFailure) {
  class Throwing final : public handlers::CommandHandler {
   public:
    boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand&, handlers::Dispatch) override {
      throw std::runtime_error("boom");
      // Never reached, but it makes handle a coroutine; the throw then happens when the handler is
      // awaited and not while it is being called.
      co_return handlers::Completed{};
    }
  };
  AdmissionFixture f;
  // Registered directly with the runtime, in place of the scripted handler, which the fixture's
  // own lookup still refers to.
  handlers::register_handler(f.rt->handlers, K::PrintEscpos, std::make_unique<Throwing>());
  ASSERT_EQ(f.process(f.command(K::PrintEscpos)), "ok");
  EXPECT_EQ(f.last_post().error, "handler error: unknown error: boom");
  EXPECT_FALSE(f.last_post().terminal);
}

// The command is on record, on disk, by the time its handler starts: a
// crash while the handler runs or its outcome is posted cannot make an offer
// of it again run it a second time.
TEST(Dispatch, TheCommandIsInTheRunJournalBeforeItsHandlerStarts) {
  class Looking final : public handlers::CommandHandler {
   public:
    Looking(std::filesystem::path file, const Clock& clock) : file_(std::move(file)), clock_(clock) {}
    boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                           handlers::Dispatch) override {
      // Opens a second journal on the same file, so the record has to be on disk; the runtime's
      // journal in memory could not show that.
      run_journal::RunJournal fresh(vesk::testing::held_file(file_));
      // Evaluated left to right: seen() is asked only if the file could be opened.
      on_record = fresh.open(clock_.now()).ok() && fresh.seen(command.id) == run_journal::Seen::Ran;
      // An absent digest becomes an empty string and so fails the comparison in the test instead
      // of throwing here.
      digest = fresh.digest_of(command.id).value_or("");
      co_return handlers::Completed{};
    }
    bool on_record = false;
    std::string digest;

   private:
    std::filesystem::path file_;
    const Clock& clock_;
  };
  AdmissionFixture f;
  const auto file = f.fx.dir / "run-journal.jsonl";
  // Replaces the fixture's journal with one on a file the handler can read. It has to be opened
  // before the command is sent.
  f.rt->journal = std::make_shared<run_journal::RunJournal>(vesk::testing::held_file(file));
  ASSERT_TRUE(f.rt->journal->open(f.fx.clock.now()).ok());
  auto looking = std::make_unique<Looking>(file, f.fx.clock);
  // Taken before the move below, since the runtime owns the handler from then on.
  Looking& h = *looking;
  handlers::register_handler(f.rt->handlers, K::PrintEscpos, std::move(looking));
  // Kept so that the digest can be computed from the very command that was sent.
  const command::DeviceCommand c = f.command(K::PrintEscpos);
  ASSERT_EQ(f.process(c), "ok");
  EXPECT_TRUE(h.on_record);
  // The journal holds a digest of the command next to its id, and it must be the one
  // command_digest gives.
  EXPECT_EQ(h.digest, command_digest(c));
  EXPECT_TRUE(f.last_post().completed);
}

// A command the journal cannot take does not run: it is refused, retryably,
// since it never started.
TEST(Dispatch, ACommandTheRunJournalCannotTakeIsRefusedUnrun) {
  AdmissionFixture f;
  const auto file = f.fx.dir / "run-journal.jsonl";
  {
    std::ofstream out(file);
    out << "not a journal\n";
  }
  f.rt->journal = std::make_shared<run_journal::RunJournal>(vesk::testing::held_file(file));
  // The journal is expected to fail to open and is left in place: the runtime has to refuse with
  // it rather than run unrecorded.
  ASSERT_FALSE(f.rt->journal->open(f.fx.clock.now()).ok());
  ASSERT_EQ(f.process(f.command(K::PrintEscpos)), "ok");
  // The refusal must come before the handler, or a retry could run the work twice.
  EXPECT_EQ(f.handler(K::PrintEscpos).calls, 0);
  EXPECT_EQ(f.last_post().error, kJournalDamaged);
  EXPECT_FALSE(f.last_post().terminal);
}

// Each trip to the blocking pool wakes a pool thread and the loop after it.
// A cheap command makes two: its record in the run journal, synced before it
// runs (the forgets of earlier reports written with it), and its outcome
// kept before its report (its finish noted with it); a refusal makes the
// one before its report. The forget of a report taken waits for the next
// write, and the file then reads back as the gateway left it.
TEST(Dispatch, ACheapCommandGoesToTheBlockingPoolTwiceAndARefusalOnce) {
  AdmissionFixture f;
  const auto kept_file = f.fx.dir / "unreported-outcomes.json";
  // Journal and kept outcomes both sit on real files here, since their writes are the trips being
  // counted.
  f.rt->journal = std::make_shared<run_journal::RunJournal>(vesk::testing::held_file(f.fx.dir / "run-journal.jsonl"));
  ASSERT_TRUE(f.rt->journal->open(f.fx.clock.now()).ok());
  f.rt->unreported = std::make_shared<UnreportedOutcomes>(vesk::testing::held_file(kept_file));
  f.rt->unreported->load();
  // Reads the file with a fresh object, so a forget still waiting in memory does not show up as
  // written.
  const auto kept_on_disk = [&kept_file] {
    UnreportedOutcomes reread(vesk::testing::held_file(kept_file));
    reread.load();
    return reread.ids();
  };
  const auto trips_of = [&f](command::DeviceCommand c) {
    // Works on the difference of a running counter, so no other work may submit jobs while a
    // command is measured.
    const std::uint64_t before = runtime::blocking_jobs_submitted();
    EXPECT_EQ(f.process(std::move(c)), "ok");
    return runtime::blocking_jobs_submitted() - before;
  };

  command::DeviceCommand session = f.command(K::OperatorSessionSet);
  // 26 characters, the length of a ULID; an id the built-in kind refuses would not complete.
  session.payload = json::Object{{"operatorSessionId", "01HZX3N5W8K2Q7R9T4V6Y8B0CD"}};
  for (const char* id : {"s1", "s2", "s3"}) {
    // The journal lets an id run only once, so each round needs a new one.
    session.id = id;
    EXPECT_EQ(trips_of(session), 2u) << id;
    EXPECT_TRUE(f.last_post().completed) << id;
    EXPECT_TRUE(f.rt->journal->finished(id)) << id;
  }
  // The write for s2 took the forget of s1 with it, and the write for s3 that of s2. The forget of
  // s3 has had no later write to join, so s3 is still in the file.
  EXPECT_EQ(kept_on_disk(), std::vector<std::string>{"s3"});

  // Refused by the policy gate, before the journal is involved, which saves one of the two trips.
  command::DeviceCommand refused = f.command(K::PrintEscpos, "proj-without-policy");
  refused.id = "r1";
  EXPECT_EQ(trips_of(refused), 1u);
  EXPECT_FALSE(f.last_post().completed);
  EXPECT_EQ(f.rt->journal->seen("r1"), run_journal::Seen::No);
  // Keeping r1's outcome also wrote the waiting forget of s3.
  EXPECT_EQ(kept_on_disk(), std::vector<std::string>{"r1"});

  // Writes the forget of r1 without waiting for another command, after which file and memory agree
  // that nothing is left to report.
  write_kept_changes(*f.rt->unreported);
  EXPECT_TRUE(kept_on_disk().empty());
  EXPECT_TRUE(f.rt->unreported->empty());
}

// ---------------------------------------------------------------------------
// Built-in kinds

TEST(BuiltinKinds, SkipEveryGateAndAreReportedWithoutTheHealthFile) {
  // Each kind here is served by the runtime itself, with no handler registered by the fixture. The
  // two refusals differ in `terminal`: a bad session id may be retried, a doorbell without a valid
  // revision may not.
  struct Case {
    const char* name;
    K kind;
    json::Value payload;
    bool completed;
    std::string error;  // of a refusal
    bool terminal;
  };
  const Case cases[] = {
      {"session cleared", K::OperatorSessionSet, json::Value(nullptr), true, "", false},
      {"session id no ULID", K::OperatorSessionSet, json::Object{{"operatorSessionId", "abc"}}, false,
       "operator.session.set: invalid operatorSessionId (ULID or null required)", false},
      {"doorbell without revision", K::ModuleReconcile, json::Object{{"setRevision", 0}}, false,
       "module.reconcile: setRevision (integer >= 1) required", true},
  };
  for (const Case& c : cases) {
    AdmissionFixture f;
    // No policy, enforcement on, no trust: none of it is asked.
    f.set_policy_state(DevicePolicyState{});
    f.rt->config.pdp_v2_enforce = true;
    // The fixture's payload is of no use to these kinds and is replaced by the case's own.
    command::DeviceCommand cmd = f.command(c.kind);
    cmd.payload = c.payload;

    ASSERT_EQ(f.process(cmd), "ok") << c.name;
    const testing::Post post = f.last_post();
    EXPECT_EQ(post.completed, c.completed) << c.name;
    if (c.completed) {
      // The payload was null, which clears the session, so the answer says that none is bound.
      EXPECT_EQ(post.response_payload, (json::Value(json::Object{{"operatorSessionBound", false}}))) << c.name;
      EXPECT_EQ(f.health.last_command_status, "ack") << c.name;
    } else {
      EXPECT_EQ(post.error, c.error) << c.name;
      EXPECT_EQ(post.terminal, c.terminal) << c.name;
      EXPECT_FALSE(post.has_payload) << c.name;
      EXPECT_EQ(f.health.last_command_status, "fail") << c.name;
    }
    EXPECT_EQ(f.health.last_command_kind, std::string(command::wire_name(c.kind))) << c.name;
    // Holds even with enforcement on, where a print command would have written the floor.
    EXPECT_TRUE(f.floor->writes.empty()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(f.fx.settings.health_file)) << c.name;
    EXPECT_TRUE(f.audit_lines().empty()) << c.name;
    // Served only once on record; a retryable failure the gateway took
    // releases it, so that an offer of it again is served again.
    EXPECT_EQ(f.rt->journal->seen(cmd.id), c.completed || c.terminal ? run_journal::Seen::Ran : run_journal::Seen::No)
        << c.name;
  }
}

// The fetch of the module set must use the token passed to this process_one call, as the report
// does.
TEST(BuiltinKinds, ModuleReconcileFetchesWithTheCapabilityTokenOfTheCall) {
  AdmissionFixture f;
  f.fx.gateway.serve_module_set(vesk::testing::FakeReply::with_status(500, "down"));
  command::DeviceCommand cmd = f.command(K::ModuleReconcile);
  // 1 is the lowest revision the kind takes, so the command gets past its payload check and on to
  // the fetch.
  cmd.payload = json::Object{{"setRevision", 1}, {"setDigest", std::string(64, 'a')}};
  ASSERT_EQ(f.process(cmd), "ok");
  const auto fetches = f.fx.gateway.module_set_fetches();
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].header("authorization"), "Bearer " + std::string(AdmissionFixture::kToken));
  // A failed fetch is not a refusal: the command completes with what failed.
  const testing::Post post = f.last_post();
  // Fatal, because the next line reads a payload that a failure report would not have.
  ASSERT_TRUE(post.completed);
  EXPECT_EQ(post.response_payload.find("code")->as_string(), "module.reconcile.fetch_failed");
}

}  // namespace
}  // namespace vesk::client_runtime
