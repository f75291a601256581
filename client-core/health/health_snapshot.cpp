/*
 * Keeps the snapshot's fields in step with what the session reports to it. The record_* methods
 * share three things: the last error's time and text, degraded_reason and the failure counter. A
 * later call overwrites an earlier one, except that a degraded note only fills gaps. Texts from
 * outside are shortened before they are stored, so rendering needs no limits of its own. Nothing
 * here locks, so one owner must make the calls in turn.
 */
#include "client-core/health/health_snapshot.h"

#include <limits>

#include "base/digest/digest.h"
#include "base/log/log.h"
#include "base/text/shown_text.h"
#include "base/text/utf8.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"

namespace vesk::health {

std::string shown_text(std::string_view text) { return text::shown_text(text, kShownTextChars); }

std::string shown_detail(std::string_view text) { return text::shown_text_middle(text, kShownTextChars); }

std::string shown_status(std::string_view text) {
  // Cutting comes first, so the UTF-8 repair only works on the part that is kept.
  return text::to_utf8_lossy(text::cut_shown_middle(text, kShownStatusChars));
}

std::string shown_project_id(std::string_view id) {
  return log::shown_peer_name(id, [](std::string_view whole) { return "sha256 " + sha256_hex(whole); });
}

namespace {

// Stops at the largest value instead of wrapping: a wrap to 0 would make the rendered file drop
// the key, as if no poll had failed.
void count_failure(std::uint32_t& n) {
  if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
}

std::string unreachable_reason(std::uint32_t failures) {
  return "Gateway non raggiungibile (" + std::to_string(failures) + " tentativi consecutivi falliti)";
}

std::string_view fault_name(RunJournalFault fault) {
  switch (fault) {
    case RunJournalFault::Damaged:
      return "damaged";
    case RunJournalFault::Unwritable:
      return "unwritable";
    case RunJournalFault::None:
      break;
  }
  return "";
}

// The text depends on the two arguments alone. record_run_journal relies on that: it builds the
// text again to recognise its own reason, so adding a time or a counter here would keep the reason
// from being cleared.
std::string journal_reason(std::string_view fault, std::string_view file) {
  if (fault == "damaged") {
    return "Registro dei comandi eseguiti illeggibile (" + std::string(file) +
           "): nessun comando viene eseguito finché non viene riparato o spostato altrove";
  }
  return "Registro dei comandi eseguiti non scrivibile (" + std::string(file) +
         "): nessun comando viene eseguito finché non si può scrivere (spazio su disco, permessi)";
}

}  // namespace

HealthSnapshot HealthSnapshot::fresh(std::string agent_kind, std::string binary_version,
                                     std::optional<std::string> device_id,
                                     std::optional<std::string> station) {
  HealthSnapshot s;
  s.agent_kind = std::move(agent_kind);
  s.binary_version = std::move(binary_version);
  s.device_id = std::move(device_id);
  s.station = std::move(station);
  return s;
}

void HealthSnapshot::begin_cycle(std::string now, bool inspection_policy_enabled) {
  last_poll_ts = std::move(now);
  inspection_enabled = inspection_policy_enabled;
}

void HealthSnapshot::record_degraded_note(std::string now, std::string_view reason, std::string_view message) {
  // Call this after the cycle's pull is recorded: record_pull_ok resets degraded_reason and would
  // wipe a note taken earlier.
  if (degraded_reason) return;
  degraded_reason = shown_text(reason);
  if (last_error_msg) return;
  last_error_ts = std::move(now);
  last_error_msg = shown_text(message);
}

// The last error's time and text stay, so the file still shows what went wrong before the
// recovery.
void HealthSnapshot::record_pull_ok(std::string now) {
  last_successful_poll_ts = std::move(now);
  consecutive_poll_failures = 0;
  degraded_reason.reset();
}

void HealthSnapshot::record_pull_failure(std::string now, std::string_view error_text) {
  last_error_ts = std::move(now);
  last_error_msg = "pull: " + shown_text(error_text);
  // Counted before the reason is built, so the text includes this failure: the first one reads "1
  // tentativi", not 0.
  count_failure(consecutive_poll_failures);
  degraded_reason = unreachable_reason(consecutive_poll_failures);
}

void HealthSnapshot::record_report_failure(std::string now, std::string_view command_id,
                                           std::string_view error_text) {
  last_error_ts = std::move(now);
  last_error_msg = "report " + command::logged_id(command_id) + ": " + shown_text(error_text);
}

// Shares the counter with failed pulls but leaves degraded_reason alone. One failed reconnect
// followed by a failed pull gives a reason that says 2.
void HealthSnapshot::record_reconnect_failure(std::string now, std::string_view error_text) {
  last_error_ts = std::move(now);
  last_error_msg = "reconnect: " + shown_text(error_text);
  count_failure(consecutive_poll_failures);
}

void HealthSnapshot::record_rate_limited_reconnect() { count_failure(consecutive_poll_failures); }

void HealthSnapshot::record_revoked(std::string now) {
  degraded_reason = "Dispositivo revocato — è necessario ri-associarlo (re-pair)";
  last_error_ts = std::move(now);
  last_error_msg = "device revoked — re-pair required";
}

void HealthSnapshot::record_dispatch_error(std::string now, std::string_view command_id,
                                           std::string_view error_text) {
  last_error_ts = std::move(now);
  last_error_msg = "dispatch " + command::logged_id(command_id) + ": " + shown_text(error_text);
}

void HealthSnapshot::record_command_failure(std::string now, std::string_view command_id,
                                            std::string_view error_text) {
  last_error_ts = std::move(now);
  last_error_msg = "command " + command::logged_id(command_id) + ": " + shown_text(error_text);
}

void HealthSnapshot::record_command_taken(std::string now, std::string command_id,
                                          std::string kind_name) {
  last_command_ts = std::move(now);
  last_command_id = command::logged_id(command_id);
  last_command_kind = std::move(kind_name);
}

void HealthSnapshot::record_run_journal(std::string now, RunJournalFault fault, std::string_view file,
                                        std::string_view why) {
  if (fault == RunJournalFault::None) {
    // With no fault stored there is nothing of this method's to clear, and any degraded_reason
    // belongs to something else.
    if (!run_journal_fault) return;
    // Clears the reason only if it is still the text written for the stored fault; one set since
    // by a failed pull or a revocation stays. This must run before the two resets below, which
    // drop the values the text is built from.
    if (degraded_reason == journal_reason(*run_journal_fault, run_journal_file.value_or(""))) degraded_reason.reset();
    run_journal_fault.reset();
    run_journal_file.reset();
    return;
  }
  const std::string_view name = fault_name(fault);
  // True for a first fault, as an empty optional differs from any value, and for a change of fault
  // or file. The same fault applied again skips the block, so it does not push a newer error out
  // of the error fields.
  if (run_journal_fault != name || run_journal_file != file) {
    last_error_ts = std::move(now);
    last_error_msg = shown_text(why);
    run_journal_fault = std::string(name);
    run_journal_file = std::string(file);
  }
  // Outside the block on purpose of order: record_pull_ok clears the reason in each good cycle, so
  // a lasting fault has to set it again every time.
  degraded_reason = journal_reason(name, file);
}

void HealthSnapshot::record_completion_reported() {
  ++commands_processed_total;
  last_command_status = "ack";
}

void HealthSnapshot::record_failure_reported() {
  ++commands_failed_total;
  last_command_status = "fail";
}

}  // namespace vesk::health
