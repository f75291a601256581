#pragma once
// The relative-path rule of the file commands, the scope that names their
// provenance journal, and the identity re-check around each change.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"
#include "client-core/fs-provenance/provenance.h"
#include "client-core/secure-fs/secure_fs.h"

namespace vesk::file_ops {

// Joins `relative_path` ('/'-separated) onto `root`, or refuses it with an
// UnsafePath error (display "unsafe-path: <reason>"). The first rule that
// matches decides:
//   empty                                        "empty"
//   starts with '/'                              "absolute"
//   holds a '\'                                  "backslash"
//   its second character is ':'                  "drive-qualified"
//   a segment that is empty, ".", "..", or holds
//   a ':' or a NUL                               "segment `<segment>`"
// A ':' further in is refused with the segment, so "x/C:/y" never reaches a
// join that another host would read as a drive or a stream.
Result<std::filesystem::path> validate_relative_path(const std::filesystem::path& root,
                                                     std::string_view relative_path);

// The journal scope of a command: its project id, the lease's drovaneRef,
// the payload's rootId and the lease's generation in decimal.
fs_provenance::JournalScope journal_scope(std::string_view project_id, std::string_view lease_ref,
                                          std::string_view root_id, std::int64_t generation);

// The components of a relative path that validate_relative_path accepted.
std::vector<std::string> path_components(std::string_view relative_path);

// The folder `components` names below the held root, reached one component
// at a time without following any link and without leaving the root. A link
// on the way is RootEscape carrying the path reached; a missing or
// unreadable folder is Io "canonicalize path: <text>".
Result<platform::fd::UniqueFd> open_folder_beneath(int root_fd, const std::filesystem::path& root,
                                               std::span<const std::string> components);

// Confirms that `components` below the held root still lead to the file or
// folder whose identity was taken earlier, walking again from the root
// without following links (never by a path the system resolves). A walk
// that fails is a MutationError Io ("ricontrollo di <path>: <text>");
// another identity is Swapped.
Result<void> recheck_beneath(int root_fd, const std::filesystem::path& root, std::span<const std::string> components,
                             const secure_fs::FileIdentity& expected);

}  // namespace vesk::file_ops
