#pragma once
// The agent's one-page account of itself, written whole to the health file
// that the local diagnosis page and the `doctor` subcommand read.
//
// The session owns one snapshot, changes it through the record_* operations
// below as things happen, and rewrites the file at fixed points of its loop.
// Members are in the order they are written.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::health {

// Texts the health file shows that a peer sized (an error body, a server's
// refusal, a module's detail, a note another program left) are cut to this
// many characters, as valid UTF-8, where the snapshot takes them: the file
// is rewritten at every cycle and read by every probe run.
inline constexpr std::size_t kShownTextChars = 300;
// `text` as the health file shows it: its first kShownTextChars characters
// and "…" when it has more, ill-formed bytes replaced by U+FFFD.
std::string shown_text(std::string_view text);
// A module's detail as the health file shows it: the same bound, but a long
// one loses its middle (cut_shown_middle), not its end, where a refusal
// says why (after a workspace root as long as a peer made it).
std::string shown_detail(std::string_view text);
// A text the agent composes itself (a dev-light push status: the fixed texts
// of a push's outcome around a project's name, file names and a server's
// answer, each of those cut where it entered the text) is shown whole up to
// this many characters, which none of its fixed texts reaches with its
// parts; past it (a project id or a root as long as a peer made it, a
// failure quoting a peer at length) it loses its middle, as shown_detail
// cuts, so that its start ("[<project>] REJECTED") and its end (the
// reason) stay.
inline constexpr std::size_t kShownStatusChars = 4096;
std::string shown_status(std::string_view text);
// A project's id as the health file and the state report show it, the
// gateway's however long: as log lines show a peer's names (escaped, cut at
// 64 bytes), a cut one with the SHA-256 of the whole beside it, so that two
// ids alike in their first characters stay two entries and each is found in
// the log.
std::string shown_project_id(std::string_view id);
// Lists and maps of names the health file shows that a peer sized (the
// projects of the connect reply and their capabilities, the modules of its
// desired set) hold at most this many entries, each name cut as shown_text
// does.
inline constexpr std::size_t kShownListEntries = 64;

// One sidecar module's health as the module supervisor keeps it.
struct ModuleHealthEntry {
  // A module status name (installing, running, unhealthy, quarantined,
  // stopped, exited) or "consent_required" for a module held back by consent.
  std::string status;
  std::string version;
  std::optional<std::string> detail;  // omitted when absent
  std::optional<std::string> since;   // omitted when absent
  bool is_signed = false;             // written as "signed"
  std::uint64_t proposals_admitted = 0;
  std::uint64_t proposals_dropped = 0;
  std::optional<std::string> module_id;  // omitted when absent
  std::optional<std::string> project;    // omitted when absent

  friend bool operator==(const ModuleHealthEntry&, const ModuleHealthEntry&) = default;
};

// Why the run journal (the record of the commands this device ran) cannot
// be used; while it cannot, no command runs.
enum class RunJournalFault {
  None,
  Damaged,     // the file is there and does not read back
  Unwritable,  // the file cannot be made or written (a full disk)
};

