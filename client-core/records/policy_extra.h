#pragma once
// The bounds of a policy's free `extra` members.

#include <cstddef>

#include "base/error/result.h"
#include "client-core/records/device_policy.h"

namespace vesk::records {

// What the free `extra` members of one policy (its own and its
// capabilities') may hold together: the gateway fills them as it likes, and
// the agent writes them back into the policy cache, pretty-printed, where
// every level of nesting costs each line below it two more bytes. Counted
// as the JSON reader counts (every value, member names included); the depth
// of `extra` itself is 1.
inline constexpr std::size_t kMaxExtraDepth = 32;
inline constexpr std::size_t kMaxExtraValues = 16384;

// Whether the `extra` members of `policy` stay within kMaxExtraDepth and
// kMaxExtraValues; a JsonErrc::Syntax error naming the bound passed
// otherwise. Visits at most kMaxExtraValues values.
Result<void> check_extra_bounds(const DevicePolicy& policy);

}  // namespace vesk::records
