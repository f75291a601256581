#pragma once
// The agent as the service host starts it under a unit and its drop-ins, in a
// forked child of the test: the unit's user, the capabilities a drop-in
// grants (in the permitted, effective, inheritable and ambient sets), the
// bounding set the unit leaves, and then what the agent itself does at start
// (identity::hold_rights_for_own_use). Only root can take one; the tests
// that need it skip otherwise.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/own_uid.h"

namespace vesk::testing {

// An ordinary user the set-ups run as: a uid of this test program's own
// (own_test_uid), with no account and no process.
inline uid_t unit_user() { return own_test_uid(kServiceUserSlot); }

struct UnitSetUp {
  uid_t uid = unit_user();  // 0: the unit's User=root
  // What the drop-in grants, as capability bits (identity::right).
  std::uint64_t granted = 0;
  // The unit's CapabilityBoundingSet=; absent: the whole set stays.
  std::optional<std::uint64_t> bounding;
  // The namespace kinds (CLONE_NEW* flags) the unit's RestrictNamespaces=
  // leaves out: making or joining one fails with EPERM, as under the
  // service host's filter (clone3 with ENOSYS). 0: no restriction.
  unsigned long refused_namespaces = 0;
};

// Runs `body` in a forked child that first takes `setup` and makes the
// agent's start step. What `body` returns, or why the set-up could not be
// taken; empty when all went as it should.
std::string in_service_setup(const UnitSetUp& setup, const std::function<std::string()>& body);

// The effective set of the calling thread, from the kernel's own record of
// it (/proc/thread-self/status).
std::uint64_t effective_rights_of_this_thread();

}  // namespace vesk::testing
