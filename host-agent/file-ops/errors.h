#pragma once
// The error values the file commands share, their display and debug forms,
// and the outcomes the commands build from them.
//
// Both error kinds travel as vesk::Error: the message is the display text
// (FileOpError) or the debug form (MutationError), and the typed value rides
// along as the error's detail for callers that branch on it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "client-core/handlers/handler.h"
#include "client-core/secure-fs/secure_fs.h"
#include "json/core/value.h"

namespace vesk::file_ops {

// Path, digest, size and write errors of the file commands.
enum class FileOpErrc {
  RootNotFound = 0,      // "root-not-found: <text>"
  UnsafePath = 1,        // "unsafe-path: <text>"
  RootEscape = 2,        // "root-escape: <text>"
  HashMismatch = 3,      // "hash-mismatch: expected <e> got <g>"
  SizeMismatch = 4,      // "size-mismatch: expected <e> got <g>"
  Conflict = 5,          // "conflict-different-bytes: <text>"
  AuthorityExpired = 6,  // "authority-lease-expired-mid-stream"
  Io = 7,                // "io-error: <text>"
};
constexpr std::string_view error_domain(FileOpErrc) { return "file_ops"; }

struct FileOpError {
  FileOpErrc kind = FileOpErrc::Io;
  std::string text;  // RootNotFound, UnsafePath, RootEscape, Conflict, Io
  std::string expected_sha256;  // HashMismatch
  std::string got_sha256;       // HashMismatch
  std::uint64_t expected_size = 0;  // SizeMismatch
  std::uint64_t got_size = 0;       // SizeMismatch
};

std::string fmt_file_op_error(const FileOpError& error);
// UnsafePath("x"), SizeMismatch { expected: 1, got: 2 }, AuthorityExpired.
std::string fmt_file_op_error_debug(const FileOpError& error);

// The error value (message: the display text; detail: the FileOpError).
Error file_op_error(FileOpError error);
Error root_not_found(std::string text);
Error unsafe_path(std::string text);
Error root_escape(std::string text);
Error hash_mismatch(std::string expected, std::string got);
Error size_mismatch(std::uint64_t expected, std::uint64_t got);
Error conflict(std::string text);
Error authority_expired();
Error file_op_io(std::string text);
// The FileOpError an error carries, or null.
const FileOpError* file_op_error_of(const Error& error);

// What file.mkdir and file.remove decide for a path from the disk and the
// journal. The names are also what refusals show.
enum class MutationPlan { Apply, AlreadyPresent, AlreadyAbsent, Conflict, NotOwnedOrModified, NotEmpty, UnsafePath };
std::string_view mutation_plan_name(MutationPlan plan);

// The errors of the planning and re-checking steps of file.mkdir and
// file.remove.
enum class MutationErrc { Containment = 0, NotOwned = 1, Swapped = 2, Io = 3 };
constexpr std::string_view error_domain(MutationErrc) { return "file_ops::mutation"; }

struct MutationError {
  MutationErrc kind = MutationErrc::Io;
  FileOpError containment;             // Containment
  MutationPlan plan = MutationPlan::Apply;  // NotOwned
  secure_fs::FileIdentity expected;    // Swapped
  secure_fs::FileIdentity found;       // Swapped
  std::string text;                    // Io
};

// Containment(UnsafePath("x")), NotOwned(Conflict),
// Swapped { expected: FileIdentity { volume: 1, file_id: 2 }, found: FileIdentity { ... } }, Io("x").
std::string fmt_containment_error_debug(const MutationError& error);

// The error values (message: the debug form; detail: the MutationError).
// `containment` takes an error of the file_op_error family; any other error
// is kept as an Io FileOpError with its message.
Error containment(const Error& file_op);
Error not_owned(MutationPlan plan);
Error swapped(secure_fs::FileIdentity expected, secure_fs::FileIdentity found);
Error mutation_io(std::string text);
const MutationError* mutation_error_of(const Error& error);

// The file commands: all three share the authority gate and the run of
// run_file_command.h; file.mkdir and file.remove also these outcomes.
enum class FileCommand { Mkdir, Remove, Deliver };
// "file.mkdir" / "file.remove" / "file.deliver"
std::string_view command_name(FileCommand command);

// A coded refusal: a terminal failure whose message is "<code>: <detail>".
handlers::HandlerOutput context_error(std::string_view code, std::string detail);
handlers::HandlerOutput context_error_owned(std::string_view code, std::string_view detail);

// How a planning or re-checking error ends the command:
//   Containment  "<cmd>.path_rejected: <display of the FileOpError>"       terminal
//   NotOwned     "file.mkdir.conflict" / "file.remove.not_owned": <plan>   terminal
//   Swapped      "file.mkdir.parent_swapped" / "file.remove.target_swapped":
//                "atteso <identity>, trovato <identity>"                   terminal
//   Io           "<cmd>.io: <text>"                                        retryable
handlers::HandlerOutput mutation_outcome(FileCommand command, const Error& mutation_error);

// The success result of file.mkdir and file.remove: the payload's texts as
// received and the disposition ("created", "already_present", "removed",
// "already_absent"), written with the keys in byte order.
json::Value success_result(std::string_view mutation_id, std::string_view root_id, std::string_view relative_path,
                           std::string_view disposition);

}  // namespace vesk::file_ops
