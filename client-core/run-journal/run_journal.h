#pragma once
// The record that a command ran on this device: a digest of its id (and a
// digest of what it asked for) is appended and flushed before its handler
// starts, and a line saying it finished once its handler returned (a
// command whose handler a kill cut short is not known to have taken
// effect, and is answered so), so no later loss of its outcome (a crash during its first report, a
// list of unreported outcomes that had to drop it, a file of an older shape)
// lets a second offer of the same command run it again.
//
// The gateway chooses the ids and their length: the file holds the SHA-256 of
// each id, never the id, so every line has a fixed size and the file stays far
// under what its reader takes, whatever the ids are. A file of the earlier
// shape (ids in full) is read and rewritten in this shape when it is opened.
//
// An entry lives until it has not been seen for `Limits::max_age` (its run,
// or an offer of the command since, each refreshes it) or until
// `Limits::max_entries` entries were seen after it; a gateway offers a
// command again far sooner than either. A non-retryable answer keeps the
// entry; a retryable failure the gateway took releases it (the command may
// then run again, as the gateway asked).
//
// The file is append-only, one JSON object per line after a header line, and
// owner-only. An append cut short by a crash (the last line without its line
// end) is dropped: the handler of that command never started, since it waits
// for the flush. The head names the file's form, decided for the whole
// file: a command the file does not say finished (a bare "ran" line, as
// every earlier release wrote it) is not known to have finished. What a
// later release adds (a member, an operation, a later form) is passed over
// with a warning, the rest read, and such a file is never rewritten whole.
// The lines this release writes are the release before it's own (see
// run_journal.cpp): a roll-back to it reads every command on record, and
// whether it finished, as this one does. Anything else that does not
// read back (an unreadable file, a line in the middle that is not an entry,
// a file of another shape) leaves the journal damaged: which commands ran is then unknown, so it answers
// every question with "unknown" and records nothing until the file reads
// back (repaired, or moved aside: reopen() tries again). A file that cannot
// be made, or not written (a full disk), is no damage: the journal is then
// unwritable, answers from memory, and tries again at the next record; the
// commands meanwhile do not run. When the file holds far more lines than
// entries, or half the bytes its reader takes, it is rewritten whole (a
// temporary sibling, flushed, renamed over it).
//
// Thread-safe: the loop asks and refreshes on its own thread, records on the
// blocking pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error/result.h"
#include "client-core/later-release/later_release.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/held_folder.h"

namespace vesk::run_journal {

enum class JournalErrc {
  Damaged,  // the journal does not read back: which commands ran is unknown
  Write,    // an entry could not be written and flushed, or the file not made
};
constexpr std::string_view error_domain(JournalErrc) { return "run_journal"; }

struct Limits {
  // An entry neither run nor offered for this long is forgotten. The longest
  // authority a command carries lasts an hour and a signed decision five
  // minutes; a command still offered weeks later is far past both.
  std::chrono::system_clock::duration max_age = std::chrono::days(30);
  // At most this many entries (kMaxEntries at most); past it the one seen
  // longest ago goes.
  std::size_t max_entries = 65536;
};

// The first line of every journal file.
inline constexpr std::string_view kHeaderLine = R"({"journal":"vesk.run-journal/v2"})";
// The first line of a file of the earlier shape, whose lines held the ids in
// full (and may hold lines of this shape after it, appended before the file
// could be rewritten).
inline constexpr std::string_view kLegacyHeaderLine = R"({"journal":"vesk.run-journal/v1"})";
// Files larger than this are not read. The journal never grows near it: a
// line is at most kMaxLineBytes, there are at most kMaxEntries entries, and
// the file is rewritten once it holds half this.
inline constexpr std::uint64_t kMaxFileBytes = 64ull * 1024 * 1024;
// The longest line of this shape (the longest written is under 200 bytes).
inline constexpr std::size_t kMaxLineBytes = 256;
inline constexpr std::size_t kMaxEntries = kMaxFileBytes / 4 / kMaxLineBytes;
// A file of the earlier shape had no bound on its ids: it is read, once, up
// to these sizes, then rewritten in this shape.
inline constexpr std::uint64_t kMaxLegacyFileBytes = 1024ull * 1024 * 1024;
inline constexpr std::size_t kMaxLegacyLineBytes = 64ull * 1024 * 1024;

// The key an id is filed under: 64 lower-case hexadecimal characters.
std::string id_key(std::string_view id);

enum class Seen {
  No,       // no entry: the command has not run here (or so long ago it was forgotten)
  Ran,      // the command ran here
  Unknown,  // the journal is damaged
};

// What a journal file's bytes replay to.
struct Entry {
  std::string key;         // id_key of the command's id
  std::string digest;      // empty: not known (an id adopted from elsewhere)
  std::int64_t at_ms = 0;  // Unix milliseconds it was last run or offered
  bool finished = false;   // its handler finished (false: cut short, or not known)
};

// Entries by key, in the order they were last seen, at most `max_entries`.
class EntryTable {
 public:
  explicit EntryTable(std::size_t max_entries) : max_entries_(max_entries) {}
  EntryTable(const EntryTable&) = delete;
  EntryTable& operator=(const EntryTable&) = delete;
  EntryTable(EntryTable&&) = default;
  EntryTable& operator=(EntryTable&&) = default;

