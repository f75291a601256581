#pragma once
// The path rules shared by the inspection commands. They are text rules, the
// same on every host: a path is judged by its shape, then matched against the
// policy's allowed roots component by component. A path with a drive prefix
// ("C:") compares without regard to ASCII letter case; a path without one
// (every path of a Unix host) compares exactly, byte for byte.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client-core/handlers/handler.h"
#include "client-core/secure-fs/secure_fs.h"

namespace vesk::inspect {

// The shape check's verdict: nullopt when the path is accepted, else its
// class, whose code is secure_fs::path_rejection_name ("path-traversal", ...).
// In order: empty; "\\?\" or "\\.\" before more text (special namespace);
// two leading separators (network root); a drive letter not followed by a
// separator (drive relative); no leading separator (not absolute); then the
// first non-empty component that the secure file layer refuses. "\", "/"
// and "C:\" are accepted.
std::optional<secure_fs::PathRejection> path_shape(std::string_view path);

// The code of a shape verdict ("path-empty", ...).
std::string_view path_class_code(secure_fs::PathRejection rejection);

// A path cut into its optional drive prefix (a letter and ":", as written)
// and its non-empty components between "\" and "/".
struct SplitPath {
  std::optional<std::string> drive;
  std::vector<std::string> components;

  bool operator==(const SplitPath&) const = default;
};
SplitPath split_path(std::string_view path);

// The allowed root a path lies under: the entry as the policy holds it and
// the path's components below it (none when the path is the root).
struct RootMatch {
  std::string root;
  std::vector<std::string> rest;

  bool operator==(const RootMatch&) const = default;
};

// The deepest allowed root the path lies under (the first of equally deep
// ones), or nullopt. Entries are not shape-checked: one that cannot match
// simply never does.
std::optional<RootMatch> best_allowed_root(std::span<const std::string> roots, std::string_view path);

// Whether the path lies under an allowed root, after "\\?\UNC\" is read as
// "\\" and "\\?\" is dropped. Text that is not valid UTF-8 is never allowed.
bool path_allowed(std::span<const std::string> roots, std::string_view path);

// A path as a comparison key: trailing separators removed, "\" made "/",
// and with `lower_case` ASCII capitals made small.
std::string path_key(std::string_view path, bool lower_case);

// The failure an inspection file command reports for a refusal of the secure
// file layer, with a warning "secure-fs rifiuta" (fields errore: the error's
// text, codice: the code). The message and the public code are the code
// alone: a bad segment its class code; a link in the chain, an escape from
// the root and the root itself terminal; a missing file, a non-regular file,
// an unusable root and an I/O error retryable ("path-not-found",
// "not-a-regular-file", "root-unusable", "fs-io-error"). The warning is the
// command's doing: written through `log`, its sender's.
handlers::HandlerOutput secure_fs_refusal_code(const Error& error, const log::PeerLog& log = {});

}  // namespace vesk::inspect
