#pragma once
// The file-mode and artifact-mode printers' places, reached by the trusted
// way at each job. PRINTER_DEVICE_PATH is a name: whoever can change a
// folder or a link on it would choose what root truncates and overwrites
// (another user's private file, the agent's own run journal) or where it
// plants its artifacts. So the folder is reached by the trusted walk
// (platform/fs/trusted_walk.h: root's links followed, as the system's
// device links under /dev/serial/by-id are; a step another user may change
// refused; an agent that is not root accepts only root's and its own user's
// steps), the last name is opened without following a link unless root (or
// the agent's own user) owns the link, and no regular file is made, or written, where another
// user may write the folder. A refusal is the reason's text; the caller
// fails the job with it (the printer is unreachable), never the start.

#include <filesystem>
#include <string>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"

namespace vesk::printer_transport {

enum class HeldTargetErrc {
  Refused,  // the way, or what stands at the name, is refused; the text says why
  System,   // the system's text of a failed open or creation
};
constexpr std::string_view error_domain(HeldTargetErrc) { return "printer_transport::held_target"; }

// Opens the file or device `path` (made absolute against the working
// folder) for writing, without blocking (a FIFO without a reader fails at
// once with ENXIO). A missing name is made (0644) only in a folder closed
// to writes by group and others; an existing regular file must be root's,
// the agent's or the way's user's, and not lie in a folder others may
// write unless it is root's or the agent's; it is truncated once judged.
// Errors: Refused with the walk's text or "<what> ..."; System with the
// system's text.
Result<platform::fd::UniqueFd> open_print_target(const std::filesystem::path& path);

// The folder `dir` (made absolute), held by the one way to a root a setting
// names (platform/held-root): its missing folders made one at a time below
// the deepest one that exists (0750; as the owner of the folder each is
// made in, or, for an agent that is not root, by the agent itself), the
// folder itself closed to writes by group and others (sticky or not), none
// of the agent's own places ("protected-overlap: ..."). Readable, for the
// *at calls that write the artifacts. Errors as above; a folder someone
// else made first: Refused "folder <path> was made by someone else
// meanwhile".
// With `make_missing` false nothing is made: a folder that does not exist
// yet is an empty descriptor.
Result<platform::fd::UniqueFd> hold_artifact_folder(const std::filesystem::path& dir, bool make_missing = true);

}  // namespace vesk::printer_transport
