#pragma once
// The relative-path rule of the file commands, the scope that names their
// provenance journal, and the identity re-check around each change.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error/result.h"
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

// Confirms that `path` still leads to the file or folder whose identity was
// taken earlier (opened as itself, never through a link at its end). A
// failed open or read is a MutationError Io ("ricontrollo di <path>: <text>"
// for the open); another identity is Swapped.
Result<void> recheck_identity(const std::filesystem::path& path, const secure_fs::FileIdentity& expected);

}  // namespace vesk::file_ops
