/*
 * Checks how a readiness report is turned into JSON text and how the open-tier copy of it is cut
 * down. The tests share one builder, which returns a fresh report on each call, so a test can
 * change its copy without affecting another. The writer is compared with literal text, because
 * member order, escaping and left-out members are part of the output format. The reduced view is
 * written and parsed again, so its checks cover the members that really reach a reader.
 */
#include "host-agent/doctor-readiness/report.h"

#include <gtest/gtest.h>

#include "json/core/reader.h"

namespace vesk::doctor {
namespace {

// The two rungs differ on purpose: the first has one evidence entry and keeps ambiguous at its
// default, while the second sets it and carries text that needs escaping. Between them they
// exercise both forms of a rung.
ReadinessReport sample_report() {
  ReadinessReport r;
  r.generated_at = "2026-01-02T03:04:05.250+00:00";
  r.device_id = "dev-1";
  r.binary_version = "1.2.3";
  r.verdict = ReadinessVerdict::ConnectedNotEnabled;
  r.headline = "Collegato ma non abilitato";
  r.action = "Comunica all'assistenza il codice di supporto qui sotto";
  r.support_code = "0A1B2C3D";
  ReadinessRung identity;
  identity.id = "identity";
  identity.status = RungStatus::Fail;
  identity.operator_message = "Questo computer non è più autorizzato";
  identity.operator_action = "Rilancia l'installer VESK per ricollegarlo";
  identity.evidence = json::Value(json::Object{{"token_state", "missing"}});
  ReadinessRung delivery;
  delivery.id = "delivery";
  delivery.status = RungStatus::Warn;
  delivery.ambiguous = true;
  // Holds two quotes and a real line feed, which the writer must turn into backslash escapes; the
  // accented letter in the other rung must stay as plain UTF-8.
  delivery.operator_message = "m \"q\"\n";
  delivery.operator_action = "a";
  // Added in another order than the one written.
  delivery.evidence = json::Value(json::Object{{"last_command_ts", nullptr},
                                               {"last_command_age_sec", -5},
                                               {"consegne_totali", 3},
                                               {"commands_processed_total", 1},
                                               {"commands_failed_total", 2}});
  r.rungs = {identity, delivery};
  return r;
}

// Compares the whole text, so a moved member or an added space fails here. The first rung shows
// that a false ambiguous is left out rather than written as false. Evidence keys come out sorted,
// commands_failed_total before commands_processed_total, whatever order they were added in, and a
// null inside evidence is kept as null.
TEST(ReadinessReportWriter, WritesMembersInOrderWithSortedEvidenceAndRawUtf8) {
  EXPECT_EQ(write_readiness_report(sample_report()),
            R"({"schema":"vesk.drovane-doctor/v1","generated_at":"2026-01-02T03:04:05.250+00:00","device_id":"dev-1",)"
            R"("binary_version":"1.2.3","verdict":"connected_not_enabled","headline":"Collegato ma non abilitato",)"
            R"("action":"Comunica all'assistenza il codice di supporto qui sotto","support_code":"0A1B2C3D",)"
            R"("rungs":[{"id":"identity","status":"fail","operator_message":"Questo computer non è più autorizzato",)"
            R"("operator_action":"Rilancia l'installer VESK per ricollegarlo","evidence":{"token_state":"missing"}},)"
            R"({"id":"delivery","status":"warn","ambiguous":true,"operator_message":"m \"q\"\n","operator_action":"a",)"
            R"("evidence":{"commands_failed_total":2,"commands_processed_total":1,"consegne_totali":3,)"
            R"("last_command_age_sec":-5,"last_command_ts":null}}]})");
}

// An unset optional must take its key with it, hence the searches for the bare names anywhere in
// the text.
TEST(ReadinessReportWriter, LeavesAbsentMembersOutInsteadOfWritingNull) {
  ReadinessReport r = sample_report();
  r.device_id.reset();
  r.support_code.reset();
  r.rungs[0].evidence.reset();
  const std::string text = write_readiness_report(r);
  EXPECT_EQ(text.find("device_id"), std::string::npos);
  EXPECT_EQ(text.find("support_code"), std::string::npos);
  // The closing brace straight after operator_action proves that the evidence member is gone and
  // left no stray comma behind.
  EXPECT_NE(text.find(R"("operator_action":"Rilancia l'installer VESK per ricollegarlo"},)"), std::string::npos);
}

// These strings are what readers of the JSON match on, so a renamed value must break the test. The
// search includes the key and both quotes: "ready" therefore can't be satisfied by "idle_ready".
TEST(ReadinessReportWriter, NamesEveryVerdictAndStatusByItsWireName) {
  const std::pair<ReadinessVerdict, const char*> verdicts[] = {
      {ReadinessVerdict::Unknown, "unknown"},     {ReadinessVerdict::Misconfigured, "misconfigured"},
      {ReadinessVerdict::Disconnected, "disconnected"}, {ReadinessVerdict::Degraded, "degraded"},
      {ReadinessVerdict::ConnectedNotEnabled, "connected_not_enabled"},
      {ReadinessVerdict::IdleReady, "idle_ready"}, {ReadinessVerdict::Ready, "ready"},
  };
  for (const auto& [v, name] : verdicts) {
    ReadinessReport r = sample_report();
    r.verdict = v;
    EXPECT_NE(write_readiness_report(r).find(std::string(R"("verdict":")") + name + "\""), std::string::npos) << name;
  }
  const std::pair<RungStatus, const char*> statuses[] = {
      {RungStatus::Ok, "ok"}, {RungStatus::Warn, "warn"}, {RungStatus::Fail, "fail"},
      {RungStatus::Unknown, "unknown"}, {RungStatus::Skipped, "skipped"},
  };
  for (const auto& [s, name] : statuses) {
    ReadinessReport r = sample_report();
    r.rungs[0].status = s;
    EXPECT_NE(write_readiness_report(r).find(std::string(R"("status":")") + name + "\""), std::string::npos) << name;
  }
}

// The view must lose device_id, support_code and the evidence of its rungs, yet still be a
// complete report that the same writer accepts.
TEST(OpenTierView, KeepsOnlyTheVerdictTextsAndRungStatusesAndLeavesTheReportAlone) {
  const ReadinessReport full = sample_report();
  const ReadinessReport view = open_tier_view(full);
  auto parsed = json::parse(write_readiness_report(view));
  // Stops the test here on a parse failure, since the lines below dereference the result.
  ASSERT_TRUE(parsed);
  std::vector<std::string> names;
  for (const auto& m : parsed->as_object()) names.push_back(m.name);
  // Comparing the list in order catches both a leaked member and a missing one.
  EXPECT_EQ(names, (std::vector<std::string>{"schema", "generated_at", "binary_version", "verdict", "headline", "action",
                                             "rungs"}));
  for (const auto& rung : parsed->find("rungs")->as_array()) {
    for (const auto& m : rung.as_object()) {
      EXPECT_TRUE(m.name == "id" || m.name == "status" || m.name == "ambiguous" || m.name == "operator_message" ||
                  m.name == "operator_action")
          << m.name;
    }
  }
  EXPECT_EQ(view.verdict, full.verdict);
  // Has to be an assertion that ends the test, because the next lines index the second rung.
  ASSERT_EQ(view.rungs.size(), 2u);
  EXPECT_EQ(view.rungs[1].status, RungStatus::Warn);
  EXPECT_TRUE(view.rungs[1].ambiguous);
  // Compares the source with a newly built sample, which would show any change the view had made
  // to it.
  EXPECT_EQ(write_readiness_report(full), write_readiness_report(sample_report()));
}

}  // namespace
}  // namespace vesk::doctor
