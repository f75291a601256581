#pragma once
// Outcomes of commands that ran but whose report the gateway never took (a
// 401, a 5xx, a dropped connection on complete or fail). The gateway offers
// such a command again; running it a second time would repeat its effect (a
// second receipt, a second restart), so the outcome is kept here, posted
// again once the gateway answers, and handed to a redelivery of the same
// command instead of a second run. Nothing on the wire differs from a first
// report.
//
// An outcome given up (the gateway refused it for good, or there was no room
// left) stays behind, whole when it is small, else reduced (a completion
// then answered as a failure saying its result was not kept, never as an
// empty success), under the digest of its command's id as the
// run journal files ids: the gateway may go on offering the command, and the
// offer, which brings the id, is answered with that outcome until the
// gateway takes it. That the command ran is not kept here but in the run
// journal, which no bound of this store can drop: an outcome forgotten here
// leaves its command answered as lost, never run again.
//
// The gateway chooses the ids and the handlers' results hold what peers
// sent, so the store is bounded by bytes: every entry, kept or given up, is
// held as the text it has in the file and counts for that text's size
// (entry_bytes). Together they never pass Limits::budget_bytes: past it, the
// oldest kept outcomes are given up first (megabytes become a few hundred
// bytes, and the outcome still answers an offer); the oldest given-up ones
// are forgotten only when no kept one is left, or past kMaxGivenUp. Each
// is logged once. An outcome whose text would not fit alone,
// or that the loader could not take back (too deep, not UTF-8), is kept
// reduced (its status, its result left out, its error text cut); one that
// does not fit even so (an id of megabytes) is given up at once.
//
// With a file the outcomes outlive the process: agent.restart and
// agent.update end it whether or not their report went through, and the
// gateway's redelivery after the respawn must find the outcome, not run the
// command again. The file is owner-only, one JSON object per line after a
// header line: each change is a line appended and flushed by the next save,
// so a save costs what changed, never the whole store. Once the lines no
// longer needed outweigh the live ones, or the next lines would take the
// file past Limits::file_bytes (twice the budget), the file is rewritten
// whole from memory through a temporary sibling and a rename: a rewrite
// writes at most what was appended since the last one. A file that cannot
// be read back counts as empty, with a warning, and is replaced at the next
// save; a last line cut short by a crash is dropped. The file is read back
// line by line, each line checked without building its result's values and
// held as its text: a file of many small values costs its bytes, never
// their trees. A file of the earlier
// shape (one JSON object) is read and rewritten in this one. What a later
// release added (a later form named in the header, a kind of line or a
// member this one does not know) is passed over with a warning; such a file
// is only appended to, never rewritten whole: a save that would need that
// leaves it as it is and fails, memory holding the outcomes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error/result.h"
#include "base/log/peer_log.h"
#include "client-core/later-release/later_release.h"
#include "json/core/value.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/held_folder.h"

namespace vesk::client_runtime {

// One report as the gateway receives it.
struct OutcomeReport {
  bool completed = false;
  json::Value result;                  // completed: the response payload
  std::string error_text;              // failed
  bool terminal = false;               // failed
  std::optional<json::Value> payload;  // failed: only a rejection carries one
  bool operator==(const OutcomeReport&) const = default;
};

using KeptOutcome = std::pair<std::string, OutcomeReport>;

enum class UnreportedErrc {
  Load,   // the file's content is not a list of kept outcomes
  Write,  // the file could not be written
};
constexpr std::string_view error_domain(UnreportedErrc) { return "unreported_outcomes"; }

struct UnreportedLimits {
  // What the entries held, kept and given up together, may take.
  std::uint64_t budget_bytes = 16 * 1024 * 1024;
};

class UnreportedOutcomes {
 public:
  using Limits = UnreportedLimits;
  // Bounds the kept outcomes by count as well; past it the oldest is given
  // up (and logged).
  static constexpr std::size_t kMaxKept = 64;
  // Bounds the given-up outcomes remembered; past it the oldest is
  // forgotten (its command stays in the run journal: an offer of it is
  // answered as lost).
  static constexpr std::size_t kMaxGivenUp = 256;
  // The error text of a reduced outcome keeps this many characters.
  static constexpr std::size_t kReducedErrorChars = 1000;
  // A given-up outcome whose text is at most this long (a reduced one's
  // room: a print's result, a session set's) is kept whole.
  static constexpr std::size_t kKeptWholeBytes = 4 * kReducedErrorChars + 96;

