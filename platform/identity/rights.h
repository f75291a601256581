#pragma once
// The capabilities the agent was started with (a service drop-in grants
// them), held so that no program it starts inherits one and no call it
// makes uses one by chance: each is raised only on the thread, and around
// the call, that needs it.
//
// At start the ambient and inheritable sets are emptied (the ambient set
// would pass every right to every program the agent starts), the permitted
// set keeps only the rights below, and an agent that is not root empties
// its effective set: every call then runs with its user's rights alone
// (effective rights serve every call a thread makes, so one kept in effect
// for one use would open, say, another user's /proc/<pid>/maps to a read
// for the gateway). A program then starts with no capability: an exec by
// an ordinary user gives it only what the ambient set held. (An agent
// running as root keeps root's permitted set, and its effective set but for
// kIdentityRights and kConfineRights; what it starts runs as root anyway.)

#include <linux/capability.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>

#include "base/error/result.h"

namespace vesk::platform::identity {

constexpr std::uint64_t right(int capability) { return std::uint64_t{1} << capability; }

// Taking another user's identity: a thread made for file work, a start as
// another user. Raised there only.
inline constexpr std::uint64_t kIdentityRights = right(CAP_SETUID) | right(CAP_SETGID);
// A confined start: its namespaces (raised around the clone alone) and the
// bounding set the child gives up. Raised in that start only.
inline constexpr std::uint64_t kConfineRights = right(CAP_SYS_ADMIN) | right(CAP_SETPCAP);
// Giving a dev-light workspace's copies and new files their owners: raised
// around each ownership call alone.
inline constexpr std::uint64_t kOwnerRights = right(CAP_CHOWN);
// Finding an earlier remote-assist sidecar of another user's (reading its
// /proc/<pid>/exe) and ending it: each raised around its one call.
inline constexpr std::uint64_t kSeeProcessRights = right(CAP_SYS_PTRACE);
inline constexpr std::uint64_t kEndProcessRights = right(CAP_KILL);
// Every right the agent keeps permitted; an agent that is not root gives up
// every other at start.
inline constexpr std::uint64_t kHeldRights =
    kIdentityRights | kConfineRights | kOwnerRights | kSeeProcessRights | kEndProcessRights;

enum class RightsErrc { Keep };
constexpr std::string_view error_domain(RightsErrc) { return "platform::identity::rights"; }

// The start's step above, for the whole process: call it before any thread
// exists (each thread has its own sets and a new one copies its maker's).
// An error with the system's text when a set cannot be changed.
Result<void> hold_rights_for_own_use();

// Whether the calling thread may raise every right of `rights`.
bool may_raise(std::uint64_t rights);

// Why the process may not raise every right of `rights`, from the sets it
// holds: each missing right by its name, with where it went; empty when
// none is missing. Worded to follow "the agent lacks ", e.g.
// "CAP_SETGID and CAP_SETUID, removed from its bounding set (the unit's
// `CapabilityBoundingSet=`)"; a right the bounding set keeps but the agent
// does not hold is "not granted to it (the unit's `AmbientCapabilities=`)",
// or for root (which the bounding set alone limits) "not in its permitted
// set".
std::string missing_rights(std::uint64_t rights);

// Raises `rights` (those permitted) into the calling thread's effective
// set: for a thread made for the work, or a forked child before its exec.
// System calls only, no allocation. 0 or the errno.
int raise_rights(std::uint64_t rights) noexcept;

// Empties the calling thread's effective set (the permitted set stays):
// what the thread does then is bounded like any user's. 0 or the errno.
int clear_effective_rights() noexcept;

// `rights` (those permitted) raised on the calling thread for as long as it
// lives, then the effective set as it was: around one system call made
// from a shared thread. Never across a co_await (the coroutine may resume
// on another thread, leaving the right in effect on this one: ending the
// scope on another thread ends the process), and no thread is made inside
// (a new thread copies the raised set).
class RaisedRights {
 public:
  explicit RaisedRights(std::uint64_t rights) noexcept;
  ~RaisedRights();
  RaisedRights(const RaisedRights&) = delete;
  RaisedRights& operator=(const RaisedRights&) = delete;

 private:
  bool raised_ = false;
  pid_t thread_ = 0;
  std::uint64_t before_ = 0;  // the effective set before
};

// `call()` with `rights` raised around it alone, on the calling thread;
// `call` keeps RaisedRights' rules.
template <typename F>
decltype(auto) with_rights(std::uint64_t rights, F&& call) {
  const RaisedRights raised(rights);
  return std::forward<F>(call)();
}

}  // namespace vesk::platform::identity
