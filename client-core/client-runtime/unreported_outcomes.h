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
// planted, too many entries) counts as empty, with a warning.

#include <cstddef>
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

class UnreportedOutcomes {
 public:
  // Bounds the memory (and the file) a gateway that refuses every report can
  // make us hold; past it the oldest outcome is given up (and logged).
  static constexpr std::size_t kMaxKept = 64;

  // Kept in memory only.
  UnreportedOutcomes() = default;
  // Kept in memory and in `file` (see save and load).
  explicit UnreportedOutcomes(std::filesystem::path file) : file_(std::move(file)) {}

  // Keeps the outcome of `command_id`, replacing an older one of the same id.
  void keep(const std::string& command_id, OutcomeReport report);
  // The kept outcome of `command_id`, if any.
  std::optional<OutcomeReport> find(const std::string& command_id) const;
  // The ids kept, oldest first.
  std::vector<std::string> ids() const;
  // Forgets the outcome of `command_id` (the gateway took it, or refused it
  // for good).
  void drop(const std::string& command_id);
  bool empty() const;
  // Whether the outcomes are kept in a file too.
  bool persistent() const { return file_.has_value(); }

  // Replaces what memory holds with the file's outcomes. A missing file is
  // an empty one; one that cannot be read or loaded leaves memory empty and
  // logs a warning (it is replaced at the next save). Blocking; without a
  // file it does nothing.
  void load();
  // Writes what memory holds to the file (owner-only, flushed, through a
  // temporary sibling and a rename). Blocking; without a file it does
  // nothing. Saves made one after the other land in their order.
  Result<void> save() const;

 private:
  mutable std::mutex mu_;  // guards kept_
  std::deque<std::pair<std::string, OutcomeReport>> kept_;
  std::optional<std::filesystem::path> file_;
  // Held from the copy of kept_ to the rename, so an earlier copy is never
  // published after a later one.
  mutable std::mutex save_mu_;
};

// The file's text for `kept` (oldest first), and back. Loading refuses
// anything but an object whose "outcomes" list holds at most
// UnreportedOutcomes::kMaxKept entries with distinct, non-empty command ids.
std::string render_unreported(const std::vector<std::pair<std::string, OutcomeReport>>& kept);
Result<std::vector<std::pair<std::string, OutcomeReport>>> load_unreported(std::string_view bytes);

}  // namespace vesk::client_runtime