  // Kept in memory only.
  explicit UnreportedOutcomes(Limits limits = {});
  // Kept in memory and in `file` (see save and load), always reached
  // through its held folder, never by a path.
  explicit UnreportedOutcomes(platform::fs::HeldFile file, Limits limits = {});
  UnreportedOutcomes(const UnreportedOutcomes&) = delete;
  UnreportedOutcomes& operator=(const UnreportedOutcomes&) = delete;

  // The largest file load reads and save writes: twice the budget.
  std::uint64_t max_file_bytes() const { return 2 * limits_.budget_bytes; }
  const Limits& limits() const { return limits_; }

  // Keeps the outcome of `command_id`, replacing an older one of the same id
  // (kept or given up), making room as described above.
  void keep(const std::string& command_id, OutcomeReport report);
  // Moves the kept outcome of `command_id` among the given-up ones, reduced
  // (see reduced_report): the gateway refused it for good. Nothing when it
  // is not kept.
  void give_up(const std::string& command_id);
  // Whether the outcome of `command_id` is kept (given-up ones aside).
  bool kept(const std::string& command_id) const;
  // Whether the outcome of `command_id` was given up.
  bool given_up(const std::string& command_id) const;
  // The keys (run_journal::id_key of the id) of the given-up outcomes,
  // oldest first.
  std::vector<std::string> given_up_keys() const;
  // The kept outcome of `command_id`, if any.
  std::optional<OutcomeReport> find(const std::string& command_id) const;
  // The given-up outcome of `command_id` (reduced), if any.
  std::optional<OutcomeReport> find_given_up(const std::string& command_id) const;
  // The ids kept, oldest first.
  std::vector<std::string> ids() const;
  // The keys (run_journal::id_key of the id) of the kept outcomes, oldest
  // first, and the id kept under one: a round over the kept outcomes copies
  // one id at a time.
  std::vector<std::string> kept_keys() const;
  std::optional<std::string> kept_id(const std::string& key) const;
  // Forgets the outcome of `command_id`, kept or given up (the gateway took
  // it).
  void drop(const std::string& command_id);
  // Whether no outcome is kept (given-up ones aside).
  bool empty() const;
  // What the entries held count for against the budget.
  std::uint64_t held_bytes() const;
  // Whether the outcomes are kept in a file too.
  bool persistent() const { return file_.has_value(); }
  // Whether changes made since the last save wait for the next one to
  // reach the file (a forgotten outcome's line, say).
  bool unsaved() const;
  // The lines keeping and giving up cause (the gateway's commands cause
  // them) are written through `lines` from here on (the gateway's share).
  void charge_lines_to(log::PeerLog lines);

  // Replaces what memory holds with the file's outcomes. A missing file is
  // an empty one; one that cannot be read or loaded leaves memory empty and
  // logs a warning (it is replaced at the next save). A file of the earlier
  // shape, or one that needed mending, is rewritten. Blocking; without a
  // file it does nothing. Returns the key (run_journal::id_key) of every
  // command the file knew (kept, given up, or a bare id of the earlier
  // shape): each ran, and goes into the run journal.
  std::vector<std::string> load();
  // How far a save goes: to the disk itself (the outcome must survive a
  // power cut), or into the system's cache, which outlives the agent's own
  // end however it comes (a stop, a kill, a crash) at no wait for the disk.
  enum class Durability { Synced, Written };
  // Writes to the file what changed since the last save; rewrites it whole
  // when that is due (see above), always synced. Synced also flushes what
  // earlier saves only wrote. Blocking; without a file it does nothing.
  // Saves made one after the other land in their order. A failed save
  // leaves memory as it is; the next save rewrites the file from it.
  Result<void> save(Durability durability = Durability::Synced);

