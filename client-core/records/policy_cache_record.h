#pragma once
// The record of the policy cache file: the home project's device policy as
// of the last connect, so a restarted agent can admit commands for a grace
// period before the gateway answers again. The file itself (path, atomic
// replacement, schema check, staleness) belongs to the policy cache.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "client-core/records/device_policy.h"
#include "json/core/record.h"

namespace vesk::records {

inline constexpr std::string_view kPolicyCacheSchema = "vesk.policy-cache/v1";
inline constexpr std::uint32_t kPolicyCacheGraceHours = 24;

struct PolicyCacheRecord {
  std::string schema_version{kPolicyCacheSchema};
  std::string cached_at;  // RFC 3339, UTC time of writing
  std::uint32_t grace_hours = kPolicyCacheGraceHours;
  DevicePolicy policy;

  bool operator==(const PolicyCacheRecord&) const = default;
};

// All four members are required when read; they are written in this order.
inline auto json_describe(json::Of<PolicyCacheRecord>) {
  using R = PolicyCacheRecord;
  return json::record<R>("PolicyCacheRecord", json::required("schemaVersion", &R::schema_version),
                         json::required("cachedAt", &R::cached_at),
                         json::required("graceHours", &R::grace_hours), json::required("policy", &R::policy));
}

// Reads the file's text (without a byte order mark). The schema text is
// read, not compared: the caller decides what a mismatch means.
Result<PolicyCacheRecord> read_policy_cache_record(std::string_view text);

// The file's text: two-space indented JSON, no final line end.
std::string write_policy_cache_record(const PolicyCacheRecord& record);

}  // namespace vesk::records
