#pragma once
// The policy cache file: the home project's device policy as of the last
// connect, so that an agent restarted without a reachable gateway can still
// admit commands for an offline grace period (24 h) after the last write.
// Written after a connect that yields a home policy other than the one last
// written (or when that write is an hour old); read once at start.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "base/time/clock.h"
#include "client-core/policy-cache/cache_time.h"
#include "client-core/records/policy_cache_record.h"
#include "client-core/state-paths/state_paths.h"

namespace vesk::policy_cache {

enum class PolicyCacheErrc { Io, Json, SchemaMismatch };

// The largest cache file: the reader reads no more, and the writer writes
// nothing larger (the rendered record is measured before any byte is
// written; past it the previous file stays). A home policy is a few KiB;
// what the connect reply may hold (its bytes, its values, the depth and
// values of `extra`) renders well within this.
inline constexpr std::uint64_t kMaxPolicyCacheBytes = 8 * 1024 * 1024;
constexpr std::string_view error_domain(PolicyCacheErrc) { return "policy_cache"; }

// "policy cache I/O error: <system error>"
Error io_error(std::string_view system_text);
// "policy cache json error: <reader or writer error>"
Error json_error(std::string_view json_text);
// "policy cache schema mismatch: expected vesk.policy-cache/v1, got <found>"
Error schema_mismatch(std::string_view found);

// True when the record must not be used: its cachedAt does not read as RFC
// 3339, or `now` (the local wall clock) is at or after cachedAt plus
// graceHours hours. The record's graceHours is honoured as written.
bool is_stale(const records::PolicyCacheRecord& record, WallTime now);

// The record the agent writes for `policy` at `now`.
records::PolicyCacheRecord make_record(const records::DevicePolicy& policy, std::uint32_t grace_hours,
                                       WallTime now);

// What this run last wrote to the cache. A connect that brings the policy
// last written writes nothing while that record is younger than
// kRewriteAfterHours; then it is written again, so an offline restart's
// grace period counts from a write at most that long before the last
// connect (never later than the policy's own last connect).
inline constexpr std::uint32_t kRewriteAfterHours = 1;

class LastWritten {
 public:
  // Whether a record of the policy whose digest is `digest` is to be
  // written at `now`: another policy, none written yet, or due again.
  bool due(const std::string& digest, WallTime now) const;
  void wrote(std::string digest, std::string cached_at);

 private:
  mutable std::mutex mu_;
  std::string digest_;  // empty: nothing written yet
  std::string cached_at_;
};

// The digest a policy is compared by (of its compact JSON).
std::string policy_digest(const records::DevicePolicy& policy);

// Blocking. Replaces the cache file with a record of `policy` cached now
// (with `last`, only when last->due says so; nothing is written otherwise):
// written to the ".json.tmp" sibling (created afresh, never through a link,
// owner-only permissions), flushed to disk, renamed over the file, folder
// flushed (best effort). A record whose text passes kMaxPolicyCacheBytes,
// what its reader takes, is an I/O error before anything is written. A failure leaves any earlier
// file untouched.
Result<void> write_policy_cache(const state_paths::PolicyCache& settings,
                                const records::DevicePolicy& policy,
                                const Clock& clock, LastWritten* last = nullptr);

// Blocking. The record on disk: none when the file's metadata cannot be read
// (not written yet); an I/O, JSON or schema error when it is there but not a
// usable record (one past kMaxPolicyCacheBytes included). A leading UTF-8
// byte order mark is ignored.
Result<std::optional<records::PolicyCacheRecord>> read_policy_cache(const std::filesystem::path& path);

// Blocking. The start-up warm-up, before the first connect: the cached policy
// to use as the home-only fallback, or none (missing, unreadable, wrongly
// versioned or stale file, each logged), which leaves admission fail-closed
// until a connect succeeds.
std::optional<records::DevicePolicy> warm_from_cache(const state_paths::PolicyCache& settings,
                                                     const Clock& clock);

}  // namespace vesk::policy_cache
