#pragma once
// The local stream endpoint on which the desktop's tray program answers the
// agent. The deployment names it either as a socket path ("/run/vesk/tray")
// or, for configurations carried over from Windows hosts, as a pipe name
// ("\\.\pipe\NAME"), which maps to the file NAME in a runtime folder.
//
// Everything here is synchronous and cheap; the asynchronous connect and the
// line I/O are in local_stream.h. Before the agent writes anything to the
// endpoint it checks where the socket lives and who listens on it, because a
// consent prompt answered by the wrong process is a consent forged.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"

namespace vesk::platform::local_socket {

enum class LocalSocketErrc {
  InvalidEndpoint,    // neither a pipe name nor an absolute socket path
  UnsafeFolder,       // the socket's folder may be written by other users
  ConnectFailed,      // the OS refused the connection (message names the kind)
  ConnectTimedOut,    // every attempt found the listener busy until the budget ran out
  PeerRejected,       // the listening process runs as a user we do not trust
  WriteFailed,
  ReadFailed,
  ReadTimedOut,
  ClosedWithoutData,  // the peer closed before sending a single byte
  LineTooLong,
  InvalidSetting,     // a malformed trusted-user list
};
constexpr std::string_view error_domain(LocalSocketErrc) { return "local_socket"; }

// Default folder in which pipe names are looked up.
inline constexpr std::string_view kDefaultRuntimeDir = "/run/vesk";

// Longest reply line accepted by default (line feed not counted).
inline constexpr std::size_t kDefaultMaxLineBytes = 64 * 1024;

// Maps the configured endpoint to the socket path. `\\.\pipe\NAME` and
// `\\?\pipe\NAME` (lower-case "pipe", as written) become runtime_dir/NAME; a
// NAME that is empty, holds a slash or is "." or ".." is refused, so a pipe
// name can never reach outside the runtime folder. Any other text must be an
// absolute path. Refusal: InvalidEndpoint, "refusing non-pipe IPC endpoint "
// + the quoted endpoint.
Result<std::filesystem::path> resolve_endpoint(std::string_view endpoint,
                                               const std::filesystem::path& runtime_dir);

// Refuses a socket whose folder other users may write to (group or other
// write bit without the sticky bit): whoever can write there can put their own
// listener in place of the tray's. A folder that does not exist passes; the
// connect then fails as NotFound.
Result<void> check_socket_folder(const std::filesystem::path& socket_path);

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Credentials of the process that listens on the other end of a connected
// Unix stream socket (SO_PEERCRED).
Result<PeerCredentials> peer_credentials(int fd);

// A peer is trusted when it runs as root, as the agent's own effective user,
// or as one of `allowed_uids` (the deployment's setting).
bool peer_uid_trusted(uid_t uid, std::span<const uid_t> allowed_uids);

// Reads the setting that lists further trusted peer users: decimal user ids
// separated by commas, blanks around them ignored; empty text is an empty list.
Result<std::vector<uid_t>> parse_uid_list(std::string_view text);

// The outcome of one connection attempt.
struct Attempt {
  platform::fd::UniqueFd fd;  // valid on success; a non-blocking, close-on-exec socket
  int error = 0;  // errno of the failure; EAGAIN means every slot is busy
};
Attempt connect_once(const std::filesystem::path& socket_path);

// Name of the kind of an OS error as the agent reports it, e.g. "NotFound",
// "PermissionDenied", "ConnectionRefused"; "Other" when none fits.
std::string_view io_error_kind(int error);

// "<strerror text> (os error N)".
std::string io_error_text(int error);

// A duration as the agent shows it: whole seconds as "35s", otherwise the
// largest unit that shows it exactly ("1.5s", "250ms", "20us", "7ns").
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace vesk::platform::local_socket
