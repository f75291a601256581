#pragma once
// The capabilities the agent was started with (a service drop-in grants
// them), held so that no program it starts inherits one: each is raised
// only where a start or a thread made for the work needs it.
//
// At start the ambient and inheritable sets are emptied (the ambient set
// would pass every right to every program the agent starts), the permitted
// set keeps only the rights below, and the effective set keeps only those
// the agent uses on shared threads. A program then starts with no
// capability: an exec by an ordinary user gives it only what the ambient
// set held. (An agent running as root keeps root's permitted set; what it
// starts runs as root anyway.)

#include <linux/capability.h>

#include <cstdint>

#include "base/error/result.h"

namespace vesk::platform::identity {

constexpr std::uint64_t right(int capability) { return std::uint64_t{1} << capability; }

// Taking another user's identity: a thread made for file work, a start as
// another user. Raised there only.
inline constexpr std::uint64_t kIdentityRights = right(CAP_SETUID) | right(CAP_SETGID);
// A confined start: its namespaces (raised around the clone alone) and the
// bounding set the child gives up. Raised in that start only.
inline constexpr std::uint64_t kConfineRights = right(CAP_SYS_ADMIN) | right(CAP_SETPCAP);
// Used on shared threads and never passed on: the owners of a workspace
// alignment's copies, and ending an earlier remote-assist sidecar of
// another user's.
inline constexpr std::uint64_t kSharedRights = right(CAP_CHOWN) | right(CAP_KILL) | right(CAP_SYS_PTRACE);

enum class RightsErrc { Keep };
constexpr std::string_view error_domain(RightsErrc) { return "platform::identity::rights"; }

// The start's step above, for the whole process: call it before any thread
// exists (each thread has its own sets and a new one copies its maker's).
// An error with the system's text when a set cannot be changed.
Result<void> hold_rights_for_own_use();

// Whether the calling thread may raise every right of `rights`.
bool may_raise(std::uint64_t rights);

// Raises `rights` (those permitted) into the calling thread's effective
// set: for a thread made for the work, or a forked child before its exec.
// System calls only, no allocation. 0 or the errno.
int raise_rights(std::uint64_t rights) noexcept;

// Empties the calling thread's effective set (the permitted set stays):
// what the thread does then is bounded like any user's. 0 or the errno.
int clear_effective_rights() noexcept;

// `rights` raised on the calling thread for as long as it lives, then the
// effective set as it was: around one system call of a start made from a
// shared thread.
class RaisedRights {
 public:
  explicit RaisedRights(std::uint64_t rights) noexcept;
  ~RaisedRights();
  RaisedRights(const RaisedRights&) = delete;
  RaisedRights& operator=(const RaisedRights&) = delete;

 private:
  bool saved_ = false;
  __user_cap_data_struct before_[_LINUX_CAPABILITY_U32S_3] = {};
};

}  // namespace vesk::platform::identity
