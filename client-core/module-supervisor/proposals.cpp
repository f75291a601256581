/*
 * Takes one proposal at a time through the size check, the supervisor's hooks and the grant check
 * to a push into the outbox; whichever step settles it adds one to exactly one counter. The
 * returned flag is true for refusals only: an event lost for want of an outbox, or one that pushed
 * out an older event, still counts as admitted. ProposalLog carries the state between proposals,
 * the log budget and the window of full-outbox warnings.
 */
#include "client-core/module-supervisor/proposals.h"

#include <algorithm>
#include <utility>

#include "base/log/log.h"
#include "client-core/module-manifest/module_ref.h"
#include "client-core/module-supervisor/line_protocol.h"
#include "client-core/module-supervisor/module_key.h"
#include "client-core/module-supervisor/supervisor.h"
#include "client-core/outbox/delivery.h"
#include "client-core/outbox/event_outbox.h"
#include "json/core/writer.h"

namespace vesk::module_supervisor {

namespace {

constexpr std::string_view kOutboxFullWarning =
    "proposal admitted \u2192 enqueued, but the outbox was FULL: an older admitted event was destroyed "
    "undelivered";

}  // namespace

// budget_ is declared before lines_, so it is already set when lines_ is built from it; the
// parameter has been moved from by then.
ProposalLog::ProposalLog(std::string module_id, const Clock& clock, std::shared_ptr<LogBudget> budget)
    : module_id_(std::move(module_id)), budget_(std::move(budget)), lines_(budget_), outbox_full_(clock) {}

// Outside this call a held-back count is written only when a later push comes, so a module gone
// quiet would leave its last count unwritten.
void ProposalLog::flush() { write_unwritten(outbox_full_.take_unwritten()); }

// The full-outbox warnings of a window after its first, in one line.
void ProposalLog::write_unwritten(std::uint64_t unwritten) const {
  if (unwritten == 0) return;
  // Goes straight to the log, not through lines_, so a module that has used up its share cannot
  // hide lost events; the window alone limits these lines.
  log::warn(kLogTarget, kOutboxFullWarning,
            {{"module", module_id_},
             {"evicted", unwritten},
             {"window", std::to_string(outbox::kWarningWindow.count()) + "s"}});
}

Result<std::string> check_event_grant(std::string_view kind, const records::DesiredModule& module) {
  const auto& granted = module.event_kinds;
  if (std::find(granted.begin(), granted.end(), kind) == granted.end()) {
    return Error(ProposalErrc::Refused, "event kind '" + std::string(kind) + "' not granted");
  }
  // A grant alone is not enough: an unmapped kind is refused rather than sent under its own name.
  const auto mapped = module.event_kind_wire_map.find(std::string(kind));
  if (mapped == module.event_kind_wire_map.end()) {
    return Error(ProposalErrc::Refused, "event kind '" + std::string(kind) + "' has no wire mapping (fail-closed)");
  }
  return mapped->second;
}

Result<void> check_proposal_size(const module_protocol::ModuleEventProposal& proposal, std::string_view payload_json) {
  // The bound itself is allowed: a key of 1024 bytes passes, one of 1025 is refused.
  if (proposal.idempotency_key.size() > kMaxIdempotencyKeyBytes) {
    return Error(ProposalErrc::Refused, "idempotency key of " + std::to_string(proposal.idempotency_key.size()) +
                                            " bytes exceeds " + std::to_string(kMaxIdempotencyKeyBytes) + " bytes");
  }
  if (payload_json.size() > outbox::kMaxPayloadBytes) {
    return Error(ProposalErrc::Refused, "payload of " + std::to_string(payload_json.size()) + " bytes exceeds " +
                                            std::to_string(outbox::kMaxPayloadBytes) + " bytes");
  }
  return ok();
}

boost::asio::awaitable<bool> admit_event_proposal(ModuleSupervisor& supervisor, const records::DesiredModule& module,
                                                  ProposalCounters& counters, ProposalLog& log,
                                                  const module_protocol::ModuleEventProposal& proposal) {
  const std::string kind = module_manifest::format_module_ref(proposal.event_kind);
  const std::string& id = module.module_id;

  // The payload is held from here on as its text, never as the parsed tree.
  std::string payload_json = json::write_compact(proposal.payload);
  // The text measured here is the same string the push below receives, so the bound holds for what
  // is queued.
  if (auto sized = check_proposal_size(proposal, payload_json); !sized.ok()) {
    ++counters.dropped;
    log.lines_.warn(kLogTarget, "proposal REJECTED: " + sized.error().message(), {{"module", id}, {"kind", kind}});
    co_return true;
  }

  if (supervisor.hooks) {
    // A proposal the hooks settle never reaches the grant check or the outbox, and no line is
    // written here; the hooks get the budget for their own.
    auto asking = supervisor.hooks->event_proposal(module, kind, proposal, *log.budget_);
    switch (co_await std::move(asking)) {
      case ProposalTaken::Admitted:
        ++counters.admitted;
        co_return false;
      case ProposalTaken::Refused:
        ++counters.dropped;
        co_return true;
      // Nothing is counted yet; the grant check below decides.
      case ProposalTaken::NotTaken:
        break;
    }
  }

  auto grant = check_event_grant(kind, module);
  if (!grant.ok()) {
    ++counters.dropped;
    log.lines_.warn(kLogTarget, "proposal REJECTED: " + grant.error().message(), {{"module", id}, {"kind", kind}});
    co_return true;
  }
  const std::string& wire_kind = *grant;
  // Counted before the outbox is looked at, so later losses do not lower it.
  ++counters.admitted;

  if (!supervisor.outbox) {
    log.lines_.warn(kLogTarget, "proposal admitted but no outbox wired \u2014 DROPPED (inert)",
                    {{"module", id},
                     {"kind", kind},
                     {"wire_kind", wire_kind},
                     {"idem", outbox::shown_key(proposal.idempotency_key)}});
    co_return false;
  }
  const auto evicted = supervisor.outbox->push(proposal.idempotency_key, wire_kind, std::move(payload_json),
                                               proposal.captured_at_unix_ms, ModuleKey::of(module).text());
  if (!evicted) {
    // A push that evicts nothing still gives a passed window the chance to write its count.
    log.write_unwritten(log.outbox_full_.due());
    log.lines_.info(kLogTarget, "proposal admitted \u2192 enqueued to outbox",
                    {{"module", id},
                     {"kind", kind},
                     {"wire_kind", wire_kind},
                     {"idem", outbox::shown_key(proposal.idempotency_key)}});
    co_return false;
  }
  // Three evictions in one window give one full warning and a later line with evicted 2. That
  // older count is written first, before the warning that opens the next window.
  const outbox::WarningWindow::Noted noted = log.outbox_full_.note();
  log.write_unwritten(noted.passed);
  if (noted.in_full) {
    log::warn(kLogTarget, kOutboxFullWarning,
              {{"module", id},
               {"kind", kind},
               {"wire_kind", wire_kind},
               {"idem", outbox::shown_key(proposal.idempotency_key)},
               {"evicted_idem", outbox::shown_key(evicted->idempotency_key)},
               {"evicted_wire_kind", evicted->wire_kind},
               {"evicted_attempt", std::to_string(evicted->attempts)}});
  }
  co_return false;
}

}  // namespace vesk::module_supervisor