// In the comments: "null" means written as JSON null when absent, "omitted"
// means the key is left out.
struct HealthSnapshot {
  std::string schema_version = "v1";
  std::string agent_kind;
  std::string binary_version;
  std::string core_version = "0.1.0";
  std::optional<std::string> device_id;  // null
  std::optional<std::string> station;    // null
  // False until the first successful connect, then true for the session.
  bool connected = false;
  std::optional<std::string> last_poll_ts;             // null
  std::optional<std::string> last_successful_poll_ts;  // omitted
  std::uint32_t consecutive_poll_failures = 0;         // omitted when 0
  std::optional<std::string> degraded_reason;          // omitted
  std::optional<std::string> last_command_ts;          // null
  std::optional<std::string> last_command_id;          // null
  std::optional<std::string> last_command_kind;        // null
  std::optional<std::string> last_command_status;      // null; "ack" or "fail"
  std::optional<std::string> last_error_ts;            // null
  std::optional<std::string> last_error_msg;           // null
  std::uint64_t commands_processed_total = 0;
  std::uint64_t commands_failed_total = 0;
  bool inspection_enabled = false;
  std::vector<std::string> allowed_project_ids;                   // omitted when empty; sorted
  std::map<std::string, std::string> policy_status_by_project;    // omitted when empty
  std::optional<std::string> home_project_id;                     // omitted
  std::vector<std::string> unsatisfiable_password_capabilities;   // omitted when empty; sorted
  std::vector<std::string> unsatisfiable_consent_capabilities;    // always written; sorted
  std::map<std::string, ModuleHealthEntry> module_health_by_id;   // omitted when empty
  std::optional<std::string> dev_light_push_status;               // omitted
  std::map<std::string, std::string> dev_light_push_status_by_project;  // omitted when empty
  // How many projects' push statuses are left out of the two fields above
  // (kShownListEntries are shown); omitted when none is.
  std::optional<std::uint64_t> dev_light_push_status_not_shown;
  std::optional<std::uint64_t> outbox_overflow_dropped_total;     // omitted
  std::optional<std::uint64_t> outbox_pending_len;                // omitted
  std::optional<std::string> run_journal_fault;                   // omitted; "damaged" or "unwritable"
  std::optional<std::string> run_journal_file;                    // omitted; with a fault: the journal's file

  // A fresh session's snapshot: everything absent, counters 0.
  static HealthSnapshot fresh(std::string agent_kind, std::string binary_version,
                              std::optional<std::string> device_id,
                              std::optional<std::string> station);

  // Timestamps passed in are the session's RFC 3339 "now" texts. Error
  // texts, a note's texts and a run journal's reason are taken as
  // shown_text shows them.

  // Start of a loop cycle, before the pull.
  void begin_cycle(std::string now, bool inspection_policy_enabled);
  // A degraded-agent note read during the cycle. It explains the degradation
  // only when nothing else does: with a degraded_reason already recorded it
  // changes nothing, and the error fields are filled only when empty.
  void record_degraded_note(std::string now, std::string_view reason, std::string_view message);
  // A pull returned without error (with or without a command).
  void record_pull_ok(std::string now);
  // A pull failed: counts the failure and explains the degradation to the operator.
  void record_pull_failure(std::string now, std::string_view error_text);
  // The cycle's pull brought a command whose kept outcome the gateway did not
  // take: the pull was answered, so the gateway counts as reachable (the
  // failure counter and the degraded reason are those of the pull); only the
  // error fields name the report that failed.
  void record_report_failure(std::string now, std::string_view command_id, std::string_view error_text);
  // A reconnect failed.
  void record_reconnect_failure(std::string now, std::string_view error_text);
  // A reconnect refused with a rate limit counts, without touching the error fields.
  void record_rate_limited_reconnect();
  // The gateway revoked the device.
  void record_revoked(std::string now);
  // Processing a command returned an error.
  void record_dispatch_error(std::string now, std::string_view command_id,
                             std::string_view error_text);
  // A command ended failed (refused ones included) with `error_text`.
  void record_command_failure(std::string now, std::string_view command_id, std::string_view error_text);
  // Processing took a command. Texts here show a command id as
  // command::logged_id does.
  void record_command_taken(std::string now, std::string command_id, std::string kind_name);
  // The run journal's state, applied before every write: a fault explains
  // the degradation before anything else (no command runs until it is
  // mended), and a new one is the last error (`why`, the journal's own
  // text); None clears what an earlier fault set.
  void record_run_journal(std::string now, RunJournalFault fault, std::string_view file, std::string_view why);
  // The gateway accepted the completion / the failure report of the last command.
  void record_completion_reported();
  void record_failure_reported();

  friend bool operator==(const HealthSnapshot&, const HealthSnapshot&) = default;
};

}  // namespace vesk::health
