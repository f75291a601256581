#pragma once
// The one way the file commands reach their root. The configured root is a
// name, and whoever may change a step of it (move a folder of their own
// aside and put a link in its place) chooses where it leads and so whose
// files a command writes, reads or removes. The root is reached by the
// trusted walk of platform/fs (from "/", one name at a time, only through
// folders root or one user owns and root's links), held open, and every
// name below it is looked up relative to that descriptor, as the root's
// owner: the kernel then refuses whatever that user could not do.

#include <filesystem>
#include <type_traits>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"
#include "platform/identity/identity.h"

namespace vesk::file_ops {

// What a missing root means to the command.
enum class AbsentRoot {
  Refuse,  // an error: "canonicalize root: No such file or directory" (Io)
  Report,  // held as nothing (`fd` empty): the names below it are absent too
  Make,    // made (its last name only) in the folder held above it, as that
           // folder's owner, then reached again by the same way
};

struct HeldFileRoot {
  platform::fd::UniqueFd fd;               // the root folder (O_PATH); empty: missing (Report)
  std::filesystem::path path;              // as resolved, no link left in it
  platform::identity::FileIdentity owner;  // whom every step below the root is done as
};

// Walks to the configured `root` and holds it. Refused as RootEscape
// "root {root} refused: {why}", `why` naming the step (the walk's text):
// a folder on the way another user owns or anyone may write, a link root
// (or the way's user) does not own, a root that is itself writable by group
// or others (sticky or not), a root owned by another user than the one the
// way belongs to. Nothing below the root is looked at.
Result<HeldFileRoot> hold_file_root(const std::filesystem::path& root, AbsentRoot absent);

// The error as_root_owner returns when the identity cannot be taken.
Error writer_identity_error(const Error& why);

// Runs `work()` as the held root's owner on a thread of its own
// (platform::identity::run_as_owner); Io "writer identity: {why}" when the
// identity cannot be taken. `work` returns a Result, which is handed back.
template <typename F>
auto as_root_owner(const HeldFileRoot& root, F&& work) -> std::invoke_result_t<F&> {
  auto done = platform::identity::run_as_owner(root.owner, work);
  if (!done) return writer_identity_error(done.error());
  return std::move(*done);
}

}  // namespace vesk::file_ops
