/*
 * Exercises the built-in command handlers and the outcome record they complete with. The fixture
 * tests feed JSON payloads to the handlers, compare what comes back, mostly as one line of text,
 * and read the runtime's session and policy state to see what changed. Module sets come from a
 * fake gateway, whose reply has to be set up before the command is served and which also records
 * the fetches made. Expected records are built with a fixed time, so they can be compared byte for
 * byte.
 */
#include "client-core/client-runtime/builtins.h"

#include <gtest/gtest.h>

#include "client-core/client-runtime/client_runtime.h"
#include "client-core/client-runtime/module_admission.h"
#include "client-core/client-runtime/tests/runtime_fixture.h"
#include "client-core/client-runtime/verified_outcome.h"
#include "json/core/reader.h"
#include "json/core/writer.h"
#include "tests/support/log_capture.h"

namespace vesk::client_runtime {
namespace {

using command::DeviceCommandKind;
using testing::RuntimeFixture;
using vesk::testing::FakeReply;
using vesk::testing::LogCapture;

constexpr const char* kUlid = "01HZX3K9Q7TJ0ABCDEFGHJKMNP";
constexpr const char* kNowText = "2026-03-01T10:00:00Z";
// Both digests have the accepted form, 64 lowercase hex characters, so a test that uses the two
// sees a mismatch and not a format error.
const std::string kDigest(64, 'a');
const std::string kOtherDigest(64, 'b');

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return std::move(v).value();
}

command::DeviceCommand command_of(DeviceCommandKind kind, std::string_view payload) {
  command::DeviceCommand c;
  c.id = "cmd-1";
  c.kind = kind;
  c.payload = parse(payload);
  return c;
}

// What a built-in yields, as one comparable text: "completed <result>",
// "failed <message>" (not terminal) or "invalid <message>" (terminal).
std::string shown(const handlers::HandlerOutput& out) {
  // An output of any other type becomes a text that no test expects, so it shows up as a failed
  // comparison.
  if (const auto* c = std::get_if<handlers::Completed>(&out)) return "completed " + json::write_compact(c->result);
  if (const auto* f = std::get_if<handlers::Failed>(&out)) return "failed " + f->message;
  if (const auto* i = std::get_if<handlers::Invalid>(&out)) return "invalid " + i->message;
  return "unexpected output";
}

// The outcome record with verifiedAt at the fixture's time.
std::string record(std::string_view outcome, std::string_view code, std::string_view retry,
                   std::optional<std::string> detail, std::string_view result) {
  // Members are written in ascending key order because the comparison is of raw text. Without a
  // detail the member is absent, not null. The detail and result are pasted in as they are, so
  // callers must pass text that needs no escaping.
  std::string text = "{\"code\":\"" + std::string(code) + "\",";
  if (detail) text += "\"detail\":\"" + *detail + "\",";
  text += "\"evidence\":{\"checks\":[],\"verifiedAt\":\"" + std::string(kNowText) +
          "\",\"verifier\":\"drovane-nq\"},\"outcome\":\"" + std::string(outcome) + "\",\"result\":" +
          std::string(result) + ",\"retry\":\"" + std::string(retry) + "\"}";
  return text;
}

class BuiltinsTest : public ::testing::Test {
 protected:
  // The token given here is the one the fetch test expects back in the Authorization header.
  std::string serve(DeviceCommandKind kind, std::string_view payload) {
    const command::DeviceCommand c = command_of(kind, payload);
    return shown(fx_.run(serve_builtin(*rt_, c, "cap-tok")));
  }
  std::string session_set(std::string_view payload) { return serve(DeviceCommandKind::OperatorSessionSet, payload); }
  std::string reconcile(std::string_view payload) { return serve(DeviceCommandKind::ModuleReconcile, payload); }
  std::string reconcile(std::int64_t revision, const std::string& digest) {
    return reconcile("{\"setDigest\":\"" + digest + "\",\"setRevision\":" + std::to_string(revision) + "}");
  }
  std::optional<std::string> operator_session() { return fx_.run(rt_->session->snapshot()).operator_session_id; }
  DevicePolicyState policy_state() { return fx_.run(rt_->policy_state->snapshot()); }
  // Admitting an empty set gives a test an applied revision without a fetch. It also leaves a
  // wake-up pending, which a test that checks for none must take first.
  void set_applied(std::int64_t revision) {
    fx_.run(admit_desired_modules({}, std::nullopt, *rt_, revision));
  }

