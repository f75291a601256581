#pragma once
// The watch state file of a recursive watch root: which files the recursive
// pass has shipped and in which version, so a restart does not upload the
// whole tree again. One file per root, "state-<id>.json" in the journal
// folder (beside the health file, "project-drive-journal"):
//
//   {
//     "shipped": {
//       "a/b.png": {
//         "relative_path": "a/b.png",
//         "sha256": "<64 lower-case hex>",
//         "size_bytes": 12,
//         "last_seen_mtime_ms": 1714550400000,
//         "shipped_at_ms": 1714550460000
//       }
//     }
//   }
//
// The reader is more lenient than the writer: a leading UTF-8 byte order
// mark is skipped, unknown members are ignored, the state and each entry may
// also be positional arrays ([shipped] and [relative_path, sha256,
// size_bytes, last_seen_mtime_ms, shipped_at_ms]), and of two entries under
// one name the later wins. A state given as an array is read as one tree,
// so it is taken only up to WATCH_STATE_MAX_ENTRIES values. The file is
// only ever replaced whole.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "base/time/clock.h"
#include "client-core/project-drive/keys.h"
#include "client-core/project-drive/watch_roots.h"
#include "json/core/record.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/held_folder.h"

namespace vesk::project_drive {

// The bounds of a state file, read and written alike, chosen from what the
// drive holds of it while a pass over its root reads it, not from the file:
// each entry is held (with the walk's stamp of its path), about
// 470 bytes at typical path lengths, about one and a half times its text
// for long paths. At either bound that is some 45-60 MB, what the agent may
// hold above its start for one root at a time; between passes all roots'
// states are kept within one bound together (DRIVE_KEPT_STATES_BYTES).
// A file past its bytes is refused before it is read,
// one past its entries at the first entry too many; a state that would
// grow past either is not written (the previous file stays), and a store
// past three quarters of either warns before that point is reached.
inline constexpr std::uint64_t WATCH_STATE_MAX_BYTES = 40ull * 1024 * 1024;
inline constexpr std::uint64_t WATCH_STATE_WARN_BYTES = WATCH_STATE_MAX_BYTES / 4 * 3;
inline constexpr std::size_t WATCH_STATE_MAX_ENTRIES = 131072;
inline constexpr std::size_t WATCH_STATE_WARN_ENTRIES = WATCH_STATE_MAX_ENTRIES / 4 * 3;

struct ShippedEntry {
  std::string relative_path;  // components joined with "/"; equal to the member name
  std::string sha256;         // of the content shipped
  std::uint64_t size_bytes = 0;
  std::int64_t last_seen_mtime_ms = 0;  // last-write time when captured, Unix ms
  std::uint64_t shipped_at_ms = 0;      // wall-clock time of recording, Unix ms

  friend bool operator==(const ShippedEntry&, const ShippedEntry&) = default;
};

inline auto json_describe(json::Of<ShippedEntry>) {
  using E = ShippedEntry;
  return json::record<E>("ShippedEntry", json::required("relative_path", &E::relative_path),
                         json::required("sha256", &E::sha256), json::required("size_bytes", &E::size_bytes),
                         json::required("last_seen_mtime_ms", &E::last_seen_mtime_ms),
                         json::required("shipped_at_ms", &E::shipped_at_ms));
}

struct WatchState {
  // Relative path -> entry. Member order in the file carries no meaning; an
  // ordered map keeps the written file stable.
  std::map<std::string, ShippedEntry> shipped;

