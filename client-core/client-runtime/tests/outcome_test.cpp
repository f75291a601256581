/*
 * Follows the outcome of a device command from the handler, or from the admission that refused it,
 * to the gateway post, the health counters and file, the log and the audit line. Most tests are
 * tables: each case gets a fresh fixture, sets up a handler or a gateway answer, processes one
 * command and reads back what was left behind. The KeptOutcomes tests start later, with reports
 * already in the runtime's unreported store, and run rounds that post them again. The order of
 * steps matters throughout: the audit line is settled before the report goes out, and the counters
 * and the health file follow only once the report is taken.
 */
#include "client-core/client-runtime/outcome.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "client-core/session/core_error.h"
#include "client-core/client-runtime/tests/journal_keys.h"
#include "client-core/client-runtime/tests/process_one_fixture.h"
#include "tests/support/log_capture.h"

namespace vesk::client_runtime {
namespace {

using namespace std::chrono_literals;
using K = command::DeviceCommandKind;
using testing::AdmissionFixture;
using testing::Decision;
using testing::keys_of;
using testing::policy_with;
using vesk::testing::FakeReply;

// ---------------------------------------------------------------------------
// Handler outputs

// The keys the store files ids under.
TEST(HandlerOutputs, EachVariantIsPostedWithItsTerminalFlagAndPayload) {
  // Shared by the Completed and Rejected cases, the two here that carry a payload, so one
  // comparison covers both.
  const json::Value result = json::Object{{"outcome", "rejected"}, {"code", "print.queue_missing"}};
  struct Case {
    const char* name;
    handlers::HandlerOutput output;
    bool completed;
    std::string error;
    bool terminal;
    bool payload;
  };
  // Terminal is set for Invalid, Denied and Rejected, and left off for Failed and CoreFailure. A
  // CoreFailure has no text of its own, so its message is the core error's behind "handler error:
  // ".
  const Case cases[] = {
      {"Completed", handlers::Completed{result}, true, "", false, true},
      {"Failed", handlers::Failed{"printer offline"}, false, "printer offline", false, false},
      {"Invalid", handlers::Invalid{"bad payload"}, false, "bad payload", true, false},
      {"Denied", handlers::Denied{"path-not-allowed: /etc"}, false, "path-not-allowed: /etc", true, false},
      {"Rejected", handlers::Rejected{"queue missing", result}, false, "queue missing", true, true},
      {"CoreFailure", handlers::CoreFailure{core_error::network("connection refused")}, false,
       "handler error: network error: connection refused", false, false},
  };
  for (const Case& c : cases) {
    AdmissionFixture f;
    f.handler(K::PrintEscpos, c.output);
    // The "ok" says that the outcome was reported, not that the command succeeded: the failing
    // variants return it too.
    ASSERT_EQ(f.process(f.command(K::PrintEscpos)), "ok") << c.name;
    const auto posts = f.posts();
    ASSERT_EQ(posts.size(), 1u) << c.name;
    EXPECT_EQ(posts[0].completed, c.completed) << c.name;
    EXPECT_EQ(posts[0].error, c.error) << c.name;
    EXPECT_EQ(posts[0].terminal, c.terminal) << c.name;
    EXPECT_EQ(posts[0].has_payload, c.payload) << c.name;
    if (c.payload) {
      EXPECT_EQ(posts[0].response_payload, result) << c.name;
    }

    // The status and the two counters move together: a completion gives "ack" and one processed,
    // any other variant "fail" and one failed. The processed total therefore does not include
    // failures.
    EXPECT_EQ(f.health.last_command_status, c.completed ? "ack" : "fail") << c.name;
    EXPECT_EQ(f.health.commands_processed_total, c.completed ? 1u : 0u) << c.name;
    EXPECT_EQ(f.health.commands_failed_total, c.completed ? 0u : 1u) << c.name;
    // A command that reached its handler has the health file written at once.
    const auto written = vesk::testing::TempDir::read(f.fx.settings.health_file);
    ASSERT_TRUE(written.has_value()) << c.name;
    // Read from the file itself, since the snapshot in memory could be right while the file is
    // stale.
    EXPECT_NE(written->find(c.completed ? "\"last_command_status\": \"ack\"" : "\"last_command_status\": \"fail\""),
              std::string::npos)
        << *written;
    // Print kinds get no audit line.
    EXPECT_TRUE(f.audit_lines().empty()) << c.name;
  }
}

// The operator sees why a command failed: one warning line with its id,
// kind and text (never its payload), and the health file's last error.
TEST(HandlerOutputs, EveryFailedCommandLeavesOneWarningLineAndTheHealthFileSaysWhy) {
  struct Case {
    const char* name;
    std::optional<handlers::HandlerOutput> output;  // none: the admission refuses it
    K kind;
    std::string text;
  };
  // The last case gives 1000 characters and expects 300, the length at which the text is cut for
  // both the log line and the health file.
  const Case cases[] = {
      {"handler failure", handlers::Failed{"log read failed: /x — Permission denied"}, K::AgentFetchLogs,
       "log read failed: /x — Permission denied"},
      {"handler refusal", handlers::Denied{"exec-unconfined: nothing was started"}, K::PrintEscpos,
       "exec-unconfined: nothing was started"},
      {"long text", handlers::Failed{std::string(1000, 'e')}, K::PrintEscpos, std::string(300, 'e')},
  };
  for (const Case& c : cases) {
    AdmissionFixture f;
    if (c.output) f.handler(c.kind, *c.output);
    // Captures from here on, so the count of one covers the processing of this single command.
    vesk::testing::LogCapture logs;
    command::DeviceCommand command = f.command(c.kind);
    // A marker to search for: if the payload ever got into the log, this string would show up
    // there.
    command.payload = json::Object{{"token", "secret-in-payload"}};
    ASSERT_EQ(f.process(command), "ok") << c.name;
    EXPECT_EQ(logs.count("WARN client_core::session: command failed"), 1) << c.name << logs.text();
    EXPECT_NE(logs.text().find("command_id=cmd-1"), std::string::npos) << logs.text();
    EXPECT_NE(logs.text().find("kind=" + std::string(command::wire_name(c.kind))), std::string::npos) << logs.text();
    EXPECT_NE(logs.text().find(c.text), std::string::npos) << logs.text();
    // One more "e" than expected must not be found. For the long text that means 301 in a row,
    // which would match if the cut came any later.
    EXPECT_EQ(logs.text().find(c.text + "e"), std::string::npos) << "the text is cut";
    EXPECT_EQ(logs.text().find("secret-in-payload"), std::string::npos) << logs.text();
    EXPECT_EQ(f.health.last_error_msg, "command cmd-1: " + c.text) << c.name;
  }
  // A command the admission refuses leaves its line as well.
  AdmissionFixture f;
  vesk::testing::LogCapture logs;
  ASSERT_EQ(f.process(f.command(K::ConfigReload)), "ok");
  const auto posts = f.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(logs.count("command failed"), 1) << logs.text();
  // The refused kind is logged under its wire name, just as a handled one is.
  EXPECT_NE(logs.text().find("kind=config.reload"), std::string::npos) << logs.text();
  // The refusal wording is taken from the post rather than written out, so this checks that the
  // gateway and the health file are given the same text.
  EXPECT_EQ(f.health.last_error_msg, "command cmd-1: " + posts[0].error);
}

// When the report is not taken, processing ends with the post's error. The counters, the last
// status and the health file stay untouched, because the gateway has not accepted an outcome that
// they could describe.
TEST(HandlerOutputs, AReportTheGatewayDoesNotTakeIsTheCallsErrorAndCountsNothing) {
  struct Case {
    const char* name;
    handlers::HandlerOutput output;
    const char* route;
    FakeReply reply;
    std::string error;
  };
  // A 401 gets its own fixed text, the same for both routes. Other statuses give the operation,
  // the status with its reason phrase and the body, as in "ack 503 Service Unavailable: busy".
  const Case cases[] = {
      {"completion, expired session", handlers::Completed{json::Object{}}, "/devices/*/commands/*/complete",
       FakeReply::with_status(401), "gateway auth expired (401)"},
      {"completion refused", handlers::Completed{json::Object{}}, "/devices/*/commands/*/complete",
       FakeReply::with_status(503, "busy"), "unknown error: ack 503 Service Unavailable: busy"},
      {"failure, expired session", handlers::Failed{"x"}, "/devices/*/commands/*/fail", FakeReply::with_status(401),
       "gateway auth expired (401)"},
  };
  for (const Case& c : cases) {
    AdmissionFixture f;
    // A value that must survive: the id moves on to the new command below, but the status still
    // reads "ack" even in the case where the handler failed.
    f.health.last_command_status = "ack";  // of the previous command
    f.fx.gateway.route("POST", c.route, c.reply);
    f.handler(K::PrintEscpos, c.output);
    EXPECT_EQ(f.process(f.command(K::PrintEscpos)), c.error) << c.name;
    EXPECT_EQ(f.health.last_command_id, "cmd-1") << c.name;
    EXPECT_EQ(f.health.last_command_status, "ack") << c.name;
    EXPECT_EQ(f.health.commands_processed_total, 0u) << c.name;
    EXPECT_EQ(f.health.commands_failed_total, 0u) << c.name;
    // The write comes after a successful report, so after a failed one there is not even a file.
    EXPECT_FALSE(std::filesystem::exists(f.fx.settings.health_file)) << c.name;
  }

  // A refusal's post fails the same way.
  AdmissionFixture f;
  // No handler is involved here: the admission itself turns the command down, and the lost post
  // has to leave the failure count at zero just the same.
  f.fx.gateway.route("POST", "/devices/*/commands/*/fail", FakeReply::with_status(401));
  EXPECT_EQ(f.process(f.command(K::ConfigReload)), "gateway auth expired (401)");
  EXPECT_EQ(f.health.commands_failed_total, 0u);
}

// 409: the gateway holds an outcome for the command already (most often this
// one, whose first answer was lost on the way back); keeping it to post again
// would only meet 409 for ever.
TEST(HandlerOutputs, AReportAnswered409IsTakenAsPosted) {
  // The 409 has to behave like a plain success on both routes, including the counters, and must
  // leave nothing in the store.
  for (const bool completes : {true, false}) {
    SCOPED_TRACE(completes ? "completion" : "failure");
    AdmissionFixture f;
    f.fx.gateway.route("POST", completes ? "/devices/*/commands/*/complete" : "/devices/*/commands/*/fail",
                       FakeReply::with_status(409, "already completed"));
    // With no handler set the fixture completes the command, which is what the completion round
    // relies on.
    if (!completes) f.handler(K::PrintEscpos, handlers::Failed{"x"});
    EXPECT_EQ(f.process(f.command(K::PrintEscpos)), "ok");
    EXPECT_EQ(f.health.commands_processed_total, completes ? 1u : 0u);
    EXPECT_EQ(f.health.commands_failed_total, completes ? 0u : 1u);
    EXPECT_EQ(f.health.last_command_status, completes ? "ack" : "fail");
    EXPECT_TRUE(f.rt->unreported->empty());
  }
}

// Kept outcomes posted again: one the gateway holds already (409) or refuses
// for good (a 4xx of its own) is dropped; one it cannot take now (5xx, 408,
// 429) stays kept while those after it are posted; a network error or an
// expired session stops the round.
// A round of re-posts goes on past an outcome the gateway refuses for good
// (given up) and ends at the first one it is too slow or failing to take: a
// command pulled next never waits behind every kept outcome.
TEST(KeptOutcomes, RepostRoundGoesOnPastARefusalAndEndsAtTheFirstTransientFailure) {
  // Kept outcomes c1 to c4 are tried in that order. An id ends up in still_kept when its try
  // failed transiently or was never made, in given_up when it was refused for good, and in neither
  // when it was taken.
  struct Case {
    const char* name;
    std::map<std::string, unsigned> status_by_id;  // the complete's answer per command
    std::vector<std::string> posted;
    std::vector<std::string> still_kept;
    std::vector<std::string> given_up;
    std::string error;  // of the round; "ok"
    // Outcomes added to the processed total in the round. A 409 counts as taken, a given-up
    // outcome does not.
    std::uint64_t counted;
  };
  // In the first case c1 is taken with 409 and counted, c2 is given up on 404 and the round goes
  // on, and c3 meets 503, stays kept and ends it. c4 would have been taken with 200 but is never
  // posted, so c3 and c4 remain and the count is 1.
  const Case cases[] = {
      {"409 taken, 404 given up, 503 ends the round",
       {{"c1", 409}, {"c2", 404}, {"c3", 503}, {"c4", 200}},
       {"c1", "c2", "c3"},
       {"c3", "c4"},
       {"c2"},
       "unknown error: ack 503 Service Unavailable: gone",
       1},
      {"408 ends the round",
       {{"c1", 200}, {"c2", 408}, {"c3", 200}, {"c4", 200}},
       {"c1", "c2"},
       {"c2", "c3", "c4"},
       {},
       "unknown error: ack 408 Request Timeout: gone",
       1},
      {"400 given up, 429 ends the round",
       {{"c1", 400}, {"c2", 429}, {"c3", 200}, {"c4", 200}},
       {"c1", "c2"},
       {"c2", "c3", "c4"},
       {"c1"},
       "unknown error: ack 429 Too Many Requests: gone",
       0},
      {"every one taken",
       {{"c1", 200}, {"c2", 409}, {"c3", 200}, {"c4", 200}},
       {"c1", "c2", "c3", "c4"},
       {},
       {},
       "ok",
       4},
      {"an expired session ends the round",
       {{"c1", 200}, {"c2", 401}, {"c3", 200}, {"c4", 200}},
       {"c1", "c2"},
       {"c2", "c3", "c4"},
       {},
       "gateway auth expired (401)",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RuntimeFixture fx;
    // Copied so that the responder below owns its answers and does not refer to the loop's case.
    const auto statuses = c.status_by_id;
    // Answers by command id, cut out of the path: "/commands/" is 10 characters long and the id is
    // the 2 characters after it. Ids of another length would not be found in the map, and at()
    // would throw.
    fx.gateway.route("POST", "/devices/*/commands/*/complete",
                     vesk::testing::Responder([statuses](const vesk::testing::RecordedRequest& r) {
                       const std::string path = r.path();
                       const std::string id = path.substr(path.find("/commands/") + 10, 2);
                       return FakeReply::with_status(statuses.at(id), "gone");
                     }));
    auto rt = fx.build();
    for (const char* id : {"c1", "c2", "c3", "c4"}) {
      // Kept as completions, so the round posts them to the complete route, the only one given
      // answers here.
      rt->unreported->keep(id, OutcomeReport{true, json::Object{{"id", id}}, {}, false, std::nullopt});
    }
    health::HealthSnapshot health;
    vesk::testing::LogCapture logs;
    auto round = fx.run(report_all_again(*rt, health, "cap-tok"));
    // The error is that of the outcome which ended the round. A refusal for good is not an error
    // of the round, as the 404 and 400 cases show.
    EXPECT_EQ(round.ok() ? "ok" : round.error().message(), c.error);
    std::vector<std::string> posted;
    for (const auto& r : fx.gateway.requests_to("POST", "/devices/*/commands/*/complete")) {
      posted.push_back(r.path().substr(r.path().find("/commands/") + 10, 2));
    }
    EXPECT_EQ(posted, c.posted);
    // The store keeps its order, with the outcome that ended the round in front, so the next round
    // starts with it.
    EXPECT_EQ(rt->unreported->ids(), c.still_kept);
    // The store gives back keys and not the ids themselves, so the expected ids are turned into
    // keys before comparing.
    EXPECT_EQ(rt->unreported->given_up_keys(), keys_of(c.given_up));
    EXPECT_EQ(health.commands_processed_total, c.counted);
  }
}

// An outcome whose report the agent's own client cannot send (its id too
// long for any URL) is given up at its first try, not kept in front of the
// others for ever: they are posted in the same round.
TEST(KeptOutcomes, AnOutcomeWhoseReportCannotBeSentIsGivenUpAndTheOthersPosted) {
  testing::RuntimeFixture fx;
  fx.gateway.route("POST", "/devices/*/commands/*/complete", FakeReply::with_status(200));
  auto rt = fx.build();
  // 100,000 characters, well over the 65,536 bytes a URL may have, so the client refuses before
  // anything is sent.
  const std::string long_id(100'000, 'l');
  // Kept first on purpose: it is tried before c2, and would block it if an unsendable report ended
  // the round.
  rt->unreported->keep(long_id, OutcomeReport{true, json::Object{{"printed", true}}, {}, false, std::nullopt});
  rt->unreported->keep("c2", OutcomeReport{true, json::Object{{"printed", true}}, {}, false, std::nullopt});
  health::HealthSnapshot health;
  vesk::testing::LogCapture logs;
  ASSERT_TRUE(fx.run(report_all_again(*rt, health, "cap-tok")).ok());
  // Given up and no longer kept are two separate facts: the id is remembered as given up while the
  // store of outcomes to post is empty.
  EXPECT_TRUE(rt->unreported->given_up(long_id));
  EXPECT_TRUE(rt->unreported->empty());
  const auto posts = fx.gateway.requests_to("POST", "/devices/*/commands/*/complete");
  // Only c2 reached the gateway; the long one left no request at all.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/devices/dev-1/commands/c2/complete");
  // Said so as the agent's own refusal, naming the route, not the URL: the
  // id shows only in its cut form.
  EXPECT_EQ(logs.count("kept outcome cannot be sent \u2014 given up: "), 1) << logs.text().substr(0, 2000);
  EXPECT_EQ(logs.count("POST gateway ack: URL longer than 65536 bytes"), 1) << logs.text().substr(0, 2000);
  EXPECT_EQ(logs.count("refused by the gateway"), 0) << logs.text().substr(0, 2000);
  EXPECT_EQ(logs.count(std::string(300, 'l')), 0) << "the id beyond its cut form";
}

// The first round meets the 422 and gives the outcome up. The second finds nothing to post, so
// there is still one request and one warning after both.
TEST(KeptOutcomes, AnOutcomeRefusedForGoodIsGivenUpWithOneWarning) {
  testing::RuntimeFixture fx;
  fx.gateway.route("POST", "/devices/*/commands/*/fail", FakeReply::with_status(422, "unknown command"));
  auto rt = fx.build();
  rt->unreported->keep("c1", OutcomeReport{false, {}, "printer offline", false, std::nullopt});
  health::HealthSnapshot health;
  vesk::testing::LogCapture logs;
  ASSERT_TRUE(fx.run(report_all_again(*rt, health, "cap-tok")).ok());
  ASSERT_TRUE(fx.run(report_all_again(*rt, health, "cap-tok")).ok());
  EXPECT_EQ(fx.gateway.requests_to("POST", "/devices/*/commands/*/fail").size(), 1u);
  EXPECT_TRUE(rt->unreported->empty());
  EXPECT_EQ(logs.count("kept outcome refused by the gateway \u2014 given up: unknown error: fail 422 Unprocessable "
                       "Entity: unknown command"),
            1)
      << logs.text();
  // The gateway never accepted the failure, so it is not counted as one.
  EXPECT_EQ(health.commands_failed_total, 0u);
}

// The post and the counters come before the file is written. When the write fails, the gateway
// already has the completion and the count stands, yet the caller still gets the io error.
TEST(HandlerOutputs, AHealthFileThatCannotBeWrittenIsTheCallsErrorAfterThePost) {
  AdmissionFixture f;
  std::filesystem::create_directories(f.fx.settings.health_file);  // a folder where the file goes
  const std::string error = f.process(f.command(K::PrintEscpos));
  EXPECT_TRUE(error.starts_with("io error: ")) << error;
  EXPECT_TRUE(f.last_post().completed);
  EXPECT_EQ(f.health.commands_processed_total, 1u);
}

// ---------------------------------------------------------------------------
// Inspection audit lines

struct AuditExpectation {
  // What an audit line should say. An empty exit_code or error stands for a JSON null in the line,
  // not for a missing key.
  bool allowed;
  std::optional<std::int64_t> exit_code;
  std::uint64_t duration_ms;
  std::optional<std::string> error;
};

// Compares one parsed audit line with the expectation. The command id is fixed because the
// fixture's commands are called cmd-1; the label names the case in a failure message.
void expect_audit_line(const json::Value& line, const AuditExpectation& e, const std::string& kind,
                       const std::string& label) {
  EXPECT_EQ(line.find("command_id")->as_string(), "cmd-1") << label;
  EXPECT_EQ(line.find("kind")->as_string(), kind) << label;
  EXPECT_EQ(line.find("policy_allowed")->as_bool(), e.allowed) << label;
  // The key has to be present even without an exit code, since the result is dereferenced in both
  // branches.
  const json::Value* exit_code = line.find("exit_code");
  if (e.exit_code) {
    // Starts at -1 so that a number which could not be read is not mistaken for the expected exit
    // code 0.
    std::int64_t v = -1;
    EXPECT_TRUE(exit_code->get_int64(v) && v == *e.exit_code) << label;
  } else {
    EXPECT_TRUE(exit_code->is_null()) << label;
  }
  std::int64_t duration = -1;
  EXPECT_TRUE(line.find("duration_ms")->get_int64(duration)) << label;
  EXPECT_EQ(duration, static_cast<std::int64_t>(e.duration_ms)) << label;
  const json::Value* error = line.find("error");
  if (e.error) {
    EXPECT_EQ(error->as_string(), *e.error) << label;
  } else {
    EXPECT_TRUE(error->is_null()) << label;
  }
}

TEST(InspectionAudit, HandlerOutcomesAreAuditedWithThePublicCodeBeforeTheReport) {
  struct Case {
    const char* name;
    handlers::HandlerOutput output;
    std::string posted;  // empty: completed
    AuditExpectation audit;
  };
  // The audit line and the post differ on purpose: the gateway gets the full text,
  // "command-not-allowed: rm -rf /", the audit line only the code. A failure without a code is
  // written as "handler-error". Only the success has an exit code, 0.
  const Case cases[] = {
      {"success", handlers::Completed{json::Object{{"ok", true}}}, "", {true, 0, 42, std::nullopt}},
      {"refused program", handlers::Denied{"command-not-allowed: rm -rf /", "command-not-allowed"},
       "command-not-allowed: rm -rf /",
       {false, std::nullopt, 42, "command-not-allowed"}},
      {"failure of unknown wording", handlers::Failed{"something odd"}, "something odd",
       {false, std::nullopt, 42, "handler-error"}},
      {"core failure", handlers::CoreFailure{core_error::io("disk gone")}, "handler error: io error: disk gone",
       {false, std::nullopt, 42, "handler-error"}},
  };
  for (const Case& c : cases) {
    AdmissionFixture f;
    // Gives the handler a duration of 42 ms, which the audit line has to repeat exactly.
    f.handler(K::AgentInspectExec, c.output).takes = 42ms;
    ASSERT_EQ(f.process(f.command(K::AgentInspectExec)), "ok") << c.name;
    const testing::Post post = f.last_post();
    // An empty posted text marks the success case, so one field says both whether the command
    // completed and which error to expect.
    EXPECT_EQ(post.completed, c.posted.empty()) << c.name;
    EXPECT_EQ(post.error, c.posted) << c.name;
    const auto lines = f.audit_lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    expect_audit_line(lines[0], c.audit, "agent.inspect.exec", c.name);
  }
}

// An inspection must not be reported as a success when its audit line could not be written. A
// result that is a failure already keeps its own text, since replacing it would hide the real
// reason.
TEST(InspectionAudit, ALostTraceTurnsASuccessIntoATerminalFailureButLeavesAFailureAsItIs) {
  {
    AdmissionFixture f;
    std::filesystem::create_directories(f.fx.settings.audit_file);  // nothing can be appended there
    ASSERT_EQ(f.process(f.command(K::AgentInspectSystemInfo)), "ok");
    const testing::Post post = f.last_post();
    EXPECT_FALSE(post.completed);
    EXPECT_EQ(post.error, "audit-write-failed");
    EXPECT_TRUE(post.terminal);
    // The result of the inspection is withheld as well, not only marked as failed.
    EXPECT_FALSE(post.has_payload);
    EXPECT_EQ(f.health.commands_failed_total, 1u);
    EXPECT_EQ(f.health.commands_processed_total, 0u);
  }
  {
    AdmissionFixture f;
    std::filesystem::create_directories(f.fx.settings.audit_file);
    // Here the audit line is lost too, but the handler's own "path-empty" is what the gateway
    // hears, not "audit-write-failed".
    f.handler(K::AgentInspectSystemInfo, handlers::Invalid{"path-empty"});
    ASSERT_EQ(f.process(f.command(K::AgentInspectSystemInfo)), "ok");
    EXPECT_EQ(f.last_post().error, "path-empty");
    EXPECT_TRUE(f.last_post().terminal);
  }
  {
    // A refusal too is reported without its trace.
    AdmissionFixture f;
    std::filesystem::create_directories(f.fx.settings.audit_file);
    // With no inspect kind declared, the admission refuses the command, so this covers the refusal
    // path rather than a handler's failure.
    f.rt->manifest.inspect_capabilities = {};
    ASSERT_EQ(f.process(f.command(K::AgentInspectSystemInfo)), "ok");
    EXPECT_EQ(f.last_post().error,
              "inspect kind agent.inspect.system-info not declared in manifest.inspect_capabilities");
  }
}

// Refusals differ in whether they leave a trace. Those by a consent policy, the manifest or the
// signed decision are audited; a missing policy, a floor that cannot be persisted and a missing
// handler reach the gateway as failures without an audit line.
TEST(InspectionAudit, RefusalsByConsentManifestAndSignedDecisionAreAuditedOthersAreNot) {
  const std::string kind = "agent.inspect.exec";
  struct Case {
    const char* name;
    // Changes the fixture so that one particular gate refuses, then returns the command to
    // process. It runs as the argument of process, so the changes are in place before the
    // admission looks at them.
    std::function<command::DeviceCommand(AdmissionFixture&)> arrange;
    std::optional<std::string> audited;  // the refusal, when it has an audit line
  };
  const Case cases[] = {
      {"no policy for the command's project",
       [](AdmissionFixture& f) { return f.command(K::AgentInspectExec, "proj-x"); }, std::nullopt},
      {"consent refused by a disabled policy",
       [](AdmissionFixture& f) {
         DevicePolicyState s;
         s.home_project = "proj-a";
         // The policy is for the command's own project, so the lookup succeeds and it is the
         // disabled mode that refuses. The case above fails earlier, at the lookup.
         s.policy_by_project.emplace("proj-a", policy_with("disabled"));
         f.set_policy_state(s);
         return f.command(K::AgentInspectExec);
       },
       "policy denied capability agent_inspect for kind agent.inspect.exec: DisabledMode"},
      {"inspect kind not declared in the manifest",
       [](AdmissionFixture& f) {
         // Another inspect kind stays declared, so the refusal is about this kind missing from the
         // list and not about an empty list.
         f.rt->manifest.inspect_capabilities = {K::AgentInspectSystemInfo};
         return f.command(K::AgentInspectExec);
       },
       "inspect kind agent.inspect.exec not declared in manifest.inspect_capabilities"},
      {"signed decision without a trusted time anchor",
       [](AdmissionFixture& f) {
         // Enforcement is switched on without anchoring trust first, so the check stops for lack
         // of a trusted time.
         f.rt->config.pdp_v2_enforce = true;
         return f.command(K::AgentInspectExec);
       },
       "v2 admission denied for kind agent.inspect.exec: no trusted time anchored (connect first)"},
      {"admission floor not persisted",
       [](AdmissionFixture& f) {
         f.rt->config.pdp_v2_enforce = true;
         f.anchor_trust();
         // Trust is anchored and a decision is attached, so the command gets past the time check
         // of the previous case, and the failing floor is what stops it.
         f.floor->fail = true;
         Decision d;
         d.kind = "agent.inspect.exec";
         return f.with_decision(f.command(K::AgentInspectExec), d);
       },
       std::nullopt},
      {"no handler for the kind",
       [](AdmissionFixture& f) {
         // An empty registry lets the command through the admission and fails it afterwards, at
         // the search for a handler.
         f.rt->handlers = handlers::HandlerRegistry{};
         return f.command(K::AgentInspectExec);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    AdmissionFixture f;
    ASSERT_EQ(f.process(c.arrange(f)), "ok") << c.name;
    EXPECT_FALSE(f.last_post().completed) << c.name;
    const auto lines = f.audit_lines();
    // Commands without a trace are checked for having no line at all; the text they post is not
    // compared.
    if (!c.audited) {
      EXPECT_TRUE(lines.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(f.last_post().error, *c.audited) << c.name;
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // The gate's own text, as the gateway gets it.
    expect_audit_line(lines[0], {false, std::nullopt, 0, *c.audited}, kind, c.name);
  }
}

// ---------------------------------------------------------------------------
// Public codes

// The audit line takes the code the output carries, whatever its text says;
// the gateway still gets the whole text.
TEST(InspectionAudit, AFailureIsAuditedUnderTheCodeItCarriesElseHandlerError) {
  // Posted is the full text for the gateway, audited the code for the audit line. They are listed
  // separately because neither is derived from the other.
  struct Case {
    const char* name;
    handlers::HandlerOutput output;
    std::string posted;
    std::string audited;
  };
  // The Denied case shows that the code is not cut from the text: "ping method not implemented in
  // v1" is audited as "probe-ping-unimplemented". Conversely "rate-exceeded: 10/min" without a
  // code becomes "handler-error", and so does an empty text.
  const Case cases[] = {
      {"Failed", handlers::Failed{"fs-io-error: disk gone", "fs-io-error"}, "fs-io-error: disk gone", "fs-io-error"},
      {"Invalid", handlers::Invalid{"path-not-canonical", "path-not-canonical"}, "path-not-canonical",
       "path-not-canonical"},
      {"Denied", handlers::Denied{"ping method not implemented in v1", "probe-ping-unimplemented"},
       "ping method not implemented in v1", "probe-ping-unimplemented"},
      {"Rejected", handlers::Rejected{"not-a-regular-file: /dev/null", json::Object{}, "not-a-regular-file"},
       "not-a-regular-file: /dev/null", "not-a-regular-file"},
      // A text that reads like a code is not taken for one.
      {"Denied without a code", handlers::Denied{"path-not-allowed"}, "path-not-allowed", "handler-error"},
      {"Failed without a code", handlers::Failed{"rate-exceeded: 10/min"}, "rate-exceeded: 10/min", "handler-error"},
      {"empty text", handlers::Failed{""}, "", "handler-error"},
  };
  for (const Case& c : cases) {
    AdmissionFixture f;
    // A duration other than the 42 ms used above, so a fixed number in the audit line would not
    // pass both tests.
    f.handler(K::AgentInspectFsRead, c.output).takes = 7ms;
    ASSERT_EQ(f.process(f.command(K::AgentInspectFsRead)), "ok") << c.name;
    EXPECT_EQ(f.last_post().error, c.posted) << c.name;
    const auto lines = f.audit_lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // An exit code is not expected in any of these cases, because none of them is a success.
    expect_audit_line(lines[0], {false, std::nullopt, 7, c.audited}, "agent.inspect.fs-read", c.name);
  }
}

}  // namespace
}  // namespace vesk::client_runtime
