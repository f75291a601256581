#pragma once
// The file commands' root, held by the one way of platform/fs (hold_root):
// walked once from "/", held open, refused where a step is not root's or
// the way's user's or where it meets the agent's own places, and worked
// below as its owner. Here only the refusals take the file commands' texts.

#include <filesystem>
#include <type_traits>

#include "base/error/result.h"
#include "platform/held-root/held_root.h"

namespace vesk::file_ops {

using HeldFileRoot = platform::fs::HeldRoot;
using AbsentRoot = platform::fs::AbsentRoot;

// Holds the configured `root` (platform::fs::hold_root), the refusals in
// the file commands' texts: UnsafePath "configured root is not absolute";
// RootEscape "root {root} refused: {why}" (a step someone else could
// change, a root owned by another user than its way's) and
// "protected-overlap: {root} vs {place}" (one of the agent's own places);
// Io "canonicalize root: No such file or directory" (missing, Refuse),
// "root parent metadata: No such file or directory" (MakeLast with a folder
// above missing), "create configured root: {system text}", "root metadata:
// {why}". Report holds a missing root as nothing (`folder` empty).
Result<HeldFileRoot> hold_file_root(const std::filesystem::path& root, AbsentRoot absent);

// The error as_root_owner returns when the identity cannot be taken.
Error writer_identity_error(const Error& why);

// Runs `work()` as the held root's owner on a thread of its own
// (platform::identity::run_as_owner); Io "writer identity: {why}" when the
// identity cannot be taken. `work` returns a Result, which is handed back.
template <typename F>
auto as_root_owner(const HeldFileRoot& root, F&& work) -> std::invoke_result_t<F&> {
  auto done = platform::fs::as_root_owner(root, work);
  if (!done) return writer_identity_error(done.error());
  return std::move(*done);
}

}  // namespace vesk::file_ops
