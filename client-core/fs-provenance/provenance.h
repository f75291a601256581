#pragma once
// The provenance journal: which files and folders the agent itself created
// inside an authorised root, by which command, with which content, and in
// which state of a two-step change. file.mkdir and file.deliver record what
// they create; file.remove only removes what the journal attributes to the
// agent and leaves a tombstone behind.
//
// One journal file per project, lease reference, root and lease generation,
// named "provenance-<project>__<ref>__<root>__<generation>.json" after each
// part is reduced to ASCII letters, digits, '-' and '_'. Because that
// reduction can give two scopes one name ("docs.v1" and "docs_v1"), the file
// also keeps its raw scope, and a file whose stored scope is another one is
// refused as corrupt rather than shared. Files written before the scope was
// kept have none and read as before.
//
// A command loads the one record it serves, changes it in memory and
// stores what it changed: the file is a header line and one JSON line per
// record put, a later line of a key replacing an earlier one, so a load
// goes through the lines keeping only that key's last record and what the
// lines weigh, and a store appends and flushes the changed records' lines:
// a command costs its own record, never the whole journal, in memory or on
// disk. Once the lines no longer needed outweigh the live ones the file is
// written whole through a flushed temporary sibling ("….json.tmp") renamed
// over it, the live lines streamed from the file, and so is a file of the
// earlier shape (one pretty JSON object, still read whole) at its first
// store. A failed store leaves the previous journal readable: an append cut
// short is cut back, and a last line a crash cut short is dropped when
// read.
//
// The gateway chooses the command and mutation ids and their length: an id
// longer than kMaxKeptIdBytes is kept as "sha256:" and its digest (the run
// journal's key of it), so a record's line stays small whatever the ids are.
// Nothing guards a journal against a concurrent command: a store whose file
// changed since its load writes the journal whole (commands run one at a
// time).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "client-core/later-release/later_release.h"
#include "json/core/value.h"
#include "platform/fs/held_folder.h"

namespace vesk::fs_provenance {

// The journals' folder in the folder of the health file.
inline constexpr std::string_view kJournalFolderName = "provenance";

// A journal grows with every file and folder of its scope: its own limit, far above the 16 MiB of the agent's other state
// files, with a warning logged once it passes three quarters of it. A
// journal that would pass the limit is not stored (so the one on disk stays
// readable).
inline constexpr std::uint64_t kMaxJournalBytes = 64 * 1024 * 1024;
inline constexpr std::uint64_t kJournalWarnBytes = kMaxJournalBytes / 4 * 3;
// The longest line a journal file holds: a record whose line would be
// longer is not stored.
inline constexpr std::uint64_t kMaxLineBytes = 1024 * 1024;
// Ids up to this length are kept as they are, longer ones as their digest.
inline constexpr std::size_t kMaxKeptIdBytes = 64;
// The first line of a journal file of the line shape as this release writes
// it (its scope follows); a later form's header is read too.
inline constexpr std::string_view kHeaderPrefix = R"({"journal":"vesk.provenance/v2")";

// The four texts that name one journal. Built by file_ops::journal_scope.
struct JournalScope {
  std::string project;     // the command's project id
  std::string lease_ref;   // the lease's drovaneRef
  std::string root;        // the payload's rootId
  std::string generation;  // the lease's generation in decimal

  bool operator==(const JournalScope&) const = default;
};

enum class EntryType { File, Directory };
enum class StateKind { Pending, Active, Tombstone };

// Pending and Tombstone carry the mutation id of the change that put the
// record there; Active carries none (mutation_id is empty).
struct ProvenanceState {
  StateKind kind = StateKind::Pending;
  std::string mutation_id;

  bool operator==(const ProvenanceState&) const = default;
};

struct ProvenanceRecord {
  EntryType entry_type = EntryType::File;
  std::optional<std::string> sha256;        // 64 lower-case hex characters; none for folders
  std::optional<std::uint64_t> size_bytes;  // none for folders
  std::string display_relative_path;        // as the command gave it
  std::string created_by_command_id;        // kept across later inserts
  std::string last_mutation_command_id;
  ProvenanceState state;

