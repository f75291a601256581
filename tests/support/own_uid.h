#pragma once
// User ids of this test program's own, for tests that run processes as
// another user or give files to one: never a shared account such as nobody,
// whose processes any program on the machine may have (and anything that
// ends "that user's processes" would end the test's, or the test theirs).

#include <sys/types.h>

#include <string>
#include <vector>

namespace vesk::testing {

// The uid of `slot` (0, 1, …) for this test program: no account has it, no
// process runs as it when first asked for, and no other test program holds
// it (each is claimed machine-wide for this program's life). The same slot
// gives the same uid for the program's whole life.
uid_t own_test_uid(unsigned slot);

// The slot the agent's own user takes where a test runs the agent as a
// service user; the tests' developers and strangers take 0 and 1, a further
// user 3.
inline constexpr unsigned kServiceUserSlot = 2;
inline constexpr unsigned kFurtherUserSlot = 3;

// The claim behind own_test_uid: the first of the test uids, searched from
// `start`, that has no account, runs no process and no other test program
// holds; claimed for this one's life. Throws when every test uid is taken:
// a test never goes on as a uid another may hold.
uid_t claim_own_uid(unsigned start);

// The running processes whose real uid is `uid` (zombies left out).
std::vector<pid_t> processes_of(uid_t uid);

// An account for own_test_uid(slot), for code that starts a program as a
// user it looks up (a name, a home, a group): a line in a copy of
// /etc/passwd that only this test program and the programs it starts see,
// in a mount namespace of this program's own; the machine's accounts stay
// as they were, and nothing is left behind whatever ends the program. The
// namespace is entered at the first call, which must come before the
// program starts a thread (a namespace entered later holds only the calling
// thread): ask at namespace scope.
struct OwnTestAccount {
  uid_t uid = 0;  // its group has the same id
  std::string name;
  // Why none could be made (a reason to skip); empty when it was.
  std::string unavailable;
  bool made() const { return unavailable.empty(); }
};
OwnTestAccount own_test_account(unsigned slot);

}  // namespace vesk::testing
