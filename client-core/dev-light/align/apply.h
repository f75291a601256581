#pragma once
// Carrying out an align plan: the live tree is copied into a staging folder
// beside it, the plan's deletions and writes happen in the copy, every
// written file is verified, the new pin and the journal are written, the
// live tree is measured twice more and the session re-authorised, every
// entry of the live tree is compared with what the copy took of it (a
// change the walk does not measure would otherwise be reverted), and only
// then are the two folders swapped by rename. The live tree itself is never
// written; local files the plan does not name are carried over as they are,
// and a write never replaces a local file the plan did not measure (the
// alignment is refused instead).
// Anyone who may write beside the workspace can re-point a name there, so
// nothing is reached by a path: the caller holds the root's folder and the
// root, opened and judged once; the staging folder is made in it exclusively, and the copy, the writes, the pin,
// the journal and the swap renames all go by descriptor below it, with no
// link followed on the way. What is written belongs to the workspace's
// owner, as if the owner had written it.
// Synchronous: it runs on the align command's blocking thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/result.h"
#include "client-core/dev-light/align/plan.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/beneath.h"
#include "platform/held-root/held_root.h"

namespace vesk::dev_light::align {

// Why a step of the alignment failed. The display text is the operator's
// text, carried as it is to the command's answer, the journal and the log;
// nothing branches on the code.
enum class AlignErrc {
  Io,            // the disk or the system refused (copy, read-back, free space)
  Blob,          // a blob of the new base could not be fetched
  UnstableTree,  // the snapshot walk could not measure the live tree
  PathRefused,   // a path of the plan may not be written in the staging copy
  Root,          // the root's surroundings: its parent, its name, an interrupted swap
};
constexpr std::string_view error_domain(AlignErrc) { return "dev_light_align"; }

// The blocking operations the alignment needs from the network, the volume
// and the snapshot walk. One implementation per align command.
class AlignSyncBridge {
 public:
  virtual ~AlignSyncBridge() = default;
  // The blob's bytes, unchecked: the apply step verifies them itself.
  virtual Result<std::string> fetch_blob(const std::string& sha256) = 0;
  // The same bytes handed to `write` piece by piece as they arrive, so a
  // blob is never held whole; a failure of `write` ends the fetch with it.
  // What the apply step uses. A bridge whose blobs are in memory already
  // (a test's) hands fetch_blob's whole.
  using BlobWrite = std::function<Result<void>(std::string_view piece)>;
  virtual Result<void> fetch_blob_into(const std::string& sha256, const BlobWrite& write) {
    Result<std::string> blob = fetch_blob(sha256);
    if (!blob) return std::move(blob).error();
    return write(*blob);
  }
  // Free bytes of the volume holding the open folder `folder_fd`, or the
  // system's text.
  virtual Result<std::uint64_t> free_disk_space(int folder_fd) = 0;
  // nullopt while the session still holds, otherwise why it does not.
  virtual std::optional<std::string> reauthorize() = 0;
  // The tree hash of the open folder `root_fd` as the snapshot walk gives it.
  virtual Result<std::string> observe_tree(int root_fd) = 0;
};

namespace outcome {
struct Applied {
  bool pin_advanced = false;
  std::filesystem::path backup;
  bool operator==(const Applied&) const = default;
};
struct Race {
  std::string message;
  bool operator==(const Race&) const = default;
};
struct SpecialNodes {
  std::vector<std::string> paths;
  bool operator==(const SpecialNodes&) const = default;
};
struct RolledBack {
  std::string message;
  bool operator==(const RolledBack&) const = default;
};
struct Failed {
  std::string message;
  bool operator==(const Failed&) const = default;
};
}  // namespace outcome

// What the apply step can end in; the runner adds its own outcomes around it.
using ApplyOutcome = std::variant<outcome::Applied, outcome::Race, outcome::SpecialNodes, outcome::RolledBack,
                                  outcome::Failed>;

// Renames the entry `from` of the open folder `folder_fd` to `to` in the
// same folder. nullopt on success, otherwise the system's text. The root,
// its staging copy and its backup are siblings: every rename of an
// alignment goes through the one folder descriptor the run holds, so a
// link planted at a name is renamed as itself, never followed.
using RenameFn = std::function<std::optional<std::string>(int folder_fd, const std::string& from,
                                                          const std::string& to)>;

// A rename that never replaces what is at `to`: plain rename(2) silently
// replaces an empty folder, which would hide a leftover from the swap. The
// folder is held as a places root (held_parent) and the rename is its own
// (PlacesRoot::move_below): both names judged, done as the folder's owner,
// and only what was judged is moved.
std::optional<std::string> rename_no_replace(int folder_fd, const std::string& from, const std::string& to);

// The root's folder `folder_fd`, held by the caller (hold_workspace_parent)
// and named `shown`, as a places root of its own descriptor: every entry
// beside the root (the root, its staging copy, its backups) is reached,
// judged and acted on through it. The system's text where the descriptor
// cannot be copied or its owner read.
Result<platform::fs::PlacesRoot> held_parent(int folder_fd, const std::filesystem::path& shown);

struct ApplyRequest {
  // The folder the live workspace lies in and the live workspace itself,
  // opened and judged by the caller and held until this returns. Everything
  // is reached below these two descriptors: the copy reads the root; the
  // parent is held as a places root (held_parent), whose own methods make
  // the staging folder, look at the names beside the root and rename them,
  // each judged where it lands.
  int parent_fd = -1;
  int root_fd = -1;
  // The live workspace, its staging and its backup folder as messages and
  // the journal name them; only their final names are used, below
  // `parent_fd`.
  std::filesystem::path root;
  std::filesystem::path staging;  // absent or removed by the runner; created here exclusively
  const AlignPlan* plan = nullptr;
  AlignSyncBridge* bridge = nullptr;
  std::string observed_tree_hash;  // the live tree's hash the plan was made from
  std::string new_pin;             // the complete bytes of the new base pin
  std::string alignment_id;
  std::string target_base_manifest_hash;
  std::string observed_base_manifest_hash;
  std::string checkpoint_receipt_id;
  std::filesystem::path backup;  // receives the old live tree
  RenameFn rename = rename_no_replace;
  // Set: receives the staging folder as this run made it (a descriptor of
  // its own), so that the caller can empty what the run made through it.
  platform::fd::UniqueFd* made_staging = nullptr;
};

ApplyOutcome apply_alignment(const ApplyRequest& request);

// A path as the alignment's texts show it: at most 200 characters.
std::string shown(const std::filesystem::path& p);
// The last name of `p`: the root, its staging copy and its backup are
// reached by it below the root's folder.
std::string name_of(const std::filesystem::path& p);

// Copies the open folder `from_fd` into the open, empty folder `to_fd`,
// going down both by descriptor with the bounded walk (platform/fs/walk.h),
// no link followed and a few descriptors whatever the depth: links as links
// with the same target text; files with their permission bits and
// modification time, and their holes (a sparse file stays sparse); folders
// below, each given the mode of the folder it copies once filled. Every
// entry keeps its owner and group where the process may give them, and no
// set-uid, set-gid or sticky bit is copied: the copy's writer is not the
// file's owner. FIFOs, sockets and devices are not copied: their paths are
// returned. A folder on another mount is copied as an empty folder, never
// crossed; an entry beyond the workspace's path limits fails the copy ("{path}:
// {n} components deep, beyond the limit of {max}"). `from_shown` and
// `to_shown` are the paths messages name; an I/O failure is the path and the
// system's text.
Result<std::vector<std::string>> copy_tree(int from_fd, int to_fd, const std::filesystem::path& from_shown,
                                           const std::filesystem::path& to_shown);

// The path `rel` names inside the open staging folder `staging_fd` (shown
// as `staging`), or why it may not be written: empty, absolute, a component
// that is not a plain name (a leading ".", "..", one holding "\"), a first
// component the snapshot walk skips at the top (the repository folder, the
// pin, the journal: a base must not write those), a path the secret
// deny-list refuses, or a symbolic link on the way below `staging_fd`.
// Empty and "." components inside are dropped.
Result<std::filesystem::path> check_staging_path(int staging_fd, const std::filesystem::path& staging,
                                                 std::string_view rel);

// Replaces the entry `name` of the open folder `folder_fd` with a file
// holding `bytes`: the old entry removed (a link as itself), the new file
// created exclusively without following a link, given `owner` and mode
// 0644, and flushed to the device. `shown` is the path messages name.
// nullopt on success.
std::optional<std::string> write_sidecar(int folder_fd, const std::string& name, const std::filesystem::path& shown,
                                         std::string_view bytes, const platform::fs::Ownership& owner);

}  // namespace vesk::dev_light::align