  // `entry` becomes the one seen last (replacing one of its key); past the
  // bound the one seen longest ago goes.
  void put(Entry entry);
  // The entry of `key` becomes the one seen last, at `at_ms`; false when
  // there is none.
  bool touch(const std::string& key, std::int64_t at_ms);
  bool erase(const std::string& key);
  // The entry of `key` (if any) is marked as started and not finished.
  void mark_started(const std::string& key);
  // The entry of `key` is marked finished; false when there is none or it
  // already was.
  bool mark_finished(const std::string& key);
  const Entry* find(const std::string& key) const;
  // Forgets the entries last seen before `at_ms`; how many.
  std::size_t forget_seen_before(std::int64_t at_ms);
  std::size_t size() const { return by_key_.size(); }
  // Seen longest ago first.
  const std::list<Entry>& in_order() const { return order_; }

 private:
  std::size_t max_entries_;
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> by_key_;
};

struct Replayed {
  EntryTable entries{0};
  std::size_t lines = 0;         // whole entry lines read
  std::uint64_t good_bytes = 0;  // the bytes up to the last whole line
  bool torn_tail = false;        // bytes after the last line end were dropped
  bool legacy = false;           // a file of the earlier shape: to be rewritten
  // The form the head names (see run_journal.cpp): Earlier when it names
  // none, and for a file of the earlier shape.
  later_release::Form form = later_release::Form::Earlier;
  // What of a later release was passed over: a file holding any is never
  // rewritten whole.
  later_release::PassedOver passed;
};

// Replays a journal file's bytes with the count bound `max_entries` (an empty
// file is an empty journal), given whole or in the pieces a read would hand
// on. JournalErrc::Damaged names the first fault.
Result<Replayed> replay(std::string_view bytes, std::size_t max_entries);
Result<Replayed> replay(std::span<const std::string_view> pieces, std::size_t max_entries);

class RunJournal {
 public:
  // In memory only (tests, and a runtime built without a state folder).
  explicit RunJournal(Limits limits = {});
  // In `file` as well; nothing is read before open().
  explicit RunJournal(platform::fs::HeldFile file, Limits limits = {});
  RunJournal(const RunJournal&) = delete;
  RunJournal& operator=(const RunJournal&) = delete;

  // Opens the file (created owner-only, with its header, when missing),
  // replays it, forgets entries older than max_age at `now` and rewrites it
  // when that, its shape or a torn tail calls for it. Blocking. Errors,
  // logged here: Damaged (the file does not read back) or Write (it could
  // not be made or written: unwritable, tried again by the next record);
  // without a file it does nothing.
  Result<void> open(std::chrono::system_clock::time_point now);
  // Opens the file again when the journal is damaged or unwritable (it may
  // have been repaired, moved aside, or given room since); otherwise
  // nothing. A damaged file that has not changed since (same file, size and
  // times) is not read again. Entries held in memory only (adopted
  // meanwhile) are added to the file. Blocking. Errors as open().
  Result<void> reopen(std::chrono::system_clock::time_point now);

  Seen seen(const std::string& id) const;
  // The digest the entry of `id` was recorded with; absent when there is no
  // entry (or the journal is damaged), empty when it was not known.
  std::optional<std::string> digest_of(const std::string& id) const;

