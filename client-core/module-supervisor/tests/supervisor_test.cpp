/*
 * Checks the supervisor's starting state, the status map, the retry backoff and the fingerprint of
 * a desired module. The tests that need a supervisor build a fresh Harness and get one from it, so
 * no state passes from one test to the next. Coroutines are run to their end by run_async, after
 * which the test reads the failure table directly or takes a health snapshot. Time moves only when
 * a test advances the harness clock, which lets stamps and waits be compared exactly.
 */
#include "client-core/module-supervisor/supervisor.h"

#include <gtest/gtest.h>

#include "client-core/module-supervisor/backoff.h"
#include "client-core/module-supervisor/fingerprint.h"
#include "client-core/module-supervisor/module_status.h"
#include "client-core/module-supervisor/tests/supervisor_fixture.h"
#include "base/digest/digest.h"
#include "base/text/utf8.h"
#include "client-core/health/health_snapshot.h"
#include "json/core/reader.h"
#include "tests/support/run_async.h"

namespace vesk::module_supervisor {
namespace {

using namespace std::chrono_literals;
using test::Harness;
using testing::run_async;

// The live set already admits a module before either supervisor is built, so the empty tables show
// that construction adopts nothing from it. The live set must be assigned before h.supervisor() is
// called for this to hold.
TEST(ModuleSupervisor, ANewSupervisorHasEmptyTablesWhateverTheLiveSetHolds) {
  Harness h;
  records::DesiredModule m;
  m.module_id = "vesk.printer";
  m.project_id = "p1";
  h.live_set = std::make_shared<session::SharedDevicePolicyState>(session::DevicePolicyState{});
  run_async(h.live_set->update([m](session::DevicePolicyState& s) { s.admitted_modules = {m}; }));

  for (bool wired : {true, false}) {
    auto sup = h.supervisor(wired);
    EXPECT_FALSE(sup->reconciled_once->load());
    EXPECT_TRUE(sup->running.modules.empty());
    EXPECT_TRUE(sup->failures.records.empty());
    EXPECT_EQ(sup->interval, 30s);
    EXPECT_EQ(sup->modules_root, h.modules_root);
    // The outbox-built members come together or not at all.
    EXPECT_EQ(sup->outbox != nullptr, wired);
    EXPECT_EQ(sup->installer.has_value(), wired);
  }
}

// The cases sit on the borders of the rule: 128 characters pass and 129 fail, a dot is fine inside
// but not in front, and upper case, separators, spaces and bytes outside ASCII are refused.
TEST(ModuleSupervisor, ModuleTokensAreSafeFolderNames) {
  const struct {
    std::string token;
    bool safe;
  } cases[] = {
      {"vesk.printer", true},     {"1.0.0", true},        {"a_b-c.9", true},         {std::string(128, 'a'), true},
      {"", false},                {".hidden", false},     {"Vesk.printer", false},   {std::string(129, 'a'), false},
      {"../x", false},            {"a/b", false},         {"a b", false},            {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_module_token(c.token), c.safe) << c.token;
  EXPECT_EQ((ModuleKey{"vesk.printer", "shop-1"}.text()), "vesk.printer@shop-1");
}

// Three keys are written in the exact reverse of their sorted order, so a map that kept insertion
// order would fail. "vesk.a@p9" comes first because the module id is compared before the project.
TEST(ModuleStatus, AWriteReplacesTheWholeEntryAndKeysFollowByteOrder) {
  Harness h;
  auto sup = h.supervisor(false);
  const ModuleKey key{"vesk.printer", "p2"};
  // The detail and the counters 4 and 1 are set only so that a later merge, instead of a
  // replacement, would leave something visible.
  ModuleHealthEntry reported{"running", "1.0.0", "paper low", "2025-01-01T00:00:00Z", true, 4, 1, "vesk.printer", "p2"};
  run_async(store_module_status(*sup, key, reported));
  // The clock moves one and a half seconds, yet the stamp expected below ends in ":01Z": it has
  // whole seconds and drops the fraction.
  h.clock.advance(1500ms);
  run_async(set_module_status(*sup, key, "1.0.1", status::kStopped, std::nullopt, true));
  run_async(set_module_status(*sup, {"vesk.printer", "p1"}, "1.0.0", "install_failed", "download_failed: x", false));
  run_async(set_module_status(*sup, {"vesk.a", "p9"}, "0.1.0", status::kRunning, std::nullopt, true));

  const auto map = run_async(h.health->snapshot());
  std::vector<std::string> keys;
  for (const auto& [k, v] : map) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"vesk.a@p9", "vesk.printer@p1", "vesk.printer@p2"}));
  // Nothing of the health report survives: no detail, counters back to 0.
  EXPECT_EQ(map.at("vesk.printer@p2"),
            (ModuleHealthEntry{"stopped", "1.0.1", std::nullopt, "2025-06-01T12:00:01Z", true, 0, 0, "vesk.printer",
                               "p2"}));
  EXPECT_EQ(map.at("vesk.printer@p1").detail, "download_failed: x");
  EXPECT_FALSE(map.at("vesk.printer@p1").is_signed);
}