  friend bool operator==(const WatchState&, const WatchState&) = default;
};

inline auto json_describe(json::Of<WatchState>) {
  return json::record<WatchState>("WatchState", json::required("shipped", &WatchState::shipped));
}

// Keeps ASCII letters, digits, '-', '.' and '_'; every other character (one
// per UTF-8 character, not per byte) becomes one '_'.
std::string sanitize_id_part(std::string_view part);

// The plain id of a root's state file: sanitize(project_id) "-" sanitize(root_id).
std::string state_file_id(std::string_view project_id, std::string_view root_id);

// The id each recursive root of one scan uses. The plain rule is not
// one-to-one (project "a-b" root "c" and project "a" root "b-c" both give
// "a-b-c"), so roots of the scan whose plain ids meet all take the plain id
// followed by "-" and the first 16 hex characters of SHA-256(project_id NUL
// root_id), each with WARN "project-drive: watch roots share a state file
// name — using a longer id" {project_id, root_id, state_file}. Ids that do
// not meet keep their plain names, which files already on disk carry.
// Non-recursive roots have no state file and take no part.
std::map<WatchKey, std::string> state_file_ids(std::span<const WatchRoot> roots);

// The journal folder's name in the folder of the health file.
inline constexpr std::string_view kJournalFolderName = "project-drive-journal";

// journal_dir / ("state-" + id + ".json")
std::filesystem::path state_file_path(const std::filesystem::path& journal_dir, std::string_view id);

// The journal folder is reached through the health file's held folder
// (platform::fs::HeldFolder::below), and each state file is looked up by its
// name in it, never through a link.
//
// Blocking. The state in the file of `id`, read in pieces and entry by
// entry, never held whole: empty, without a log, when the file or the
// folder does not exist (yet); "state file <path> unreadable: <system
// text>" when it cannot be read (a link or a named pipe at its name, a file
// past WATCH_STATE_MAX_BYTES included); "state file <path> malformed:
// <reader message>" when it does not parse (the message read_watch_state
// gives for the same bytes) or holds more than WATCH_STATE_MAX_ENTRIES
// entries. The caller logs either error and starts empty.
Result<WatchState> load_watch_state(const platform::fs::HeldFolder& journal_dir, std::string_view id);

// What a state read from a file of `file_bytes` holds in memory, with its
// walk's stamps (kept_state_bytes counts both): each entry holds some 420
// to 520 bytes at typical path lengths, up to 1.7 times its text as written
// (some 310 bytes) and 2.1 times its text written without white space (some
// 230).
inline constexpr std::uint64_t watch_state_memory(std::uint64_t file_bytes) { return (file_bytes * 9 + 3) / 4; }

// A state file opened to be read, before a byte of it is read: its size
// tells what the read will hold (watch_state_memory), which the pass takes
// from the process's budget for peers' sizes first.
struct OpenedWatchState {
  platform::fd::UniqueFd fd;  // not open: no file (or folder) yet, an empty state
  std::uint64_t bytes = 0;    // the file's size
  std::string name;
  std::filesystem::path path;
};

// Blocking. load_watch_state in two steps: the file opened (its errors
// load_watch_state's), then read.
Result<OpenedWatchState> open_watch_state(const platform::fs::HeldFolder& journal_dir, std::string_view id);
Result<WatchState> read_opened_watch_state(const OpenedWatchState& opened);

// Blocking. load_watch_state for the recursive pass: an error is logged as
// WARN "project-drive: journal unreadable — starting empty" {root_id, error}
// and gives an empty state. The unreadable file stays until the next store
// replaces it.
WatchState load_watch_state_or_empty(const platform::fs::HeldFolder& journal_dir, std::string_view id,
                                     std::string_view root_id);

// Parses the bytes of a state file (a leading byte order mark is skipped);
// the error is the reader's message alone.
Result<WatchState> read_watch_state(std::string_view bytes);

// Inserts or replaces the entry of `relative_path`, stamped with the wall
// clock (Unix ms; 0 before 1970).
void record_shipped(WatchState& state, std::string_view relative_path, std::string_view sha256,
                    std::uint64_t size_bytes, std::int64_t mtime_ms, const Clock& clock);

// The file's text: two-space indented, no final line end.
std::string serialize_watch_state(const WatchState& state);

// Blocking. Replaces the file of `id` with the text of `state`
// (serialize_watch_state's, byte for byte), written piece by piece as it is
// made: a full state is tens of MB of text, never held whole. Otherwise as
// the store of bytes below; `bytes`, when given, gets the text's length
// (also when the state was past the reader's bound and not written). A
// state of more than WATCH_STATE_MAX_ENTRIES entries is refused
// (PastReaderBound, `bytes` 0) and nothing is written.
Result<void> store_watch_state(const platform::fs::HeldFolder& journal_dir, std::string_view id,
                               const WatchState& state, std::uint64_t* bytes = nullptr);

// Blocking. Replaces the file of `id` with `bytes`: written to its
// ".json.tmp" sibling (owner-only), flushed and renamed over it; the journal
// folder is made first (0700) when it is missing. More than
// WATCH_STATE_MAX_BYTES, what its reader takes, are refused by the writer
// (PastReaderBound) and nothing is written.
Result<void> store_watch_state(const platform::fs::HeldFolder& journal_dir, std::string_view id,
                               std::string_view bytes);

}  // namespace vesk::project_drive
