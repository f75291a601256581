#pragma once
// User ids of this test program's own, for tests that run processes as
// another user: never a shared account such as nobody, whose processes any
// program on the machine may have (and anything that ends "that user's
// processes" would end the test's, or the test theirs).

#include <sys/types.h>

namespace vesk::testing {

// The uid of `slot` (0, 1, …) for this test program: no account has it, no
// process runs as it when first asked for, and no other test program holds
// it (each is claimed machine-wide for this program's life). The same slot
// gives the same uid for the program's whole life.
uid_t own_test_uid(unsigned slot);

// The claim behind own_test_uid: the first uid of `count` from `first`,
// searched from `start`, that has no account, runs no process and no other
// test program holds; claimed for this one's life.
uid_t claim_own_uid(uid_t first, uid_t count, unsigned start);

}  // namespace vesk::testing