  // Puts `id` on record as run, flushed to disk before it returns: only
  // then may its handler start. `digest` is empty or SHA-256 hexadecimal.
  // An unwritable journal tries its file again first. Blocking. Errors:
  // Damaged, or Write (the file is as it was before the call, or the journal
  // is damaged); the command must then not run.
  Result<void> record(const std::string& id, std::string digest, std::chrono::system_clock::time_point now);
  // Records ids of commands that ran before this journal knew them (an older
  // store of outcomes), those already there left alone; flushed. Blocking.
  // Errors as record(). Nothing else may hold those ids any more: they are
  // on record in memory whatever the file does, and an unwritable journal
  // writes them once it can.
  Result<void> adopt(const std::vector<std::string>& ids, std::chrono::system_clock::time_point now);
  // The same with the ids' keys (id_key), as a store that holds keys only
  // names them.
  Result<void> adopt_keys(const std::vector<std::string>& keys, std::chrono::system_clock::time_point now);
  // An offer of a command on record: its entry counts as seen at `now`.
  // Written, not flushed (a refresh lost to a crash shortens a life only).
  // Blocking: it may compact the file (a gateway offering a command over and
  // over must not grow it without end).
  void refresh(const std::string& id, std::chrono::system_clock::time_point now);
  // The handler of `id` (on record) finished: an offer of it is then
  // answered as run, not as cut short. Written, not flushed (lost to a
  // crash, its offer is answered as not known to have finished, never run
  // again). Blocking: it may compact the file.
  void finish(const std::string& id);
  // Whether `id` is on record and its handler finished.
  bool finished(const std::string& id) const;
  // The gateway took a retryable failure of `id`: it may run again. Written,
  // not flushed (lost to a crash, the next offer is answered, not run); one
  // short write, never a compaction.
  void release(const std::string& id);

  bool persistent() const { return file_.has_value(); }
  bool damaged() const;
  // Why the journal is damaged; empty when it is not.
  std::string damage() const;
  // Why the file could not be made or written (the journal then answers from
  // memory and runs nothing new); empty when it can.
  std::string unwritable() const;
  // The file, empty without one.
  std::filesystem::path file() const { return file_ ? file_->path() : std::filesystem::path(); }
  std::size_t size() const;
  // The keys on record (id_key of each id), seen longest ago first.
  std::vector<std::string> keys() const;

 private:
  // Opens, replays and readies the file, entries held in memory added.
  Result<void> open_locked(std::chrono::system_clock::time_point now);
  // Forgets the entries not seen within max_age of `now`; how many.
  std::size_t forget_old_locked(std::chrono::system_clock::time_point now);
  // Appends `text` (whole lines) and, with `flush`, flushes it. On a failure
  // the file is cut back to where it was; should that fail too, the journal
  // is damaged.
  Result<void> append_locked(const std::string& text, bool flush);
  // Rewrites the file from memory when it holds far more lines than entries
  // or half the bytes its reader takes (or always, with `force`), and
  // reopens it for appending. A failure keeps the old file, which is still
  // whole; a failed reopen damages the journal.
  void compact_locked(bool force);
  void damage_locked(std::string why);
  void unwritable_locked(std::string why);

  Limits limits_;
  std::optional<platform::fs::HeldFile> file_;
  mutable std::mutex mu_;  // guards everything below
  EntryTable entries_;
  platform::fd::UniqueFd fd_;
  std::uint64_t file_bytes_ = 0;
  std::size_t file_lines_ = 0;  // entry lines in the file
  bool legacy_file_ = false;    // the file is of the earlier shape: rewrite it at the first chance
  // What its last read passed over of a later release: while it holds any,
  // the file is only appended to.
  later_release::PassedOver passed_;
  std::optional<std::string> damage_;
  // What the damaged file looked like when it was found damaged; absent
  // when there was none to look at.
  std::optional<std::string> damaged_stamp_;
  std::optional<std::string> unwritable_;
  // Keys released while their line could not be written: the file's older
  // line must not bring their entries back when it is read again. Written
  // (and forgotten) by the next open that can append.
  std::unordered_set<std::string> unwritten_releases_;
};

}  // namespace vesk::run_journal
