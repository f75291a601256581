#pragma once
// A developer's steps done as that developer: `steps` runs in a child
// process that has dropped every privilege to the user `uid` (and group
// `gid`, no supplementary groups), so the kernel allows it exactly what that
// user may do. True when every step succeeded (the child's exit status 0).
// Only root can start one; the tests that need it skip otherwise.

#include <sys/types.h>

#include <functional>

namespace vesk::testing {

bool run_as_user(uid_t uid, gid_t gid, const std::function<bool()>& steps);

}  // namespace vesk::testing