  // fx_ has to stay declared before rt_: members are initialised in this order, and rt_ is built
  // from fx_.
  RuntimeFixture fx_;
  std::shared_ptr<ClientRuntime> rt_ = fx_.build();
};

// ---- operator.session.set ----

TEST_F(BuiltinsTest, OperatorSessionBindsAULidAndClearsOnNull) {
  LogCapture log;
  EXPECT_EQ(session_set(std::string("{\"operatorSessionId\":\"") + kUlid + "\"}"),
            "completed {\"operatorSessionBound\":true}");
  EXPECT_EQ(operator_session(), kUlid);
  EXPECT_EQ(log.count("operator.session.set \u2014 active operator session bound"), 1);

  // A payload that is no object clears the session just as a missing or null id does. The bind
  // before each one gives the clearing something to undo.
  for (const char* clearing : {"null", "{}", "{\"operatorSessionId\":null}", "[1]", "\"x\""}) {
    session_set(std::string("{\"operatorSessionId\":\"") + kUlid + "\"}");
    EXPECT_EQ(session_set(clearing), "completed {\"operatorSessionBound\":false}") << clearing;
    EXPECT_EQ(operator_session(), std::nullopt) << clearing;
  }
  EXPECT_EQ(log.count("operator.session.set \u2014 active operator session cleared"), 5);
}

TEST_F(BuiltinsTest, OperatorSessionRefusesWhatIsNoUlidAndKeepsTheEarlierOne) {
  // The text starts with "failed", not "invalid": this refusal is not terminal, unlike those of
  // module.reconcile below.
  const std::string refused = "failed operator.session.set: invalid operatorSessionId (ULID or null required)";
  session_set(std::string("{\"operatorSessionId\":\"") + kUlid + "\"}");
  const std::string ulid(kUlid);
  // I, L, O and U are the letters that the ULID alphabet leaves out. Each takes the place of the
  // last of 26 characters, so the length stays right and only the letter can cause the refusal.
  const std::vector<std::string> bad = {
      "\"01hzx3k9q7tj0abcdefghjkmnp\"",             // lower case
      "\"" + ulid.substr(0, 25) + "I\"",            // I
      "\"" + ulid.substr(0, 25) + "L\"",            // L
      "\"" + ulid.substr(0, 25) + "O\"",            // O
      "\"" + ulid.substr(0, 25) + "U\"",            // U
      "\"" + ulid.substr(0, 25) + "\"",             // 25 characters
      "\"" + ulid + "0\"",                          // 27 characters
      "123",
      "true",
  };
  for (const std::string& value : bad) {
    EXPECT_EQ(session_set("{\"operatorSessionId\":" + value + "}"), refused) << value;
    // Checked after each value, so a refusal that also cleared the earlier binding would show.
    EXPECT_EQ(operator_session(), kUlid) << value;
  }
}

TEST_F(BuiltinsTest, OperatorSessionOfAnotherDeviceIsRefusedFirst) {
  // The session id is malformed as well, so getting the device message proves that deviceId is
  // looked at first.
  EXPECT_EQ(session_set("{\"deviceId\":\"dev-9\",\"operatorSessionId\":\"bad\"}"),
            "failed operator.session.set deviceId dev-9 does not match this device");
  EXPECT_EQ(session_set(std::string("{\"deviceId\":\"dev-1\",\"operatorSessionId\":\"") + kUlid + "\"}"),
            "completed {\"operatorSessionBound\":true}");
  // A deviceId that is not text is ignored.
  EXPECT_EQ(session_set("{\"deviceId\":7}"), "completed {\"operatorSessionBound\":false}");
}

// ---- module.reconcile ----

TEST_F(BuiltinsTest, ReconcileRefusesABadRevisionWhateverTheDigestThenABadDigest) {
  const std::string bad_revision = "invalid module.reconcile: setRevision (integer >= 1) required";
  const std::string bad_digest = "invalid module.reconcile: setDigest (64-char lowercase hex sha256) required";
  // 2.0 is refused although its value is whole, so the written form of the number matters.
  // 9223372036854775808 is one more than a std::int64_t can hold.
  for (const char* revision : {"0", "-1", "1.5", "2.0", "\"3\"", "null", "9223372036854775808"}) {
    EXPECT_EQ(reconcile("{\"setRevision\":" + std::string(revision) + ",\"setDigest\":\"" + kDigest + "\"}"),
              bad_revision)
        << revision;
    // With both members bad, the message about the revision must still win.
    EXPECT_EQ(reconcile("{\"setRevision\":" + std::string(revision) + ",\"setDigest\":\"x\"}"), bad_revision)
        << revision;
  }
  EXPECT_EQ(reconcile("{\"setDigest\":\"" + kDigest + "\"}"), bad_revision);
  EXPECT_EQ(reconcile("null"), bad_revision);

  std::string upper(64, 'A');
  // Each digest breaks one rule: upper case, 63 characters, 65 characters, or a "g" that is no hex
  // digit.
  for (const std::string& digest : {upper, std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    EXPECT_EQ(reconcile(1, digest), bad_digest) << digest;
  }
  EXPECT_EQ(reconcile("{\"setRevision\":1}"), bad_digest);
  EXPECT_EQ(reconcile("{\"setRevision\":1,\"setDigest\":7}"), bad_digest);
  // The payload is checked before the gateway is asked, so none of these commands may cause a
  // fetch.
  EXPECT_TRUE(fx_.gateway.module_set_fetches().empty());
}

TEST_F(BuiltinsTest, AStaleDoorbellIsFencedWithoutAFetch) {
  set_applied(5);
  LogCapture log;
  // An equal revision is stale too: with 5 applied, doorbells 5 and 4 are both fenced, and the
  // result carries the applied 5 each time.
  for (std::int64_t revision : {5, 4}) {
    EXPECT_EQ(reconcile(revision, kDigest),
              "completed " + record("confirmed", "module.reconcile.stale_revision", "none",
                                    "doorbell revision " + std::to_string(revision) + " <= applied 5",
                                    "{\"setRevision\":5,\"status\":\"stale_revision\"}"));
  }
  EXPECT_TRUE(fx_.gateway.module_set_fetches().empty());
  EXPECT_EQ(log.count("module.reconcile stale doorbell \u2014 fenced"), 2);
}

json::Value desired(std::string id, bool prompt_gated = false) {
  json::Object m{{"moduleId", std::move(id)}, {"version", "1.0.0"}, {"origin", "project"}, {"projectId", "p"}};
  if (prompt_gated) {
    // A module with this policy needs consent, so the admission holds it back instead of admitting
    // it.
    m.set("capabilityPolicies", json::Array{json::Object{{"consentMode", "always_prompt"}}});
  }
  return json::Value(std::move(m));
}

FakeReply module_set(std::int64_t revision, const std::string& digest, json::Array modules) {
  return FakeReply::json(200, json::write_compact(json::Object{{"device_id", "dev-1"},
                                                               {"revision", revision},
                                                               {"set_digest", digest},
                                                               {"desired_modules", std::move(modules)}}));
}

TEST_F(BuiltinsTest, ReconcileFetchesAndAppliesTheLatestSet) {
  set_applied(2);
  // The set is newer than the doorbell, 7 against 6, and 7 is what gets reported and stored. The
  // digests match and no module is held, so the record has no detail.
  fx_.gateway.serve_module_set(module_set(7, kDigest, {desired("vesk.a"), desired("vesk.b")}));
  LogCapture log;
  EXPECT_EQ(reconcile(6, kDigest),
            "completed " + record("confirmed", "module.reconcile.applied", "none", std::nullopt,
                                  "{\"modulesDesired\":2,\"setDigest\":\"" + kDigest +
                                      "\",\"setRevision\":7,\"status\":\"applied\"}"));
  const auto fetches = fx_.gateway.module_set_fetches();
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].target, "/devices/dev-1/module-set");
  EXPECT_EQ(fetches[0].header("Authorization"), "Bearer cap-tok");
  EXPECT_TRUE(fetches[0].body.empty());
  const DevicePolicyState s = policy_state();
  EXPECT_EQ(s.admitted_modules.size(), 2u);
  EXPECT_EQ(s.set_revision, 7);
  EXPECT_EQ(s.set_digest, kDigest);
  EXPECT_TRUE(rt_->supervisor_wake->pending());
  EXPECT_EQ(log.count("module.reconcile applied"), 1);
}

