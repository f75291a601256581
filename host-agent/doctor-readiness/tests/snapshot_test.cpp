/*
 * Checks how the health file, the policy cache and the clock become one snapshot, and how URLs are
 * stripped before they are shown. The fixture writes the two files into a temporary folder and
 * collects from there with default probe results, so the outcome depends on the file contents and
 * a clock fixed at kNow. Ages are computed against that clock, which is why the expected values
 * are exact. Much of the table data is malformed on purpose: a member of the wrong type must fall
 * back to its default without spoiling the rest.
 */
#include "host-agent/doctor-readiness/snapshot.h"

#include <gtest/gtest.h>

#include "base/rfc3339/rfc3339.h"
#include "host-agent/doctor-readiness/diagnose.h"
#include "tests/support/temp_dir.h"

namespace vesk::doctor {
namespace {

using namespace std::chrono_literals;

// 2026-01-02T03:04:05Z
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1767323045)};

// Within one test the folder lives on between calls: a later collect() overwrites the health file,
// but a cache file stays until another is written.
class SnapshotTest : public ::testing::Test {
 protected:
  DoctorSnapshot collect(std::string_view health, std::optional<std::string_view> cache = std::nullopt) {
    dir_.write("health.json", health);
    if (cache) dir_.write("cache.json", *cache);
    return collect_snapshot(context(), GatewayProbe{}, NetworkProbeResult{}, clock_);
  }
  // Opens the folder afresh for each context. Both URLs carry parts that the snapshot must drop:
  // the gateway has credentials, a query, a fragment and a trailing slash, the kernel just the
  // slash.
  DoctorContext context() const {
    DoctorContext c;
    c.health_file = dir_ / "health.json";
    c.health_folder = *platform::fs::HeldFolder::open_by_name(dir_.path());
    c.policy_cache = dir_ / "cache.json";
    c.gateway_url = "https://u:p@gw.example.com:8443/api/?token=x#f";
    c.kernel_url = "http://kernel:3002/";
    c.binary_version = "9.9.9";
    return c;
  }
  testing::TempDir dir_;
  FakeClock clock_{kNow};
};

// Calls collect_snapshot directly, because collect() would create the health file. The missing
// file must show up as health_readable being false and lead the diagnosis to Unknown, not to a
// disconnected verdict.
TEST_F(SnapshotTest, NoHealthFileGivesDefaultsAndAnUnknownVerdict) {
  const DoctorSnapshot s = collect_snapshot(context(), GatewayProbe{}, NetworkProbeResult{}, clock_);
  EXPECT_FALSE(s.health_readable);
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.token_state, TokenState::Unknown);
  EXPECT_FALSE(s.poll_age_sec);
  EXPECT_FALSE(s.last_command_age_sec);
  EXPECT_EQ(s.commands_processed_total, 0u);
  EXPECT_TRUE(s.capabilities.empty());
  EXPECT_EQ(s.generated_at, "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(s.gateway_url, "https://gw.example.com:8443/api");
  EXPECT_EQ(s.kernel_url, "http://kernel:3002");
  EXPECT_EQ(diagnose(s).verdict, ReadinessVerdict::Unknown);
}

// Digits grow in groups of three: 250 ms gives .250, not .25, and 250100 us gives .250100. A whole
// second has no fraction at all.
TEST_F(SnapshotTest, GeneratedAtWritesTheFewestExactFractionDigits) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "2026-01-02T03:04:05+00:00"},
      {250ms, "2026-01-02T03:04:05.250+00:00"},
      {250100us, "2026-01-02T03:04:05.250100+00:00"},
      {1ns, "2026-01-02T03:04:05.000000001+00:00"},
  };
  for (const auto& [fraction, text] : cases) {
    // The cast is needed because system_clock may tick more coarsely than nanoseconds, and chrono
    // doesn't convert to a coarser duration implicitly.
    clock_.set(kNow + std::chrono::duration_cast<std::chrono::system_clock::duration>(fraction));
    EXPECT_EQ(collect_snapshot(context(), {}, {}, clock_).generated_at, text);
  }
}

// Valid JSON that isn't an object still counts as readable, unlike a missing file.
TEST_F(SnapshotTest, NullHealthFileIsReadableWithDefaults) {
  const DoctorSnapshot s = collect("null");
  EXPECT_TRUE(s.health_readable);
  EXPECT_FALSE(s.connected);
  EXPECT_FALSE(s.device_id);
}

// A last_successful_poll_ts that is present but null wins over last_poll_ts, so the age stays
// empty; the older member is used when the newer one is absent. Fractions are cut toward zero:
// 03:03:55.5Z is 9.5 s before the clock and gives 9, while 03:04:15.9Z is 10.9 s ahead and gives
// -10.
TEST_F(SnapshotTest, PollAgeTakesTheSuccessfulPollMemberEvenWhenNull) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {R"({"last_successful_poll_ts":null,"last_poll_ts":"2026-01-02T03:03:55Z"})", std::nullopt},
      {R"({"last_poll_ts":"2026-01-02T03:03:55Z"})", 10},
      {R"({"last_successful_poll_ts":"2026-01-02T04:03:55.5+01:00"})", 9},
      {R"({"last_successful_poll_ts":"2026-01-02T03:04:15.9Z"})", -10},
      {R"({"last_successful_poll_ts":"yesterday"})", std::nullopt},
      {R"({"last_successful_poll_ts":12})", std::nullopt},
  };
  for (const auto& [health, age] : cases) EXPECT_EQ(collect(health).poll_age_sec, age) << health;
}

