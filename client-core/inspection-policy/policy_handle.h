#pragma once
// The one inspection policy in force, shared by the session (which loads it),
// the five inspection handlers (which copy it per command) and the
// allowed-paths probe.
//
// The lock is held only to copy or to replace a whole policy, never across a
// file read or an await, so a plain reader-writer lock serves coroutines and
// threads alike: readers always see a complete policy, old or new.

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "client-core/inspection-policy/inspection_policy.h"

namespace vesk::inspection_policy {

class InspectionPolicyHandle {
 public:
  // A new handle holding the disabled policy.
  static std::shared_ptr<InspectionPolicyHandle> create() {
    return std::make_shared<InspectionPolicyHandle>();
  }

  InspectionPolicy snapshot() const {
    std::shared_lock lock(mu_);
    return policy_;
  }
  bool enabled() const {
    std::shared_lock lock(mu_);
    return policy_.enabled;
  }
  void replace(InspectionPolicy policy) {
    std::unique_lock lock(mu_);
    policy_ = std::move(policy);
  }

 private:
  mutable std::shared_mutex mu_;
  InspectionPolicy policy_ = InspectionPolicy::disabled();
};

using SharedInspectionPolicy = std::shared_ptr<InspectionPolicyHandle>;

}  // namespace vesk::inspection_policy