TEST_F(BuiltinsTest, ReconcileAppliesAMismatchedOrOlderSetAndSaysWhatItHeldBack) {
  // The reply's revision is below the doorbell's and its digest differs; one
  // of three modules waits for consent.
  fx_.gateway.serve_module_set(module_set(3, kOtherDigest,
                                          {desired("vesk.a"), desired("vesk.gated", true), desired("vesk.c")}));
  // Here the doorbell's 9 is above the set's 3, and 9 is reported and stored, while the digest is
  // the one of the set. modulesDesired counts all 3 modules, although only 2 are admitted.
  EXPECT_EQ(reconcile(9, kDigest),
            "completed " + record("confirmed", "module.reconcile.applied", "none",
                                  "digest_mismatch_applied_latest; 1 module(s) held consent_required",
                                  "{\"modulesDesired\":3,\"setDigest\":\"" + kOtherDigest +
                                      "\",\"setRevision\":9,\"status\":\"applied\"}"));
  const DevicePolicyState s = policy_state();
  EXPECT_EQ(s.set_revision, 9);
  EXPECT_EQ(s.set_digest, kOtherDigest);
  EXPECT_EQ(s.admitted_modules.size(), 2u);
  EXPECT_EQ(s.consent_excluded.count("vesk.gated@1.0.0"), 1u);
}

