#pragma once
// Outcomes of commands that ran but whose report the gateway never took (a
// 401, a 5xx, a dropped connection on complete or fail). The gateway offers
// such a command again; running it a second time would repeat its effect (a
// second receipt, a second restart), so the outcome is kept here, posted
// again once the gateway answers, and handed to a redelivery of the same
// command instead of a second run. Nothing on the wire differs from a first
// report.
//
// With a file the outcomes outlive the process: agent.restart and
// agent.update end it whether or not their report went through, and the
// gateway's redelivery after the respawn must find the outcome, not run the
// command again. The file is owner-only and replaced whole through a
// temporary sibling and a rename; one that cannot be read back (damaged,
// planted, too many entries, too large) counts as empty, with a warning.
// So nothing is ever written that would not load: an outcome too large for
// the file goes into it reduced (its id and status, its result left out, its
// error text cut), which still keeps the command from running again.
//
// An outcome given up (the gateway refused it for good, or there was no room
// left) stays behind reduced, beside its id: the gateway may go on offering
// the command, and each such offer is answered with that outcome until the
// gateway takes it. That the command ran is not kept here but in the run
// journal, which no bound of this store can drop: an outcome forgotten here
// leaves its command answered as lost, never run again.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/result.h"
#include "json/core/value.h"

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

enum class UnreportedErrc {
  Load,  // the file's content is not a list of kept outcomes
};
constexpr std::string_view error_domain(UnreportedErrc) { return "unreported_outcomes"; }

using KeptOutcome = std::pair<std::string, OutcomeReport>;

class UnreportedOutcomes {
 public:
  // Bounds the memory (and the file) a gateway that refuses every report can
  // make us hold; past it the oldest outcome is given up (and logged).
  static constexpr std::size_t kMaxKept = 64;
  // Bounds the given-up outcomes remembered; past it the oldest is
  // forgotten (its command stays in the run journal: an offer of it is
  // answered as lost).
  static constexpr std::size_t kMaxGivenUp = 256;
  // The largest file load reads and save writes.
  static constexpr std::uint64_t kMaxFileBytes = 16 * 1024 * 1024;
  // The error text of a reduced outcome keeps this many characters.
  static constexpr std::size_t kReducedErrorChars = 1000;

  // Kept in memory only.
  UnreportedOutcomes() = default;
  // Kept in memory and in `file` (see save and load).
  explicit UnreportedOutcomes(std::filesystem::path file) : file_(std::move(file)) {}

  // Keeps the outcome of `command_id`, replacing an older one of the same id.
  void keep(const std::string& command_id, OutcomeReport report);
  // Moves the kept outcome of `command_id` among the given-up ones, reduced
  // (see reduced_report): the gateway refused it for good. Nothing when it
  // is not kept.
  void give_up(const std::string& command_id);
  // Whether the outcome of `command_id` was given up.
  bool given_up(const std::string& command_id) const;
  // The ids given up, oldest first.
  std::vector<std::string> given_up_ids() const;
  // The kept outcome of `command_id`, if any.
  std::optional<OutcomeReport> find(const std::string& command_id) const;
  // The given-up outcome of `command_id` (reduced), if any.
  std::optional<OutcomeReport> find_given_up(const std::string& command_id) const;
  // The ids kept, oldest first.
  std::vector<std::string> ids() const;
  // Forgets the outcome of `command_id`, kept or given up (the gateway took
  // it).
  void drop(const std::string& command_id);
  // Whether no outcome is kept (given-up ones aside).
  bool empty() const;
  // Whether the outcomes are kept in a file too.
  bool persistent() const { return file_.has_value(); }

  // Replaces what memory holds with the file's outcomes. A missing file is
  // an empty one; one that cannot be read or loaded leaves memory empty and
  // logs a warning (it is replaced at the next save). Blocking; without a
  // file it does nothing. Returns the id of every command the file knew
  // (kept, given up, or a bare id of the earlier shape): each ran, and goes
  // into the run journal.
  std::vector<std::string> load();
  // Writes what memory holds to the file (owner-only, flushed, through a
  // temporary sibling and a rename), fitted as render_unreported fits it;
  // memory keeps the outcomes whole. Blocking; without a file it does
  // nothing. Saves made one after the other land in their order.
  Result<void> save() const;

 private:
  // Remembers `report` reduced as the given-up outcome of `command_id`, the
  // oldest forgotten past the bound.
  void remember_given_up_locked(std::string command_id, const OutcomeReport& report);

  mutable std::mutex mu_;  // guards kept_ and given_up_
  std::deque<KeptOutcome> kept_;
  std::deque<KeptOutcome> given_up_;  // reduced
  std::optional<std::filesystem::path> file_;
  // Held from the copy of kept_ to the rename, so an earlier copy is never
  // published after a later one.
  mutable std::mutex save_mu_;
};

// What the file holds.
struct KeptFile {
  std::vector<KeptOutcome> outcomes;  // oldest first
  std::vector<KeptOutcome> given_up;  // oldest first, reduced
  // Read only: the earlier shape's given-up ids, which hold no outcome.
  std::vector<std::string> given_up_ids;
};

// The file's text for `kept`, never more than `max_bytes` and always one that
// load_unreported takes back, whatever `kept` holds: the newest kMaxKept
// outcomes and kMaxGivenUp given-up ones, an id's latest outcome only, the
// given-up ones reduced; an outcome the loader could not take (too large,
// too deep, not UTF-8) is written reduced, the largest first while the text
// is too large; should that not be enough, the oldest given-up outcomes and
// then the oldest kept ones are left out (each logged), as is an outcome
// whose id is not UTF-8 (no pulled command has one).
std::string render_unreported(const KeptFile& kept, std::uint64_t max_bytes = UnreportedOutcomes::kMaxFileBytes);
// `report` reduced: its status and terminal flag, no result or payload, its
// error text cut to kReducedErrorChars characters.
OutcomeReport reduced_report(const OutcomeReport& report);
// Loading refuses anything but an object whose "outcomes" list holds at most
// UnreportedOutcomes::kMaxKept entries with distinct command ids, and whose
// "given_up" list, when there is one (older files have none), holds at most
// UnreportedOutcomes::kMaxGivenUp entries of the same shape with distinct
// command ids (taken reduced); the earlier shape's "given_up" list of bare
// ids loads into given_up_ids. An empty id is an id like any other: the
// gateway can send one, and its command must not run twice either.
Result<KeptFile> load_unreported(std::string_view bytes);

}  // namespace vesk::client_runtime