 private:
  // One entry as held: its key, its text in the file (the report part,
  // whole or reduced) and, for a kept outcome, its command's id.
  struct Entry {
    std::string key;
    bool kept = false;
    std::string id;      // kept only
    std::string report;  // compact JSON of the report (reduced when given up)
    std::uint64_t bytes = 0;
  };
  using List = std::list<Entry>;
  struct Where {
    List* list;
    List::iterator at;
  };

  // Keeps `text`, a report's text as held (validated: it reads back), as
  // keep does.
  void keep_text(const std::string& command_id, std::string text);
  // Places the kept `entry` (its key, id and report set) as keep does,
  // making room; one that cannot be kept is given up at once.
  void place(Entry entry);
  // Adds `entry` as the newest of its list, replacing any entry of its key;
  // its line goes into the pending writes.
  void put_locked(Entry entry);
  // Removes the entry of `key` (a copy: it may be that entry's own), if
  // any; with `written`, a line saying so goes into the pending writes.
  // Whether there was one.
  bool forget_locked(std::string key, bool written);
  // Gives up the kept entry at `it` (reduced, by its key).
  void give_up_locked(List::iterator it);
  // Makes room for `cost` more bytes (and one more kept outcome when
  // `kept`), logging each outcome that goes.
  void make_room_locked(std::uint64_t cost, bool kept);
  void pend_locked(std::string line);
  // The report of `command_id`'s entry if it is in `list`.
  std::optional<OutcomeReport> find_in(const List& list, const std::string& command_id) const;
  // The whole file's text: the header and every entry's line.
  std::string whole_text_locked() const;

  // A line the gateway's commands cause, charged to lines_ when set.
  void note(log::Level level, std::string_view message, log::Fields fields) const;

  Limits limits_;
  std::optional<platform::fs::HeldFile> file_;
  log::PeerLog lines_;  // set before the store is shared

  mutable std::mutex mu_;  // guards everything down to save_mu_
  List kept_;
  List given_up_;
  std::unordered_map<std::string, Where> by_key_;
  std::uint64_t held_ = 0;        // the entries' bytes
  std::uint64_t live_lines_ = 0;  // the bytes of the entries' lines in the file
  // Lines appended by the next save, in order; cleared by a rewrite.
  std::vector<std::string> pending_;
  std::uint64_t pending_bytes_ = 0;
  // The next save writes the whole file (none yet, unreadable, of the
  // earlier shape, or a failed write left it behind memory).
  bool rewrite_ = true;
  // What the last load passed over of a later release: while the file
  // holds any, it is only appended to, never written whole.
  later_release::PassedOver passed_;

  // Held from taking the pending lines to their flush, so saves land in
  // their order; guards the file's state below.
  mutable std::mutex save_mu_;
  platform::fd::UniqueFd fd_;
  std::uint64_t file_bytes_ = 0;
};

// The bytes an entry of `line_bytes` in the file counts for: the line and
// what holding it costs besides.
std::uint64_t entry_bytes(std::uint64_t line_bytes);
// The failure that stands for a completed outcome whose result was not
// kept: terminal, so the gateway tells it from a success and from a command
// that may run again.
inline constexpr std::string_view kResultNotKept =
    "outcome-not-kept: this command completed on this device and its result was not kept; it was not run again";

// `report` reduced: a completion becomes the failure kResultNotKept; a
// failure keeps its terminal flag and its error text cut to
// kReducedErrorChars characters (valid UTF-8), without its payload.
OutcomeReport reduced_report(const OutcomeReport& report);

}  // namespace vesk::client_runtime