TEST_F(BuiltinsTest, AFailedFetchCompletesWithWhatFailedAndChangesNothing) {
  struct Case {
    FakeReply reply;
    std::string message;
    std::string outcome;
    std::string retry;
  };
  std::vector<Case> cases;
  // For a 401 the message has a fixed ending and the reply's own text, "expired", does not appear;
  // the 403 below does pass on its "gone".
  cases.push_back({FakeReply::with_status(401, "expired"), "module-set fetch rejected: 401 capability session",
                   "rejected", "after_fix"});
  cases.push_back({FakeReply::with_status(403, "gone"), "module-set fetch rejected: 403 gone", "rejected", "after_fix"});
  // A refusal by the gateway counts as rejected and needs a fix first. A server error or an
  // unusable body leaves the outcome uncertain, and trying again is safe.
  cases.push_back({FakeReply::with_status(500, "boom"),
                   "module-set fetch failed: unknown error: module-set 500 Internal Server Error: boom", "uncertain",
                   "safe"});
  // This body lacks set_digest, and the next one lacks the revision and the modules. Both come
  // with status 200, so the failure can only stem from reading the body.
  cases.push_back({FakeReply::json(200, "{\"revision\":8,\"desired_modules\":[]}"),
                   "module-set fetch failed: network error: ", "uncertain", "safe"});
  cases.push_back({FakeReply::json(200, "{\"set_digest\":\"" + kDigest + "\"}"),
                   "module-set fetch failed: network error: ", "uncertain", "safe"});

  set_applied(2);
  fx_.run(rt_->supervisor_wake->wait());  // take the wake-up of that admission
  for (Case& c : cases) {
    fx_.gateway.serve_module_set(std::move(c.reply));
    LogCapture log;
    const command::DeviceCommand cmd =
        command_of(DeviceCommandKind::ModuleReconcile, "{\"setRevision\":8,\"setDigest\":\"" + kDigest + "\"}");
    // Called directly and not through serve, because the test looks at single members of the
    // record.
    const auto out = fx_.run(module_reconcile(*rt_, cmd, "cap-tok"));
    const auto* completed = std::get_if<handlers::Completed>(&out);
    ASSERT_NE(completed, nullptr) << c.message;
    const json::Object& o = completed->result.as_object();
    const std::string detail = o.find("detail")->as_string();
    // Only the start is compared, since two of the cases leave open what follows "network error:
    // ".
    EXPECT_TRUE(detail.starts_with(c.message)) << detail;
    EXPECT_EQ(o.find("code")->as_string(), "module.reconcile.fetch_failed");
    EXPECT_EQ(o.find("outcome")->as_string(), c.outcome) << c.message;
    EXPECT_EQ(o.find("retry")->as_string(), c.retry) << c.message;
    // The inner result repeats the detail and gives the applied revision 2, not the 8 that the
    // doorbell asked for.
    EXPECT_EQ(json::write_compact(*o.find("result")),
              "{\"detail\":" + json::write_compact(json::Value(detail)) + ",\"setRevision\":2,\"status\":\"fetch_failed\"}");
    EXPECT_EQ(log.count("module.reconcile fetch_failed \u2014 " + detail), 1) << log.text();
    EXPECT_EQ(policy_state().set_revision, 2);
    // This can only hold because the wake-up from set_applied was taken before the loop.
    EXPECT_FALSE(rt_->supervisor_wake->pending());
  }
}

