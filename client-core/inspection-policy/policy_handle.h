#pragma once
// The one inspection policy in force, shared by the session (which loads it),
// the five inspection handlers (which copy it per command) and the
// allowed-paths probe: a runtime::Shared cell, whose lock is held only to
// copy or to replace a whole policy, never across a file read, so readers
// always see a complete policy, old or new.

#include <memory>

#include "base/runtime/shared.h"
#include "client-core/inspection-policy/inspection_policy.h"

namespace vesk::inspection_policy {

using InspectionPolicyHandle = runtime::Shared<InspectionPolicy>;
using SharedInspectionPolicy = std::shared_ptr<InspectionPolicyHandle>;

// A new handle holding the disabled policy.
inline SharedInspectionPolicy new_inspection_policy_handle() {
  return std::make_shared<InspectionPolicyHandle>(InspectionPolicy::disabled());
}

}  // namespace vesk::inspection_policy