// A detail quoting a peer at length (an artifact server's answer of 8 MiB)
// is kept as the health file and the state report show it: both shown
// forms are those of the whole text, and the map holds a few KB of it.
TEST(ModuleStatus, ALongDetailIsKeptOnlyAsItIsShown) {
  Harness h;
  auto sup = h.supervisor(false);
  // The text has a distinct start and end around 8 MiB of filler, so a cut that loses either end
  // is noticed.
  const std::string answer = "download_failed: artifact 502: " + std::string(8ull << 20, 'b') + " (the reason)";
  run_async(set_module_status(*sup, {"vesk.printer", "p1"}, "1.0.0", "install_failed", answer, false));
  const auto map = run_async(h.health->snapshot());
  const std::string& kept = map.at("vesk.printer@p1").detail.value();
  // The limit counts characters while size() counts bytes, and one UTF-8 character takes up to
  // four bytes.
  EXPECT_LE(kept.size(), 4 * health::kShownStatusChars);
  // Shortening the kept text again must give what shortening the full answer gives, or readers of
  // the map would see a cut made twice.
  EXPECT_EQ(health::shown_detail(kept), health::shown_detail(answer));
  EXPECT_EQ(text::first_chars(kept, 500), text::first_chars(answer, 500));
  EXPECT_TRUE(kept.ends_with(" (the reason)")) << kept.substr(kept.size() - 40);
}

// The message is the same "x" throughout, so the code alone has to select the status word.
TEST(ModuleStatus, FailureCodesNameTheirStatus) {
  EXPECT_EQ(failure_status(Error(ModuleErrc::Quarantined, "x")), "quarantined");
  EXPECT_EQ(failure_status(Error(ModuleErrc::HandshakeFailed, "x")), "handshake_failed");
  EXPECT_EQ(failure_status(Error(ModuleErrc::InstallFailed, "x")), "install_failed");
  EXPECT_EQ(failure_status(Error(ModuleErrc::RootKeyNotConfigured, "x")), "root_key_not_configured");
}

// The wait is 60 s times two for each earlier failure: the fifth would be 960 s and is held at 600
// s. Advancing by the whole wait before the next failure also shows that an elapsed wait does not
// reset the count.
TEST(Backoff, EachFailureDoublesTheWaitUpToTenMinutes) {
  Harness h;
  auto sup = h.supervisor(false);
  const ModuleKey key{"vesk.printer", "p1"};
  const std::int64_t expected_s[] = {60, 120, 240, 480, 600, 600};
  for (std::size_t i = 0; i < std::size(expected_s); ++i) {
    // Read before the failure is recorded. The clock stands still in between, so the difference
    // below is the exact delay.
    const std::int64_t now = now_unix_ms(*sup);
    run_async(record_failure(*sup, key));
    const ModuleFailureRecord record = sup->failures.records.at(key);
    EXPECT_EQ(record.failures, i + 1);
    EXPECT_EQ(record.retry_at_ms - now, expected_s[i] * 1000) << "failure " << i + 1;
    h.clock.advance(std::chrono::seconds(expected_s[i]));
  }
  // Another module keeps its own record.
  EXPECT_EQ(sup->failures.records.count({"vesk.printer", "p2"}), 0u);
  // Doubling this many times would overflow any plain integer, so the cap has to hold without
  // computing the full product.
  EXPECT_EQ(failure_delay(0xFFFFFFFFu), 600s);
}