TEST_F(BuiltinsTest, AFetchFailureMessageIsCutToFiveHundredCharacters) {
  set_applied(1);
  std::string body;
  for (int i = 0; i < 600; ++i) body += "\u00E8";  // two bytes each
  fx_.gateway.serve_module_set(FakeReply::with_status(503, body));
  const command::DeviceCommand cmd =
      command_of(DeviceCommandKind::ModuleReconcile, "{\"setRevision\":2,\"setDigest\":\"" + kDigest + "\"}");
  const auto out = fx_.run(module_reconcile(*rt_, cmd, "cap-tok"));
  const std::string detail = std::get<handlers::Completed>(out).result.as_object().find("detail")->as_string();
  const std::string prefix = "module-set fetch failed: unknown error: module-set 503 Service Unavailable: ";
  ASSERT_TRUE(detail.starts_with(prefix));
  // The limit covers the prefix too. That is 76 ASCII characters, which leaves 424 of the 500 for
  // the two-byte letter: 76 + 848 = 924 bytes. A cut by bytes would end at 500.
  EXPECT_EQ(detail.size(), prefix.size() + 2 * (500 - prefix.size()));
}

// ---- the outcome record ----

TEST(VerifiedOutcomeJson, SortedMembersEvidenceAndADetailCutToOneThousandCharacters) {
  // These seconds are the instant that kNowText spells out, so record() fits here without the
  // fixture.
  FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1772359200)));
  EXPECT_EQ(json::write_compact(verified_outcome_json("confirmed", "x.y", "none", std::nullopt, json::Array{}, clock)),
            record("confirmed", "x.y", "none", std::nullopt, "[]"));
  // Exactly at the limit, the detail must come through whole.
  const std::string thousand(1000, 'd');
  EXPECT_EQ(json::write_compact(verified_outcome_json("rejected", "x.y", "after_fix", thousand, nullptr, clock)),
            record("rejected", "x.y", "after_fix", thousand, "null"));
  std::string long_detail;
  for (int i = 0; i < 1500; ++i) long_detail += "\u20AC";
  const json::Value cut = verified_outcome_json("uncertain", "x.y", "safe", long_detail, nullptr, clock);
  // The euro sign takes three bytes, so the 1000 characters kept are 3000 bytes. No ellipsis is
  // added, unlike the cut of a module's detail in the state report.
  EXPECT_EQ(cut.as_object().find("detail")->as_string(), long_detail.substr(0, 3000));
}

}  // namespace
}  // namespace vesk::client_runtime