// A negative or fractional failure count reads as 0 and so doesn't block Present. 4294967296 is
// one past the 32-bit range and must clamp to 4294967295: wrapping would give 0 and wrongly report
// the token as present.
TEST_F(SnapshotTest, TokenIsPresentOnlyWhenConnectedWithoutFailures) {
  const std::tuple<const char*, TokenState, std::uint32_t> cases[] = {
      {R"({"connected":true,"consecutive_poll_failures":2})", TokenState::Unknown, 2},
      {R"({"connected":true})", TokenState::Present, 0},
      {R"({"connected":true,"consecutive_poll_failures":-1})", TokenState::Present, 0},
      {R"({"connected":true,"consecutive_poll_failures":1.5})", TokenState::Present, 0},
      {R"({"connected":"true"})", TokenState::Unknown, 0},
      {R"({"connected":true,"consecutive_poll_failures":4294967296})", TokenState::Unknown, 4294967295u},
  };
  for (const auto& [health, token, failures] : cases) {
    const DoctorSnapshot s = collect(health);
    EXPECT_EQ(s.token_state, token) << health;
    EXPECT_EQ(s.consecutive_poll_failures, failures) << health;
  }
}

// Wrong types are dropped entry by entry in lists and maps, so 3 vanishes from the project ids
// while "a" and "b" stay. A count given as the string "2" reads as 0.
TEST_F(SnapshotTest, ReadsHealthMembersOfTheRightTypeOnly) {
  const DoctorSnapshot s = collect(R"({
    "device_id":"d1","allowed_project_ids":["a",3,"b"],
    "policy_status_by_project":{"z":"active","n":1,"a":"paused"},
    "degraded_reason":"low disk","last_command_ts":"2026-01-02T03:03:00Z",
    "run_journal_fault":"damaged","run_journal_file":7,
    "commands_processed_total":7,"commands_failed_total":"2",
    "module_health_by_id":{"m1":{"status":"running"},"m2":{"status":"Running"},"m3":{"status":"running"}},
    "unsatisfiable_password_capabilities":["x",null],"unsatisfiable_consent_capabilities":"y"})");
  EXPECT_EQ(s.device_id, "d1");
  EXPECT_EQ(s.allowed_project_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.policy_status_by_project, (std::map<std::string, std::string>{{"a", "paused"}, {"z", "active"}}));
  EXPECT_EQ(s.degraded_reason, "low disk");
  EXPECT_EQ(s.run_journal_fault, "damaged");
  EXPECT_EQ(s.run_journal_file, std::nullopt);
  // From 03:03:00 to the clock's 03:04:05 is 65 seconds.
  EXPECT_EQ(s.last_command_age_sec, 65);
  EXPECT_EQ(s.commands_processed_total, 7u);
  EXPECT_EQ(s.commands_failed_total, 0u);
  EXPECT_EQ(s.modules_desired, 3u);
  // The status match is case-sensitive: "Running" counts as desired but not as running, hence 2 of
  // 3.
  EXPECT_EQ(s.modules_running, 2u);
  EXPECT_EQ(s.unsatisfiable_password_capabilities, (std::vector<std::string>{"x"}));
  EXPECT_TRUE(s.unsatisfiable_consent_capabilities.empty());
}

// Just the exact consentMode "disabled" removes a capability; "Disabled" and an entry that isn't
// an object both stay. Byte order puts the capital Z before the lowercase names.
TEST_F(SnapshotTest, CapabilitiesLeaveOutDisabledOnesInByteOrder) {
  const DoctorSnapshot s = collect("{}", R"({"policy":{"killSwitch":true,"capabilities":{
      "printing":{"consentMode":"never"},"inspection":{"consentMode":"disabled"},
      "Zeta":true,"files":{"consentMode":"Disabled"}}}})");
  EXPECT_EQ(s.capabilities, (std::vector<std::string>{"Zeta", "files", "printing"}));
  EXPECT_TRUE(s.kill_switch);

  // Replaces the earlier cache file, so this also shows that an unparsable cache brings back the
  // defaults.
  const DoctorSnapshot broken = collect("{}", "{not json");
  EXPECT_TRUE(broken.capabilities.empty());
  EXPECT_FALSE(broken.kill_switch);
}

TEST(RedactUrl, KeepsSchemeHostPortAndPathOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://u:p@h:8443/a/b/?q#f", "http://h:8443/a/b"},
      {"https://proxy?token=x", "https://proxy"},
      {"https://proxy#frag@x", "https://proxy"},
      {"http://h?x@evil", "http://h"},
      {"  https://gw.example.com///  ", "https://gw.example.com"},
      {"proxy:3128", "//proxy:3128"},
      {"u:p@proxy:3128/", "//proxy:3128"},
      {"", "//"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_url(in), out) << in;
}

}  // namespace
}  // namespace vesk::doctor
