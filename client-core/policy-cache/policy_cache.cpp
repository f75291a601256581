/*
 * Keeps the last device policy on disk so that it can be used for a limited time when no fresh one
 * is available. Writing stamps the policy with the current time and grace hours, and can skip the
 * disk when a LastWritten shows that the same policy was stored recently. Reading checks size,
 * encoding, JSON and schema in that order but not age; warm_from_cache adds the age check and
 * turns every failure into no policy.
 */
#include "client-core/policy-cache/policy_cache.h"

#include <sys/stat.h>

#include "base/digest/digest.h"
#include "base/log/log.h"
#include "base/text/utf8.h"
#include "json/core/record.h"
#include "platform/fs/fs.h"
#include "client-core/later-release/later_release.h"

namespace vesk::policy_cache {
namespace {

constexpr std::string_view kTarget = "client_core::policy_cache";

// Converts to the nanosecond precision that the staleness comparison and the cachedAt text work
// with.
WallTime now_ns(const Clock& clock) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.now());
}

}  // namespace

Error io_error(std::string_view system_text) {
  return Error(PolicyCacheErrc::Io, "policy cache I/O error: " + std::string(system_text));
}

Error json_error(std::string_view json_text) {
  return Error(PolicyCacheErrc::Json, "policy cache json error: " + std::string(json_text));
}

Error schema_mismatch(std::string_view found) {
  return Error(PolicyCacheErrc::SchemaMismatch,
               "policy cache schema mismatch: expected " + std::string(records::kPolicyCacheSchema) +
                   ", got " + std::string(found));
}

// Uses the grace stored in the record, not the current settings. With 24 hours, a record cached at
// 10:00 is stale from exactly 10:00 the next day.
bool is_stale(const records::PolicyCacheRecord& record, WallTime now) {
  return is_stale(record.cached_at, record.grace_hours, now);
}

records::PolicyCacheRecord make_record(const records::DevicePolicy& policy, std::uint32_t grace_hours,
                                       WallTime now) {
  records::PolicyCacheRecord record;
  record.schema_version = std::string(records::kPolicyCacheSchema);
  record.cached_at = format_cached_at(now);
  record.grace_hours = grace_hours;
  record.policy = policy;
  return record;
}

// An unchanged policy is still written again once the last copy reaches kRewriteAfterHours,
// because its cached_at would otherwise age until the grace ran out. An empty digest means nothing
// has been written yet.
bool LastWritten::due(const std::string& digest, WallTime now) const {
  std::lock_guard lock(mu_);
  return digest_.empty() || digest != digest_ || is_stale(cached_at_, kRewriteAfterHours, now);
}

// Both values change under one lock, so due never pairs a new digest with an old time.
void LastWritten::wrote(std::string digest, std::string cached_at) {
  std::lock_guard lock(mu_);
  digest_ = std::move(digest);
  cached_at_ = std::move(cached_at);
}

// Hashes the policy alone, without cached_at, which would make each digest different.
std::string policy_digest(const records::DevicePolicy& policy) { return sha256_hex(json::to_text(policy)); }

Result<void> write_policy_cache(const state_paths::PolicyCache& settings,
                                const records::DevicePolicy& policy, const Clock& clock, LastWritten* last) {
  // One clock reading serves both the due check and the record's timestamp.
  const WallTime now = now_ns(clock);
  std::string digest;
  // Without a LastWritten the file is written on each call.
  if (last != nullptr) {
    digest = policy_digest(policy);
    if (!last->due(digest, now)) return ok();
  }
  const records::PolicyCacheRecord record = make_record(policy, settings.grace_hours, now);
  const std::string text = records::write_policy_cache_record(record);
  // The policy says who may do what on this device: owner-only.
  Result<void> written =
      platform::fs::write_private_state_file(settings.path, text, platform::fs::ReaderBound(kMaxPolicyCacheBytes));
  if (!written.ok()) return io_error(written.error().message());
  // Recorded only after the write succeeded, so a failed one is tried again on the next call. The
  // time is the very text stored in the file.
  if (last != nullptr) last->wrote(std::move(digest), record.cached_at);
  return ok();
}

// An empty optional means there is no file to read, while an error means that one exists but
// cannot be used.
Result<std::optional<records::PolicyCacheRecord>> read_policy_cache(const std::filesystem::path& path) {
  struct stat st {};
  // Any failure of stat counts as no cache, not just a missing file.
  if (::stat(path.c_str(), &st) != 0) return std::optional<records::PolicyCacheRecord>();
  // The same size limit is passed to the writer.
  Result<std::string> file = platform::fs::read_file(path, kMaxPolicyCacheBytes);
  if (!file.ok()) return io_error(file.error().message());
  // The file is read as text: bytes that are not UTF-8 fail the read itself.
  if (!text::is_valid_utf8(*file)) return io_error("stream did not contain valid UTF-8");
  // The lambda borrows file, which outlives the call. The byte order mark is removed only for
  // parsing.
  Result<records::PolicyCacheRecord> record = later_release::read_store(
      path.filename().string(), [&] { return records::read_policy_cache_record(text::strip_utf8_bom(*file)); });
  if (!record.ok()) return json_error(record.error().message());
  // Checked after parsing, so broken JSON is reported as a JSON error and not as a mismatch.
  if (record->schema_version != records::kPolicyCacheSchema) {
    return schema_mismatch(record->schema_version);
  }
  return std::optional<records::PolicyCacheRecord>(std::move(record).value());
}

std::optional<records::DevicePolicy> warm_from_cache(const state_paths::PolicyCache& settings,
                                                     const Clock& clock) {
  Result<std::optional<records::PolicyCacheRecord>> read = read_policy_cache(settings.path);
  if (!read.ok()) {
    log::warn(kTarget, "cached policy load failed: " + read.error().message());
    return std::nullopt;
  }
  if (!read->has_value()) {
    log::debug(kTarget, "no cached policy on disk yet");
    return std::nullopt;
  }
  // Refers into read, which lets the policy be moved out at the end without a copy.
  records::PolicyCacheRecord& record = **read;
  // A cached_at that does not parse also counts as stale, so a damaged time never extends the
  // grace.
  if (is_stale(record, now_ns(clock))) {
    // The text names 24h whatever the record says: it is the agent's own period.
    log::warn(kTarget, "cached policy past 24h grace window — fail-closed until next connect",
              {{"policy_revision", record.policy.policy_revision}});
    return std::nullopt;
  }
  log::info(kTarget, "warmed device policy from offline-grace cache (home-only fallback)",
            {{"policy_revision", record.policy.policy_revision}, {"cached_at", record.cached_at}});
  return std::move(record.policy);
}

}  // namespace vesk::policy_cache