TEST(Backoff, TheCountSaturates) {
  Harness h;
  auto sup = h.supervisor(false);
  const ModuleKey key{"vesk.printer", "p1"};
  // The record starts with no retry time and the highest count a 32-bit field holds. A plain
  // increment would wrap it to 0 and bring back the short waits.
  sup->failures.records[key] = {0, 0xFFFFFFFFu};
  run_async(record_failure(*sup, key));
  EXPECT_EQ(sup->failures.records.at(key).failures, 0xFFFFFFFFu);
  EXPECT_EQ(sup->failures.records.at(key).retry_at_ms, test::kNowMs + 600'000);
}

// Gives the fingerprint tests a base with filled lists and a nested config whose members are out
// of order ("b" before "a"), so that reordering them is a real change of input.
records::DesiredModule fingerprinted_module() {
  auto list = records::read_desired_module(R"([{
    "moduleId":"vesk.printer","version":"1.0.0","origin":"platform","projectId":"p1",
    "capabilityRefs":["vesk:print","vesk:cut"],
    "moduleConfig":{"queue":"front","copies":2,"nested":{"b":1,"a":[1,2]}},
    "artifacts":[{"os":"linux","arch":"x86_64","signer":"k","sha256":"00","expiresAt":"2030-01-01T00:00:00Z"}],
    "updatedAt":"2025-01-01T00:00:00Z"}])");
  EXPECT_TRUE(list.ok()) << list.error().message();
  return list->at(0);
}

TEST(Fingerprint, CoversWhatIsAssignedButNotWhenOrInWhichMemberOrder) {
  const records::DesiredModule base = fingerprinted_module();
  const std::string fp = desired_fingerprint(base);
  // A SHA-256 digest has 32 bytes, written as 64 hex digits.
  EXPECT_EQ(fp.size(), 64u);

  // Applies one change to a new copy of the base, so each comparison below tests that change
  // alone.
  auto changed = [&](auto change) {
    records::DesiredModule m = base;
    change(m);
    return desired_fingerprint(m);
  };
  // Unchanged: the update time, member order inside moduleConfig, an explicit null grant.
  EXPECT_EQ(changed([](auto& m) { m.updated_at = "2026-02-02T00:00:00Z"; }), fp);
  EXPECT_EQ(changed([](auto& m) {
              m.module_config = *json::parse(R"({"nested":{"a":[1,2],"b":1},"copies":2,"queue":"front"})");
            }),
            fp);
  EXPECT_EQ(changed([](auto& m) { m.admission_grant = std::nullopt; }), fp);
  // An absent grant and a JSON null must hash alike, since both are written as null in the hashed
  // document.
  EXPECT_EQ(changed([](auto& m) { m.admission_grant = json::Value(nullptr); }), fp);
  // Changed: list order, an artifact's expiry, the grant, the config, the version.
  EXPECT_NE(changed([](auto& m) { m.capability_refs = {"vesk:cut", "vesk:print"}; }), fp);
  EXPECT_NE(changed([](auto& m) {
              m.artifacts[0].as_object().set("expiresAt", "2031-01-01T00:00:00Z");
            }),
            fp);
  EXPECT_NE(changed([](auto& m) { m.admission_grant = json::Value(json::Object{{"by", "admin"}}); }), fp);
  EXPECT_NE(changed([](auto& m) { m.module_config.as_object().set("copies", 3); }), fp);
  EXPECT_NE(changed([](auto& m) { m.version = "1.0.1"; }), fp);
  EXPECT_NE(changed([](auto& m) { m.event_kind_wire_map["vesk:x"] = "x.y"; }), fp);
}

// Pins the exact bytes that are hashed. The update time is blanked, not left out, while empty
// lists and unset values are written as [] and null. Any change to this form alters the
// fingerprint of unchanged modules too.
TEST(Fingerprint, IsTheDigestOfTheFourteenMemberDocument) {
  records::DesiredModule m;
  m.module_id = "m";
  m.version = "1";
  m.origin = "o";
  m.project_id = "p";
  m.updated_at = "2025-01-01T00:00:00Z";
  EXPECT_EQ(desired_fingerprint(m),
            sha256_hex(R"({"admissionGrant":null,"artifacts":[],"capabilityPolicies":null,"capabilityRefs":[],)"
                       R"("commandKinds":[],"deviceKindRefs":[],"eventKindWireMap":{},"eventKinds":[],)"
                       R"("moduleConfig":null,"moduleId":"m","origin":"o","projectId":"p","updatedAt":"","version":"1"})"));
}

// Sorting reaches the object inside the array, where "y" moves before "z", but the array keeps 3
// in front. Escapes survive the round trip and white space does not.
TEST(Fingerprint, CompactBytesSortMembersAtEveryLevelAndKeepArrays) {
  const auto v = json::parse(R"({ "b" : [3, {"z":1,"y":null}], "a":"\"q\"\n", "c":1.5 })");
  // Stops the test here on a parse failure, because the next line dereferences the result.
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(compact_json_bytes(*v), R"({"a":"\"q\"\n","b":[3,{"y":null,"z":1}],"c":1.5})");
}

}  // namespace
}  // namespace vesk::module_supervisor
