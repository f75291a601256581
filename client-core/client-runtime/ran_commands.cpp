/*
 * Decides how a command offered again is answered and puts commands on record before they run. An
 * offer is looked up first among the unreported outcomes, then in the run journal, and the answer
 * found is turned into a report. Recording also writes pending changes of the unreported store,
 * ahead of the journal entry.
 */
#include "client-core/client-runtime/ran_commands.h"

#include <utility>

#include "base/digest/digest.h"
#include "base/runtime/blocking.h"
#include "client-core/client-runtime/outcome.h"
#include "json/core/writer.h"

namespace vesk::client_runtime {

// The unreported store is asked before the journal: a command found in both answers Kept, not
// Lost, so its stored outcome can still be reported. Nothing means neither store knows the id.
std::optional<OfferAnswer> answer_for_offer(const ClientRuntime& rt, const std::string& command_id) {
  if (rt.unreported->kept(command_id)) return OfferAnswer::Kept;
  if (rt.unreported->given_up(command_id)) return OfferAnswer::GivenUp;
  switch (rt.journal->seen(command_id)) {
    case run_journal::Seen::Unknown:
      return OfferAnswer::JournalDamaged;
    case run_journal::Seen::Ran:
      // Finished with no stored outcome is Lost; begun but never finished is CutShort.
      return rt.journal->finished(command_id) ? OfferAnswer::Lost : OfferAnswer::CutShort;
    case run_journal::Seen::No:
      break;
  }
  return std::nullopt;
}

std::optional<OutcomeReport> offer_report(const ClientRuntime& rt, const std::string& command_id,
                                          OfferAnswer answer) {
  switch (answer) {
    case OfferAnswer::Kept:
      return rt.unreported->find(command_id);
    case OfferAnswer::GivenUp:
      return rt.unreported->find_given_up(command_id);
    case OfferAnswer::JournalDamaged:
      return OutcomeReport{false, {}, std::string(kJournalDamaged), false, std::nullopt};
    case OfferAnswer::Lost:
      return OutcomeReport{false, {}, std::string(kOutcomeLost), true, std::nullopt};
    case OfferAnswer::CutShort:
      return OutcomeReport{false, {}, std::string(kOutcomeUnknown), true, std::nullopt};
  }
  return std::nullopt;
}

// The newline separates kind from payload: module.reconcile with an empty object hashes
// "module.reconcile\n{}".
std::string command_digest(const command::DeviceCommand& command) {
  std::string text(command::wire_name(command.kind));
  text += '\n';
  text += json::write_compact(command.payload);
  return sha256_hex(text);
}

boost::asio::awaitable<Result<void>> record_run(ClientRuntime& rt, const command::DeviceCommand& command) {
  // Everything is captured by value, so the pool job does not refer to the command.
  auto record = [journal = rt.journal, kept = rt.unreported, id = command.id, digest = command_digest(command),
                 now = rt.clock().now()] {
    // The forgets of the outcomes reported since the last write go with
    // this one: one trip to the pool for both stores.
    write_kept_changes(*kept);
    return journal->record(id, digest, now);
  };
  const bool kept_changes_wait = rt.unreported->persistent() && rt.unreported->unsaved();
  // The pool is skipped only when neither store has anything persistent to write.
  if (!rt.journal->persistent() && !kept_changes_wait) co_return record();
  auto recording = runtime::run_blocking(rt.services.blocking, std::move(record));
  co_return co_await std::move(recording);
}

}  // namespace vesk::client_runtime
