#pragma once
// Containment of a path below an authorised root, judged on the paths the
// file system resolves them to (every link followed), compared component by
// component. Both paths must exist when checked.

#include <filesystem>

#include "base/error/result.h"

namespace vesk::file_ops {

// Resolves `root` and checks `target` against it with canonicalize_path;
// returns the resolved root. Errors are FileOpError values: Io "canonicalize
// root: <text>", or those of canonicalize_path.
Result<std::filesystem::path> canonicalize_root(const std::filesystem::path& root,
                                                const std::filesystem::path& target);

// Resolves `path` and requires it to be `canonical_root` or to lie below
// it: Io "canonicalize path: <text>" when it cannot be resolved, RootEscape
// carrying the resolved path when it lies elsewhere.
Result<void> canonicalize_path(const std::filesystem::path& canonical_root, const std::filesystem::path& path);

}  // namespace vesk::file_ops
