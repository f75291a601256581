#pragma once
// The one way every dev-light road reaches a workspace root and the folder
// it lies in: the push, the materialisation of a base, the alignment and
// the delivery. The configured root is a name, and whoever can change a step
// of it chooses where it leads and so whom the agent acts as. The root is
// reached by the trusted walk of platform/fs (from "/", one name at a time,
// only through folders root or one user owns, only through root's links)
// and held open with the folder it lies in; everything afterwards happens
// below those descriptors, as the user the walk found.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error/result.h"
#include "client-core/dev-light/rules/protected_roots.h"
#include "platform/fd/unique_fd.h"
#include "platform/held-root/held_root.h"
#include "platform/identity/identity.h"

namespace vesk::dev_light::rules {

enum class HeldRootErrc {
  Untrusted = 0,  // "workspace root {root} refused: {why}"
  Missing,        // "workspace root {root}: {folder} is missing" (a folder above the root)
  Make,           // "mkdir {folder}: {system text}"
};
constexpr std::string_view error_domain(HeldRootErrc) { return "dev_light_rules::held_root"; }

// Walks to the configured `root` and holds it. A root that holds the
// agent's own places (a home) is held; one that is a place or lies in a
// folder place is refused. Refused (Untrusted, the text
// naming the root as configured and the step and why, see
// platform::fs::walk_trusted_folder): a step another user owns or may
// write, a link root does not own, a first folder of a user lying in a
// folder others may write, a root itself writable by group or others
// (sticky or not), a root (or the deepest folder a missing root is made in)
// that root owns below folders of a user, and a root that overlaps a
// protected folder (RulesErrc::ProtectedOverlap, judged on the folder held;
// a root about to be made is judged by its name first). Each folder made is
// made as the owner of the folder it is made in and judged once opened, as
// is one that stood under its name already.
//
// The root is platform::fs::HeldRoot, its folders readable: `folder` the
// root (empty: missing, with `absent` Report), `parent` the folder it lies
// in (or will be made in). `absent` is Report (a missing root held as
// nothing; a folder above it missing too: Missing) or MakeAll (a missing
// root, and missing folders above it, made below the deepest folder that
// exists, as its owner, who must be the way's user).
Result<platform::fs::HeldRoot> hold_workspace_root(const std::filesystem::path& root, const ProtectedSources& sources,
                                                   platform::fs::AbsentRoot absent);

// Where a configured root stands, reached by the same way, making nothing:
// the root itself, or, when names at its end are missing, the deepest folder
// that exists with the names below it (HeldRoot::deepest, O_PATH: for
// identities and *at look-ups). Refused as hold_workspace_root, protected
// folders aside.
Result<platform::fs::HeldRoot> hold_workspace_way(const std::filesystem::path& root);

// The folder the root lies in, reached by the same way and held, the root
// itself not looked up: for the alignment, which renames the root within
// that folder and refuses a link standing as the root. `parent` is set
// (readable), `path` is the parent as resolved joined with the root's name,
// `user` whom the way to the parent belongs to (0: root's alone). Refused
// as above, a parent root owns below folders of a user included; a missing
// parent is Missing.
Result<platform::fs::HeldRoot> hold_workspace_parent(const std::filesystem::path& root);

// The last step of the way for a root opened below a parent held by
// hold_workspace_parent (`parent_fd`, `root_fd`, `user` the parent's
// way's): the root folder is closed to writes by group and others, and
// belongs to the way's user, or becomes the way's first folder of a user
// when root owns all above it, only where its parent is closed to others'
// writes. The user to act as; refused as above.
Result<uid_t> judge_root_below(int parent_fd, int root_fd, uid_t user, const std::filesystem::path& root);

// Tests: called on the thread making a folder of a root, with the folder it
// is about to be made in and its name, right before it is made; empty: none.
void set_before_mkdir_for_test(std::function<void(int folder_fd, const std::string& name)> hook);

// A held folder of a workspace's way (the root, the project's folder): a
// root that may hold the agent's own places (a home), worked below only
// through its own methods, each judged where it lands and done as the
// user it belongs to; its descriptor is never handed out.
using OwnedFolder = platform::fs::PlacesRoot;

// The root `held` holds (HeldRoot::folder, with its owner, as the holds
// above hand it back) as an OwnedFolder.
Result<OwnedFolder> owned_folder(platform::fs::HeldRoot held);

// The open folder `fd` as an OwnedFolder, its owner looked up
// (platform::identity::owner_identity), for tests and tools that open the
// folder themselves.
Result<OwnedFolder> owned_folder(platform::fd::UniqueFd fd);

// Runs `work(fd)` as the owner of the open folder `fd` (one the caller
// holds and judged), on a thread of its own; the error when the owner
// cannot be read or the identity taken.
template <typename F>
auto as_owner_of(int fd, F&& work) -> Result<std::invoke_result_t<F&, int>> {
  VESK_ASSIGN_OR_RETURN(platform::identity::FileIdentity owner, platform::identity::owner_identity(fd));
  return platform::identity::run_as_owner(owner, [&] { return work(fd); });
}

}  // namespace vesk::dev_light::rules
