/*
 * Exercises the cache file on a real file system, from the bytes and permissions of a write,
 * through reading back and its errors, to the start-up warm-up. Each test works in temporary
 * folders and mostly on a fake clock that moves only when advanced, so timestamps and the one-hour
 * and 24-hour limits can be checked exactly. One sample policy is the input throughout, and the
 * expected results are a golden file, error texts and captured log lines.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "client-core/policy-cache/policy_cache.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_data.h"

namespace vesk::policy_cache {
namespace {

using namespace std::chrono;
using testing::LogCapture;
using testing::TempDir;

// 2025-01-02T03:04:05.120Z
const system_clock::time_point kWritten =
    system_clock::time_point(seconds(1735787045) + milliseconds(120));

// A file that cannot be opened gives an empty string, so a missing golden file shows up as a
// failed comparison and not as an error here.
std::string read_data(const std::string& name) {
  std::ifstream in(vesk::testing::test_data_dir().string() + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parsed afresh on each call, and equal every time, so tests can compare a policy read from disk
// with a new call instead of keeping the original.
records::DevicePolicy sample_policy() {
  Result<records::DevicePolicy> p = records::read_device_policy(R"({
    "schemaVersion": "vesk.device-policy/v1", "deviceType": "pos",
    "capabilities": {
      "print_agent": {"consentMode": "unattended", "sessionMaxMinutes": 0, "idleReauthSeconds": 0},
      "agent_inspect": {"consentMode": "always_prompt", "sessionMaxMinutes": 30,
                        "idleReauthSeconds": 300,
                        "blackoutHours": [{"weekdays": ["SA", "SU"], "start": "20:00",
                                           "end": "06:00", "timezone": "Europe/Rome"}],
                        "allowedOperatorRoles": ["admin"], "trustedOperators": [],
                        "expiresAt": "2026-01-01T00:00:00Z", "extra": {"z": 1, "a": [true]}}
    },
    "killSwitch": false, "policyRevision": "rev-42", "unlisted": "dropped"})");
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
  return std::move(p).value();
}

// 24 is the grace period in hours, which the read-back and warm-up tests rely on.
state_paths::PolicyCache settings_in(const TempDir& dir, const std::string& name) {
  return state_paths::PolicyCache{dir / name, 24};
}

TEST(PolicyCacheFile, WritesThePrettyRecordOwnerOnly) {
  TempDir dir;
  FakeClock clock(kWritten);
  // The "state" folder does not exist yet, so the write has to create it; its permissions are
  // checked at the end.
  const auto settings = settings_in(dir, "state/drovane-policy-cache.json");
  ASSERT_TRUE(write_policy_cache(settings, sample_policy(), clock).ok());
  EXPECT_EQ(TempDir::read(settings.path), read_data("policy-cache.golden.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "state/drovane-policy-cache.json.tmp"));

  struct stat st {};
  ASSERT_EQ(::stat(settings.path.c_str(), &st), 0);
  // The mask covers all nine permission bits, so any group or other access fails, as does a
  // missing owner bit.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u) << "a created folder is closed to others";
}

// Every connect hands over the home policy: the same policy is not written
// again until its record is an hour old; another one is written at once.
TEST(PolicyCacheFile, TheSamePolicyIsWrittenAgainOnlyOnceItsRecordIsAnHourOld) {
  TempDir dir;
  FakeClock clock(kWritten);
  const auto settings = settings_in(dir, "drovane-policy-cache.json");
  LastWritten last;
  // Reads the timestamp from the file itself, so the test sees whether a write really happened;
  // ok() alone would not tell, since a skipped write also succeeds. A failed read or an absent
  // file gives "none", which matches no expected time.
  auto written_at = [&] {
    Result<std::optional<records::PolicyCacheRecord>> read = read_policy_cache(settings.path);
    return read.ok() && read->has_value() ? (*read)->cached_at : std::string("none");
  };
  ASSERT_TRUE(write_policy_cache(settings, sample_policy(), clock, &last).ok());
  const std::string first = written_at();
  EXPECT_EQ(first, "2025-01-02T03:04:05.120+00:00");

  clock.advance(minutes(59));
  ASSERT_TRUE(write_policy_cache(settings, sample_policy(), clock, &last).ok());
  EXPECT_EQ(written_at(), first) << "the same policy written again";

  records::DevicePolicy changed = sample_policy();
  // The revision is part of the policy's digest, so this one change makes the record due at once,
  // although the last write is only 59 minutes old.
  changed.policy_revision = "rev-43";
  ASSERT_TRUE(write_policy_cache(settings, changed, clock, &last).ok());
  EXPECT_EQ(written_at(), "2025-01-02T04:03:05.120+00:00");

  // The hour now counts from the changed policy's write at 04:03:05.120. At 05:02:05.120 it is 59
  // minutes old and stays; one more minute makes it exactly an hour old, which already counts as
  // due.
  clock.advance(minutes(59));
  ASSERT_TRUE(write_policy_cache(settings, changed, clock, &last).ok());
  EXPECT_EQ(written_at(), "2025-01-02T04:03:05.120+00:00");
  clock.advance(minutes(1));
  ASSERT_TRUE(write_policy_cache(settings, changed, clock, &last).ok());
  EXPECT_EQ(written_at(), "2025-01-02T05:03:05.120+00:00") << "an hour on, the grace period is renewed";

  // A failed write is tried again at the next connect.
  LastWritten failing;
  // The parent of this path is a regular file, so no folder can be made there, whatever rights the
  // test runs with.
  const auto blocked = settings_in(dir, "drovane-policy-cache.json/under-a-file");
  EXPECT_FALSE(write_policy_cache(blocked, changed, clock, &failing).ok());
  // `failing` must not have recorded the digest: had it done so, the next connect would skip the
  // write for an hour with nothing on disk. The cast gives the nanosecond time that due() takes.
  EXPECT_TRUE(failing.due(policy_digest(changed), time_point_cast<nanoseconds>(clock.now())));
}

TEST(PolicyCacheFile, WritesThroughTheJsonTmpSibling) {
  // A non-empty folder at the target's name makes the rename fail, and the
  // error names the temporary file: the json.tmp sibling with the write's
  // own suffix (process id and a sequence number).
  struct Case {
    const char* target;
    const char* temp;
  };
  // The temporary name replaces the target's extension, or adds one where there is none, so
  // "cache" and "cache.txt" both lead to "cache.json.tmp".
  const Case cases[] = {{"drovane-policy-cache.json", "drovane-policy-cache.json.tmp"},
                        {"cache", "cache.json.tmp"},
                        {"cache.txt", "cache.json.tmp"}};
  for (const Case& c : cases) {
    TempDir dir;
    dir.write(std::string(c.target) + "/blocker", "x");
    Result<void> r = write_policy_cache(settings_in(dir, c.target), sample_policy(), vesk::system_clock());
    ASSERT_FALSE(r.ok()) << c.target;
    EXPECT_TRUE(r.error().message().starts_with("policy cache I/O error: ")) << r.error().message();
    // Ends at the dot after the process id, because the sequence number that follows depends on
    // how many writes this process has made.
    const std::string temp = (dir / c.temp).string() + "." + std::to_string(::getpid()) + ".";
    EXPECT_NE(r.error().message().find("cannot rename " + temp), std::string::npos) << r.error().message();
    // The failed rename must leave what stood at the target in place.
    EXPECT_TRUE(std::filesystem::is_directory(dir / c.target));
  }
}

TEST(PolicyCacheFile, ReadsBackWhatItWroteWithOrWithoutByteOrderMark) {
  TempDir dir;
  const auto settings = settings_in(dir, "cache.json");
  ASSERT_TRUE(write_policy_cache(settings, sample_policy(), FakeClock(kWritten)).ok());
  Result<std::optional<records::PolicyCacheRecord>> plain = read_policy_cache(settings.path);
  ASSERT_TRUE(plain.ok() && plain->has_value());
  EXPECT_EQ((*plain)->policy, sample_policy());
  EXPECT_EQ((*plain)->cached_at, "2025-01-02T03:04:05.120+00:00");
  EXPECT_EQ((*plain)->grace_hours, 24u);

  // The same bytes behind a UTF-8 byte order mark must give an equal record, timestamp and grace
  // hours included.
  dir.write("bom.json", "\xEF\xBB\xBF" + *TempDir::read(settings.path));
  Result<std::optional<records::PolicyCacheRecord>> bom = read_policy_cache(dir / "bom.json");
  ASSERT_TRUE(bom.ok() && bom->has_value());
  EXPECT_EQ(**bom, **plain);
}

TEST(PolicyCacheFile, ReadErrors) {
  const std::string policy = R"({"schemaVersion":"p","deviceType":"d","capabilities":{},"policyRevision":"r"})";
  struct Case {
    std::string content;
    std::string error;  // prefix of the display text
  };
  // The version case carries every field, so only its version can be at fault. "x" is no readable
  // time, yet no case expects an error about it: judging cachedAt is left to the staleness check.
  // A lone byte order mark leaves empty text, which is a JSON error, while \xFF and the overlong
  // \xC0\xAF are not valid UTF-8 and fail earlier.
  const Case cases[] = {
      {R"({"schemaVersion":"vesk.policy-cache/v2","cachedAt":"x","graceHours":24,"policy":)" + policy + "}",
       "policy cache schema mismatch: expected vesk.policy-cache/v1, got vesk.policy-cache/v2"},
      {R"({"schemaVersion":"vesk.policy-cache/v1","cachedAt":"x","policy":)" + policy + "}",
       "policy cache json error: missing field `graceHours`"},
      {R"({"schemaVersion":"vesk.policy-cache/v1","cachedAt":"x","cachedAt":"y","graceHours":24,"policy":)" +
           policy + "}",
       "policy cache json error: duplicate field `cachedAt`"},
      {"\xEF\xBB\xBF", "policy cache json error: "},
      {"{", "policy cache json error: "},
      // Not text at all: the read fails, before any JSON is looked at.
      {std::string(R"({"schemaVersion":"vesk.policy-cache/v1","cachedAt":")") + "\xFF\"}",
       "policy cache I/O error: stream did not contain valid UTF-8"},
      {"\xEF\xBB\xBF{\xC0\xAF}", "policy cache I/O error: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto path = dir.write("cache.json", c.content);
    Result<std::optional<records::PolicyCacheRecord>> r = read_policy_cache(path);
    ASSERT_FALSE(r.ok()) << c.content;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }

  TempDir dir;
  // A file not written yet is the normal first start, so it is success without a record, not an
  // error.
  Result<std::optional<records::PolicyCacheRecord>> missing = read_policy_cache(dir / "none.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // A folder's metadata can be read, so it does not count as missing; reading its content then
  // fails as an I/O error.
  std::filesystem::create_directory(dir / "folder.json");
  Result<std::optional<records::PolicyCacheRecord>> folder = read_policy_cache(dir / "folder.json");
  ASSERT_FALSE(folder.ok());
  EXPECT_TRUE(folder.error().message().starts_with("policy cache I/O error: "));
}

TEST(PolicyCacheWarmUp, UsesOnlyAFreshRecord) {
  TempDir dir;
  const auto settings = settings_in(dir, "cache.json");
  // The stages below share this clock and settings, and each builds on the time and file left by
  // the one before. Each has its own log capture, so the counts cover that stage alone.
  FakeClock clock(kWritten);
  {
    LogCapture logs;
    EXPECT_EQ(warm_from_cache(settings, clock), std::nullopt);
    EXPECT_EQ(logs.count("no cached policy on disk yet"), 1);
  }
  ASSERT_TRUE(write_policy_cache(settings, sample_policy(), clock).ok());
  {
    // One nanosecond short of 24 hours after the write, the last instant at which the record may
    // still be used.
    clock.advance(hours(24) - nanoseconds(1));
    LogCapture logs;
    EXPECT_EQ(warm_from_cache(settings, clock), sample_policy());
    EXPECT_EQ(logs.count("warmed device policy from offline-grace cache (home-only fallback)"), 1);
    EXPECT_EQ(logs.count("policy_revision=rev-42"), 1);
    EXPECT_EQ(logs.count("cached_at=2025-01-02T03:04:05.120+00:00"), 1);
  }
  {
    // Now exactly at cachedAt plus 24 hours, where the same untouched file is refused.
    clock.advance(nanoseconds(1));
    LogCapture logs;
    EXPECT_EQ(warm_from_cache(settings, clock), std::nullopt);
    EXPECT_EQ(logs.count("cached policy past 24h grace window — fail-closed until next connect"), 1);
  }
  {
    // With the other fields missing, the expected failure is a JSON error and not a schema
    // mismatch, even though the version is wrong too. The clock is already past the grace period,
    // but a record that cannot be loaded is reported as a load failure.
    dir.write("cache.json", R"({"schemaVersion":"other"})");
    LogCapture logs;
    EXPECT_EQ(warm_from_cache(settings, clock), std::nullopt);
    EXPECT_EQ(logs.count("cached policy load failed: policy cache json error: "), 1);
  }
}

}  // namespace
}  // namespace vesk::policy_cache
