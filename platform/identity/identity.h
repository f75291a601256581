#pragma once
// File work done as another user. The agent runs as root and writes into,
// and reads from, folders that belong to the people it works for; work done
// with that person's file-system identity is refused by the kernel wherever
// that person would be refused, whatever a name on the way leads to by then
// (a folder of root's renamed onto a name the agent just made, a hard link
// to a file only root may read).
//
// Taking another identity needs CAP_SETUID and CAP_SETGID (root has them).
// An agent running as an ordinary user without them does the work as
// itself instead, with every capability of that thread dropped, so that it
// too can do only what an ordinary user may; work for the very user the
// agent runs as needs no change at all.
//
// The identity is taken on a thread made for the work and dropped with it:
// setfsuid, setfsgid and the supplementary groups act on the calling thread
// only (the groups through the raw system call: the C library's setgroups
// changes every thread of the process), so no thread the runtime or the
// blocking pool shares ever carries another identity. That thread also has
// a file-creation mask of its own, 022, as a user's shell would: the agent's
// private mask (0077 under the service unit) does not make the owner's new
// files private, and a mode asked explicitly is what the file gets.

#include <sys/types.h>

#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error/result.h"

namespace vesk::platform::identity {

enum class IdentityErrc {
  Owner,  // the owner of a file could not be read
  Take,   // the thread could not be made or could not take the identity
};
constexpr std::string_view error_domain(IdentityErrc) { return "platform::identity"; }

// Whom file work is done as.
struct FileIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
  bool operator==(const FileIdentity&) const = default;
};

// The supplementary groups the system lists for the user `name` whose own
// group is `gid` (that group included); nothing where they cannot be looked
// up, or are more than 65,536.
std::optional<std::vector<gid_t>> supplementary_groups(const char* name, gid_t gid);

// The identity of whoever owns the open file or folder `fd`: its owner and
// group, and the supplementary groups the system lists for the user with
// that id (none where it knows no such user). The system's text on failure.
Result<FileIdentity> owner_identity(int fd);

// Runs `work` on a thread made for it that has first taken `who`'s
// file-system identity (uid, gid, supplementary groups) and the mask 022,
// and waits for it to end. `work` is not run when the thread cannot be made
// or the identity not taken: the error says why. An exception `work` throws
// is thrown again here.
Result<void> run_as(const FileIdentity& who, const std::function<void()>& work);

// The same for work that returns a value (a Result, as a rule).
template <typename F>
auto run_as_owner(const FileIdentity& who, F&& work) -> Result<std::invoke_result_t<F&>> {
  std::optional<std::invoke_result_t<F&>> out;
  VESK_TRY(run_as(who, [&] { out.emplace(work()); }));
  return std::move(*out);
}

}  // namespace vesk::platform::identity
