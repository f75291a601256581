#pragma once
// The snapshot walk: every file of a workspace by relative path, content
// hash and size, with fixed exclusions. Blocking and read-only; callers on
// the async runtime hand it to the blocking pool.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "client-core/dev-light/base/base_records.h"
#include "client-core/dev-light/snapshot/pieces.h"
#include "platform/fs/walk.h"

namespace vesk::dev_light::snapshot {

struct WorkspaceSnapshot {
  std::string manifest_hash;  // of `files`, also when the walk failed
  std::vector<base::SnapshotFile> files;  // depth first, pre-order, names in byte order
  // The first failure; the walk stopped there and the rest describes only
  // what was walked before it.
  std::optional<std::string> error;
  // For each content hash, the first file holding it, where a blob the
  // server asks for can be read from.
  std::map<std::string, std::string> blob_sources;
  // For each content hash longer than one upload piece, what the walk read
  // of its pieces: an upload sends a piece only when it is that.
  std::map<std::string, ContentPieces> blob_pieces;
  // Folders and files left out because they lie beyond the path limits, on
  // another mount than the root, or are larger than the file-size limit:
  // how many, and the first of them as "{path} ({why})". Never a failure;
  // the callers log them.
  std::uint64_t left_out = 0;
  std::optional<std::string> first_left_out;
  // The files among them left out unread, for their size or because the
  // workspace's owner may not read them, and the files and folders held
  // back for what they hold (a credential, the container tool's login
  // folder), by relative path (a folder ends in "/"): they stand on disk, so
  // a base file at one of those paths, or below such a folder, is no
  // deletion.
  std::vector<std::string> unread;
  // The files among them held back unjudged by a bound of the credential
  // rules (fail closed), each as the rule says it ("`docs/big.md` holds
  // more credential marks than the walk judges"), in walk order.
  std::vector<std::string> held_unjudged;
  // The files among them held back for a credential they hold, whatever
  // their name, each as the rule says it ("`k8s/tls.yaml` holds a private
  // key"), in walk order: the developer is told which stay home and why.
  std::vector<std::string> held_credentials;
};

inline constexpr std::array<std::string_view, 12> DEFAULT_EXCLUDES = {
    ".git/**",   "node_modules/**", "**/node_modules/**", ".svelte-kit/**", ".vesk/build/**", "dist/**",
    "**/dist/**", ".cache/**",      "**/*.log",           ".DS_Store",      "**/.DS_Store",   "**/._*",
};

// Names left out at the top of the tree only, whatever they are: the
// repository folder, the base pin and its temporary file, the align journal.
inline constexpr std::array<std::string_view, 4> TOP_LEVEL_SKIPPED = {
    ".git", ".vesk-base-pin.json", ".vesk-base-pin.json.tmp", ".vesk-align-journal.json"};

// Whether a file at `path` holds secrets and never leaves the device: any
// path the walk's secret deny-list refuses (dev-light/rules); neither a
// base's materialisation nor an alignment writes one. Folders keep their own
// list (the key folders): one named like a credential file is walked.
bool is_secret_file(std::string_view path);

// Whether the walk would measure a regular file at the relative `path`: its
// name is UTF-8 and server-safe, it is not one of the top-level names, and
// neither it nor a folder on its way is excluded or secret. Where the live
// tree meets a base, a base path the walk cannot see is left out on both
// sides: never a deletion, never a conflict, never replaced.
// A path beyond `limits` is never measured.
bool is_measured_path(std::string_view path, const base::PathLimits& limits = {});

// The bounded walk's limits for a walk over a workspace held to `limits`.
platform::fs::WalkLimits walk_limits(const base::PathLimits& limits);

enum class SnapshotErrc { Walk };
constexpr std::string_view error_domain(SnapshotErrc) { return "overlay_pusher::snapshot"; }

// The walk's own view of emptiness: whether it would measure any file
// below the open folder `root_fd` (any descriptor of a folder, O_PATH
// included, as the caller holds it), told from the listings and the
// candidates' sizes (no file is read: one larger than the file-size limit
// counts as none). A root the walk cannot open to list is an error, never
// "none": "readdir : " with the system's text; a failure below the root is
// the walk's own text ("readdir {dir}: ", "direntry {dir}: ",
// "stat {path}: ").
Result<bool> measures_any_file(int root_fd, const base::PathLimits& limits = {});

// Measures the tree below the open folder `root_fd` (any descriptor of a
// folder, O_PATH included; the walk reaches nothing by a name). Never
// throws; every failure lands in `error`: "readdir {dir}: ", "direntry
// {dir}: ", "stat {path}: ", "read {path}: " with the system's text,
// "changed-mid-read:{path}", or "readdir {dir}: the folder was moved during
// the walk" ({dir} "" for the root).
// Links, FIFOs, sockets and devices are skipped, never followed or opened;
// so is a file or folder whose name is not UTF-8.
//
// Its cost is bounded by `limits`, not by the tree: a folder whose files
// would lie beyond them is not entered, neither is a folder on another
// mount than the root, and a file larger than the file-size limit is not
// read (all counted in `left_out`); a file that grows past that limit while
// it is read is read no further and is "changed-mid-read". The walk is the
// one bounded walk of platform/fs: a few descriptors whatever the depth
// (the folder it is in, and briefly one listing, child or file), one path,
// and each file read in pieces while it is hashed, with the digest of each
// upload piece noted on the way (blob_pieces).
WorkspaceSnapshot snapshot_workspace(int root_fd, const base::PathLimits& limits = {});

// As snapshot_workspace, calling `after_read` with each file's relative path
// between its read and its second metadata query.
WorkspaceSnapshot snapshot_workspace_for_test(int root_fd, const std::function<void(const std::string&)>& after_read,
                                              const base::PathLimits& limits = {});

// The same walks of the folder `root` opened by its name first
// (snapshot_by_name.cpp): for tests and tools, and for a caller that holds
// no descriptor of its root. A root that cannot be opened is the walk's
// "readdir : " failure; for measures_any_file, a missing root holds none.
WorkspaceSnapshot snapshot_workspace(const std::filesystem::path& root, const base::PathLimits& limits = {});
WorkspaceSnapshot snapshot_workspace_for_test(const std::filesystem::path& root,
                                              const std::function<void(const std::string&)>& after_read,
                                              const base::PathLimits& limits = {});
Result<bool> measures_any_file(const std::filesystem::path& root, const base::PathLimits& limits = {});

}  // namespace vesk::dev_light::snapshot
