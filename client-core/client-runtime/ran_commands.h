#pragma once
// What the session does with the fact that a command ran: it is put in the
// run journal before the command's handler starts (or the session serves a
// built-in kind), and an offer of a command
// that ran (or of one whose outcome is still owed) is answered instead of
// run: with the outcome when one is kept, else with a failure that says the
// outcome was lost. While the journal cannot be read back, no command runs.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "client-core/client-runtime/client_runtime.h"
#include "client-core/client-runtime/unreported_outcomes.h"
#include "client-core/command/command.h"

namespace vesk::client_runtime {

// The answer to an offer of a command that must not run now, in the order
// they are looked for.
enum class OfferAnswer {
  Kept,            // its outcome, kept since its report failed
  GivenUp,         // its outcome, given up after the gateway refused it (reduced)
  JournalDamaged,  // whether it ran is unknown: kJournalDamaged, not terminal
  Lost,            // it ran here and its outcome is gone: kOutcomeLost, terminal
  CutShort,        // it was started here and not known to have finished: kOutcomeUnknown, terminal
};

// Terminal: offering the command again cannot help, it will not run here.
inline constexpr std::string_view kOutcomeLost =
    "outcome-lost: this command already ran on this device and its outcome was lost; it was not run again";
// Terminal: the command was started here and the agent ended (a kill, a
// power cut) before its handler finished; whether it took effect is not
// known, and it is not run again.
inline constexpr std::string_view kOutcomeUnknown =
    "outcome-unknown: this command was started on this device and cut short before it finished; whether it took "
    "effect is not known; it was not run again";
// Not terminal: the command may run once the journal is repaired or moved
// aside and the agent started again.
inline constexpr std::string_view kJournalDamaged =
    "run-journal-damaged: the record of the commands this device ran cannot be read; no command runs until it "
    "is repaired";
// Not terminal, followed by the journal's error: the command did not run and
// may when offered again.
inline constexpr std::string_view kJournalNotWritten = "run-journal-write-failed: ";

// How `command_id` is answered when offered; none: it may run.
std::optional<OfferAnswer> answer_for_offer(const ClientRuntime& rt, const std::string& command_id);
// The report of that answer; none when the kept or given-up outcome has gone
// meanwhile.
std::optional<OutcomeReport> offer_report(const ClientRuntime& rt, const std::string& command_id,
                                          OfferAnswer answer);

// The digest a command is recorded with: SHA-256 of its kind and payload
// (an offer under the same id with other content is told apart in the log).
std::string command_digest(const command::DeviceCommand& command);

// Puts `command` in the journal, flushed to disk (on the blocking pool when
// the journal or the kept outcomes have a file: the kept outcomes' unsaved
// changes are written in the same trip, see outcome.h). Only on success may
// its handler start. Its finish is noted with its outcome (see outcome.h).
[[nodiscard]] boost::asio::awaitable<Result<void>> record_run(ClientRuntime& rt,
                                                              const command::DeviceCommand& command);

}  // namespace vesk::client_runtime