  bool operator==(const ProvenanceRecord&) const = default;
};

// What a loaded journal knows of its file, for the next store.
struct JournalFileState {
  // The next store writes the file whole: there is none yet, it is of the
  // earlier shape, ended in a line cut short, or a store failed.
  bool whole = true;
  std::uint64_t bytes = 0;       // its size when read or last stored
  std::uint64_t live_bytes = 0;  // of which the records' last lines
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::map<std::string, std::uint64_t> line_bytes;  // each held record's last line
  // What the read passed over of a later release (a later form named in the
  // header, members it does not know): while the file holds any, it is
  // only appended to, never written whole.
  later_release::PassedOver passed;
};

// Keys are relative paths with '\' turned into '/', ordered by their bytes.
struct ProvenanceJournal {
  JournalScope scope;
  std::map<std::string, ProvenanceRecord> records;
  // The keys changed since the load or the last store: what the next store
  // appends.
  std::set<std::string> changed;
  JournalFileState file;
  // Set by load_journal_entry: the key whose record alone is held, the
  // others staying in the file; only that key may be read or changed.
  // Empty: every record is held.
  std::optional<std::string> only;
};

// Messages are the display texts:
//   Io       "provenance-io: <text>"       (read, mkdir, open tmp, write tmp, rename failures)
//   Corrupt  "provenance-corrupt: <path>: <reason>"
enum class ProvenanceErrc { Io = 0, Corrupt = 1 };
constexpr std::string_view error_domain(ProvenanceErrc) { return "fs_provenance"; }
const std::string& fmt_provenance_error(const Error& error);

// Every character that is not an ASCII letter, an ASCII digit or '-'
// becomes one '_' (a multi-byte character too).
std::string sanitize_name_part(std::string_view part);
// provenance-<project>__<ref>__<root>__<generation>.json
std::string journal_name(const JournalScope& scope);
// <folder>/ and journal_name(scope)
std::filesystem::path journal_file_name(const std::filesystem::path& folder, const JournalScope& scope);
// The relative path with every '\' replaced by '/'; nothing else changes.
std::string normalize_key(std::string_view relative_path);

// The journals live in `folder` (kJournalFolderName below the health
// file's held folder): each is looked up by its name in that folder, which
// is opened through the held one without following a link, so what decides
// file.remove's deletions is never read from, or written to, where a name
// re-pointed since the start leads.
//
// A missing file (or a missing folder) is an empty journal of this scope.
// An unreadable file (a link, a named pipe or a folder at its name
// included) is Io; one that does not parse, has another version than 1, or
// belongs to another scope is Corrupt. A leading UTF-8 byte-order mark is
// skipped.
// load_journal holds every record (tools, tests); a file command serves
// one path and loads it with load_journal_entry, which checks every line's
// key and reads only that path's record (a line of another key is read
// when a command of its own asks for it).
Result<ProvenanceJournal> load_journal(const platform::fs::HeldFolder& folder, const JournalScope& scope);
Result<ProvenanceJournal> load_journal_entry(const platform::fs::HeldFolder& folder, const JournalScope& scope,
                                             std::string_view relative_path);
// Appends the changed records' lines, flushed, or writes the whole journal
// when that is due (see above), making the folder first (0700) when it is
// missing; then nothing is pending. Io names the step that failed; the
// next store then writes the whole journal.
Result<void> store_journal(const platform::fs::HeldFolder& folder, ProvenanceJournal& journal);
// The whole file store_journal writes of a journal that holds every
// record: the header and every record's line in key order; equal journals
// give equal bytes.
std::string journal_text(const ProvenanceJournal& journal);

// The form an id is kept in: itself up to kMaxKeptIdBytes, else "sha256:"
// and its digest in lower-case hexadecimal.
std::string kept_id(std::string_view id);
// Whether `kept` is how `id` is kept.
bool same_id(std::string_view kept, std::string_view id);

const ProvenanceRecord* get_record(const ProvenanceJournal& journal, std::string_view relative_path);
// Puts a pending record (no digest, no size) under the path's key, keeping
// the creator of a record already there; returns the key. The ids are kept
// as kept_id gives them.
std::string insert_record(ProvenanceJournal& journal, std::string_view relative_path, EntryType entry_type,
                          std::string_view mutation_id, std::string_view command_id);
// Makes an existing record active with the given digest and size; no record,
// no change.
void update_record(ProvenanceJournal& journal, std::string_view relative_path, std::optional<std::string> sha256,
                   std::optional<std::uint64_t> size_bytes);
// Makes an existing record a tombstone of `mutation_id`, without digest or
// size; no record, no change.
void update_removed(ProvenanceJournal& journal, std::string_view relative_path, std::string_view mutation_id);

// One record read from its JSON object (the journal file's reader uses the
// same rules): mutation_id is required for pending and tombstone records and
// ignored for active ones.
Result<ProvenanceRecord> read_provenance_record(const json::Value& value);

}  // namespace vesk::fs_provenance
