#pragma once
// The delivery write: puts the bytes of one download into a file below an
// authorised root, held open by the caller, without ever replacing an
// existing file.
//
// Every folder from the root to the target is opened as itself, relative to
// the folder before it (a link or a mount point on the way is refused, a
// missing folder is created). A target already
// holding the expected bytes is reported as present without reading the
// body; otherwise the body streams into an unnamed file of the target's
// folder (O_TMPFILE) while it is counted and hashed, the file is made
// durable, and only then is it given its name with a hard link from its
// descriptor, which fails rather than replace a file that appeared
// meanwhile and publishes exactly the inode written. Where the file system
// has no unnamed files, an exclusively created sibling of fixed-length name
// (".vesk-<pid>-<n>.deliver.tmp") is linked instead, and the published name
// must then hold the very file written, else nothing is answered written.
// The folder is flushed after the link. The temporary file is removed on
// every way out.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "client-core/leases/authority_lease.h"
#include "platform/fs/held_folder.h"
#include "platform/held-root/held_root.h"
#include "platform/identity/identity.h"

namespace vesk::runtime {
class BlockingPool;
class Sleeper;
}

namespace vesk::file_deliver {

// A download body, pulled one chunk at a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next chunk of bytes; nullopt once the body has ended; an error when
  // the transfer failed (the write keeps only that it failed). The write
  // abandons a wait that outlasts its limit by cancelling it, so the
  // operation must complete promptly, with operation_aborted, when its
  // cancellation slot is signalled.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> next() = 0;
  // Takes back a chunk the write is done with, so its memory can carry a
  // later chunk. Optional: the default drops it.
  virtual void recycle(std::string chunk) { (void)chunk; }
};

enum class DeliveryDisposition {
  Written,         // this call published the file
  AlreadyPresent,  // the target already held the expected bytes; nothing was written
};

// What the write waits with.
struct WriteEnvironment {
  runtime::BlockingPool& blocking;  // every file-system call runs here
  runtime::Sleeper& sleeper;           // chunk waits; its clock also evaluates the window
  // False: always the named temporary file, as on a file system without
  // unnamed files (tests cover both ways).
  bool unnamed_temp = true;
  // The longest wait for one piece of the body (shortened further by the
  // window).
  std::chrono::milliseconds stall_limit = std::chrono::seconds(60);
  // Whom the folders and the file are made as (platform::identity): the
  // root's owner, so that the kernel refuses whatever that user could not
  // do. None: the agent itself.
  std::optional<platform::identity::FileIdentity> writer = std::nullopt;
};

// Writes `body` to `relative_path` ('/'-separated) below the root the
// caller has opened (and judged) itself: `root_fd` is that folder, held
// until the returned body completes, and `root` its configured path, which
// messages show. Nothing is resolved from the name: a folder above the root
// re-pointed while the body is on its way changes nothing. The root is
// never created here. `expected_sha256` is 64 hexadecimal digits of either
// case; `expected_size` the exact length of the body. `window`, when given,
// is checked before the work, after an existing-target match, before each
// chunk, when a chunk wait times out and before publication. Each chunk
// must arrive within the smaller of the window's remaining time and 60 s.
//
// Errors are FileOpError values (file_ops::file_op_error_of): UnsafePath,
// RootEscape, SizeMismatch (as soon as the count passes the expected size,
// or short at the end), HashMismatch (expected as received, got in lower
// case), Conflict (other bytes at the target, carrying its path),
// AuthorityExpired, and Io with its context ("download stalled", "download
// stream failed", "tmp write: <text>", ...).
boost::asio::awaitable<Result<DeliveryDisposition>> write_delivered_at(
    WriteEnvironment env, int root_fd, std::filesystem::path root, std::string relative_path,
    std::string expected_sha256, BodySource& body, std::uint64_t expected_size,
    std::optional<leases::AuthorityWindow> window);

// write_delivered_at below a root that may hold the agent's own places,
// through that root's own methods only, so that every name is judged in the
// very folder it is acted on in: an existing target is opened through
// open_below (judged on the descriptor opened, then read through it), the
// body goes into the root's unnamed file (PlacesRoot::unnamed_file), and it
// is named by publish_below, which makes the folders on the way, judges the
// name in the folder it links the file in and never replaces. A folder on
// the way swapped during the download, or a place of the agent's moved
// under the target's name, is never written nor read: RootEscape
// "protected-overlap: ..." (a link, a mount or a file on the way:
// RootEscape with the path). The files are made as the root's owner
// (`env.writer` is not used). Otherwise as write_delivered_at, its errors
// and texts, `root` shown in them.
boost::asio::awaitable<Result<DeliveryDisposition>> write_delivered_below(
    WriteEnvironment env, const platform::fs::PlacesRoot& places, std::filesystem::path root,
    std::string relative_path, std::string expected_sha256, BodySource& body, std::uint64_t expected_size);

enum class Comparison { Same, NotSame };

// Whether the entry `name` of the held folder `folder` holds exactly the
// `expected_size` bytes whose SHA-256 is `expected_sha256` (compared without
// regard to ASCII case; texts of other lengths differ). A missing target,
// one that is not a regular file, or one of another size is NotSame without
// reading it; a link at its end is not followed. The file is hashed in
// bounded reads. A read failure is Io "read existing: <text>". Synchronous.
Result<Comparison> compare_existing_at(const platform::fs::HeldFolder& folder, const std::string& name,
                                       std::string_view expected_sha256, std::uint64_t expected_size);

enum class RemoveOutcome {
  Removed,  // the file existed and was deleted
  Absent,   // there was no file at the target
};

// Deletes the delivered file at `relative_path` below the open root
// `root_fd` (its configured path `root`, shown in messages), reached from it
// without following a link. A link at the target is RootEscape, a folder
// UnsafePath "target exists but is not a regular file". Synchronous.
Result<RemoveOutcome> remove_target_at(int root_fd, const std::filesystem::path& root,
                                       std::string_view relative_path);

}  // namespace vesk::file_deliver
