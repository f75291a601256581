/*
 * Turns the policy cache record into JSON text and back, one json_describe member list serving
 * both directions.
 */
#include "client-core/records/policy_cache_record.h"

namespace vesk::records {

Result<PolicyCacheRecord> read_policy_cache_record(std::string_view text) {
  return json::read_text<PolicyCacheRecord>(text);
}

std::string write_policy_cache_record(const PolicyCacheRecord& record) { return json::to_pretty(record); }

}  // namespace vesk::records
