#pragma once
// Watch roots: the folders the project drive uploads from. They are not
// configured on the PC; they arrive with the desired module set. Every
// desired module with the id "vesk.file-watch" is a configuration carrier
// whose moduleConfig.roots array declares the roots of that module's project:
//
//   {"rootId": "r1", "path": "/srv/photos", "permissions": ["watch"],
//    "allowedFileNames": ["front.png"], "debounceMs": 2000}
//   {"rootId": "r2", "path": "/srv/tree", "permissions": ["watch"], "recursive": true}
//
// Each scan derives the list afresh from the module set in force, so nothing
// about roots is stored locally. Every refusal drops one declaration (or one
// file name) and the scan goes on. The gateway chooses the set, so what a
// read refuses is told through the gateway's log share, one line per kind
// of refusal and read (the first one's fields, and `ignored`: how many),
// never a line per entry.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/peer_log.h"
#include "client-core/project-drive/keys.h"
#include "client-core/records/desired_module.h"

namespace vesk::project_drive {

inline constexpr std::string_view kFileWatchModuleId = "vesk.file-watch";
inline constexpr std::size_t MAX_ALLOWED_FILE_NAMES = 64;
inline constexpr std::chrono::milliseconds DEFAULT_DEBOUNCE{5000};
inline constexpr std::chrono::milliseconds MIN_DEBOUNCE{250};
inline constexpr std::chrono::milliseconds MAX_DEBOUNCE{60000};

// Log target of everything the reconciler side writes.
inline constexpr std::string_view kReconcilerTarget = "client_core::project_drive_reconciler";

// One accepted root, owned by the scan that built it.
struct WatchRoot {
  std::string project_id;  // the carrier module's projectId
  std::string root_id;     // never empty
  std::filesystem::path path;  // never empty, absolute
  // Non-recursive root: the names watched directly inside `path`, 1 to 64.
  // Recursive root: empty.
  std::vector<std::string> allowed_file_names;
  std::chrono::milliseconds debounce = DEFAULT_DEBOUNCE;
  bool recursive = false;

  WatchKey key() const { return {project_id, root_id}; }
  friend bool operator==(const WatchRoot&, const WatchRoot&) = default;
};

// The keys (project, rootId) that enabled declarations name more than once,
// in one carrier or across carriers of one project. Each is refused whole,
// every declaration of it, with WARN "project-drive: rootId declared more
// than once — refusing it (kernel would 409)" {project_id, root_id, ignored}
// through `log`, naming the first key refused. Path, permissions and names
// play no part in the count.
std::set<WatchKey> refused_root_keys(std::span<const records::DesiredModule> modules, const log::PeerLog& log = {});

// The accepted roots in declaration order (carriers in list order, then the
// order of each carrier's "roots" array); refused keys are left out. Each
// kind of refusal is told once through `log`: WARN "project-drive: root path
// is not absolute, skipping" {root_id, path, ignored}, WARN "project-drive:
// unsafe allowedFileNames entry rejected" {root_id, name, ignored}, WARN
// "project-drive: allowedFileNames over the per-root cap, skipping"
// {root_id, count, ignored}, and at DEBUG the disabled roots and the roots
// without a usable allowedFileNames.
std::vector<WatchRoot> read_watch_roots(std::span<const records::DesiredModule> modules,
                                        const std::set<WatchKey>& refused, const log::PeerLog& log = {});

// `name` when it is a safe file name to watch directly inside a root;
// nothing when it is empty, "." or "..", or holds '/', '\', ':' or NUL.
// Safe names are kept exactly as given.
std::optional<std::string> check_allowed_file_name(std::string_view name);

// Whether a declared root path is absolute on this system: it begins with
// "/". Drive-letter ("C:\W") and share ("\\server\share") texts name no
// folder here and are refused like relative paths.
bool is_absolute_root_path(std::string_view path);

}  // namespace vesk::project_drive
